function gatewayBench(n)
  % The gateway over n channels (1000 by default) of the benchmark IOC (pelmoBench:ao<i>, each
  % counting 10 times a second): the batch open of a cell of names, one monitor per channel with
  % one shared action, the flush that runs it once, handle lists and the batch close. Figures are
  % wall-clock medians of five runs, in milliseconds.
  if nargin < 1
    n = 1000;
  end
  names = arrayfun(@(i) sprintf('pelmoBench:ao%d', i), 1:n, 'UniformOutput', false);
  global BENCH_RUNS
  t = struct('open', [], 'monitor', [], 'flush', [], 'lists', [], 'close', []);
  for run = 1:5
    tic; hs = pelmo('open', names); t.open(end + 1) = toc;
    assert(numel(hs) == n && pelmo('allconnected'));
    tic; [ids, st] = pelmo('monitor', hs, 'global BENCH_RUNS; BENCH_RUNS += 1;'); t.monitor(end + 1) = toc;
    assert(st == 1);
    pause(0.3);
    BENCH_RUNS = 0;
    tic; pelmo(402); t.flush(end + 1) = toc;
    assert(BENCH_RUNS == 1);
    tic; [h, nm] = pelmo('gethandles'); m = pelmo('getmonitorhandles'); t.lists(end + 1) = toc;
    assert(numel(h) == n && numel(m) == n);
    tic; pelmo('monitorstop'); pelmo('close', hs); t.close(end + 1) = toc;
    pelmo('close');
  end
  printf('gateway over %d channels (median of 5, ms)\n', n);
  for f = fieldnames(t)'
    printf('  %-8s %8.1f\n', f{1}, 1000 * median(t.(f{1})));
  end
end
