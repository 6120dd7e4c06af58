function test_monitorActions()
  % Where monitor actions run and how a failing one is told: an action runs in the workspace of
  % whoever calls the flush (a function, or an anonymous function as a timer or an input hook
  % calls it), and a failing action's line names the action and carries the interpreter's own
  % message, while the other actions still run.
  global RUNS
  RUNS = 0;
  h = pelmo('open', 'pelmoTest:counter');   % counts every 0.1 s: new data before every flush

  % One failing action at a time, flushed from this function: the action, a part of the reason.
  cases = {
    'error(''pelmoTest:boom'', ''boom %d'', 7)',  'boom 7'
    'disp(notDefinedHere)',                       '''notDefinedHere'' undefined'
    'disp((1)',                                   'parse error: syntax error'
    'x = [1 2] * [3 4];',                         'operator *: nonconformant arguments'
    ['y = 1;' char(10) 'error(''on line two'')'],  'on line two'
  };
  for k = 1:rows(cases)
    [action, reason] = cases{k, :};
    pelmo('monitorstop', h);
    pelmo('monitor', h, action);
    out = flushAfterData();
    expected = ['monAction failed: ' action ': ' reason];
    assert(!isempty(strfind(out, expected)), sprintf('case %d: wanted "%s" in "%s"', k, expected, out));
  end

  % A failing action between two good ones: both good ones run in the same flush.
  pelmo('monitorstop', h);
  pelmo('monitor', {h h h}, 'global RUNS; RUNS += 1;', 'error(''middle'')', 'global RUNS; RUNS += 10;');
  out = flushAfterData();
  assert(RUNS == 11 && !isempty(strfind(out, 'monAction failed: error(''middle''): middle')), out);

  % The flush's caller owns the workspace: a function's variables are the action's.
  pelmo('monitorstop', h);
  pelmo('monitor', h, 'local = local + 1;');
  assert(flushFromFunction() == 42);

  % An anonymous function (a timer callback, an input hook) has a workspace nothing may be added
  % to: an action that names its channel works there, one that assigns fails with the reason.
  pelmo('monitorstop', h);
  pelmo('monitor', {h h}, 'disp(pelmo(''getcache'', ''pelmoTest:counter''))', 'n = 1;');
  hook = @() pelmo(402);
  pause(0.3);
  out = evalc('hook()');
  assert(!isempty(regexp(out, '^\s*\d+\s*$', 'lineanchors', 'once')), out);
  assert(!isempty(strfind(out, 'monAction failed: n = 1;: can not add variable "n" to a static workspace')), out);

  pelmo('close');
  disp('test_monitorActions: all passed');
end

function out = flushAfterData()
  pause(0.3);
  out = evalc('pelmo(402)');
end

function local = flushFromFunction()
  local = 41;
  pause(0.3);
  pelmo(402);
end
