function test_monitors()
  % Monitors and monitor actions against the test IOC, flushed by pelmo(402) as a timer would:
  % attachment by position, refused and blank actions, one run per flush however many events,
  % actions that call pelmo or fail, stop forms, the monitor limit, an IOC killed and restarted,
  % and unloading the plug-in with monitors live.
  global RUNS
  RUNS = struct('a', 0, 'b', 0, 'c', 0, 'ts', []);
  cnt = pelmo('open', 'pelmoTest:counter');   % counts every 0.1 s
  dbl = pelmo('open', 'pelmoTest:double');
  hs = [cnt dbl];

  out = evalc('[ids, st, sts] = pelmo(''monitor'', hs, ''  global RUNS; RUNS.a += 1;  '', ''global RUNS; RUNS.b += 1;'');');
  assert(!isempty(strfind(out, sprintf('Handle: %d has monAction: global RUNS; RUNS.a += 1;', cnt))), out);
  assert(!isempty(strfind(out, sprintf('Handle: %d has monAction: global RUNS; RUNS.b += 1;', dbl))), out);
  assert(isa(ids, 'uint32') && numel(ids) == 2 && ids(2) == ids(1) + 1);
  assert(st == 1 && isequal(sts, int32([1 1])));
  [mh, acts] = pelmo('getmonitorhandlesandactions');
  assert(isequal(mh, uint32(hs)) && strcmp(acts{1}, 'global RUNS; RUNS.a += 1;'));

  % Many counter events between flushes run its action once; the double got its first event.
  waitFor(@() pelmo('getnomonitors', cnt) == 1);
  pause(0.5);
  pelmo(402);
  assert(RUNS.a == 1 && RUNS.b == 1, sprintf('a=%d b=%d', RUNS.a, RUNS.b));
  % no new data on the double: only the counter's action runs
  pause(0.3);
  pelmo(402);
  assert(RUNS.a == 2 && RUNS.b == 1);

  % one handle, two actions: the second has no handle; a number is no action and starts nothing
  out = evalc('pelmo(''monitor'', dbl, ''disp(1)'', ''disp(2)'')');
  assert(!isempty(strfind(out, 'Handle does not exists for monAction: disp(2)')), out);
  n = pelmo('getnomonitors', dbl);
  out = evalc('pelmo(''monitor'', dbl, 42)');
  assert(!isempty(strfind(out, 'monitorAction does not have a string value')));
  assert(pelmo('getnomonitors', dbl) == n);
  % a blank action keeps its place; an over-long one, or one holding a NUL, is refused whole; 100
  % characters are kept
  long = ['x=1;' repmat(' ', 1, 300) 'y=2;'];
  act100 = ['%' repmat('a', 1, 99)];
  e = pelmo('open', 'pelmoTest:enum2');
  out = evalc('pelmo(''monitor'', [e dbl], ''   '', long)');
  assert(!isempty(strfind(out, 'exceeds the limit of 254 characters')), out);
  [mh, acts] = pelmo('getmonitorhandlesandactions');
  assert(!any(mh == e));
  % an action holding a NUL is refused whole, not attached cut short
  out = evalc('pelmo(''monitor'', e, [''disp(1)'' char(0) ''error(1)''])');
  assert(!isempty(strfind(out, 'holds a NUL character; not attached')), out);
  [mh, acts] = pelmo('getmonitorhandlesandactions');
  assert(!any(mh == e));
  pelmo('monitorstop', e);
  evalc('pelmo(''monitor'', e, act100)');
  [mh, acts] = pelmo('getmonitorhandlesandactions');
  assert(any(strcmp(acts(mh == e), act100)));

  % the limit: a fifth monitor on one channel is refused with 1031
  evalc('pelmo(''monitor'', e); pelmo(''monitor'', e); pelmo(''monitor'', e);');
  assert(pelmo('getnomonitors', e) == 4);
  [id5, st5, sts5] = pelmo('monitor', e);
  assert(st5 == 1031 && sts5 == 1031);
  % stop one monitor by its id: the others stay, every action of the channel goes
  ids = pelmo('monitor', cnt);
  assert(pelmo('getnomonitors', cnt) == 2);
  assert(pelmo('monitorstop', cnt, ids) == 1);
  assert(pelmo('getnomonitors', cnt) == 1);
  [mh, acts] = pelmo('getmonitorhandlesandactions');
  assert(!any(mh == cnt));
  out = evalc('pelmo(''monitorstop'', cnt, ''x'')');
  assert(!isempty(strfind(out, 'MonitorID does not have a numeric value')));
  assert(pelmo('monitorstop', e) == 1 && pelmo('getnomonitors', e) == 0);

  % An action calling pelmo, a failing one, and a third: all run in one flush, which returns.
  pelmo('monitorstop', cnt);
  pelmo('monitor', {'pelmoTest:counter'}, 'global RUNS; RUNS.ts = pelmo(''getepicstimestamp'', ''pelmoTest:counter'');');
  pelmo('monitor', 'pelmoTest:counter', 'error(''pelmoTest:boom'', ''boom'')');
  pelmo('monitor', 'pelmoTest:counter', 'global RUNS; RUNS.c += 1;');
  pause(0.3);
  out = evalc('pelmo(''monitorflushevent'')');
  assert(RUNS.c == 1);
  assert(!isempty(strfind(out, 'monAction failed: error(''pelmoTest:boom'', ''boom''): boom')), out);
  assert(isa(RUNS.ts, 'uint32') && RUNS.ts(1) > 0);

  % IOC killed and restarted: the channels come back and the monitors and actions with them
  pelmoIoc('kill');
  waitFor(@() !pelmo('isconnected', cnt));
  pelmo(402);
  % a monitor asked for while the channel is down waits for the connection
  pelmo('monitorstop', dbl);
  RUNS.b = 0;
  [idw, stw] = pelmo('monitor', dbl, 'global RUNS; RUNS.b += 1;');
  assert(strcmp(pelmo('statusasstring', stw), 'IZELK_MONITOR_DELAYED_AS_CONN_DOWN'), pelmo('statusasstring', stw));
  assert(any(pelmo('getmonitorhandles') == dbl));
  pelmoIoc('start');
  waitFor(@() pelmo('isconnected', cnt));
  c0 = RUNS.c;
  waitFor(@() flushAndCount() > c0);
  assert(pelmo('getnomonitors', cnt) == 3);
  waitFor(@() pelmo('getnomonitors', dbl) == 1);
  pelmo(402);
  assert(RUNS.b >= 1);

  % stop everything: actions cleared too
  assert(pelmo('monitorstop') == 1);
  assert(isempty(pelmo('getmonitorhandles')));
  assert(isempty(pelmo('getmonitorhandlesandactions')));
  c0 = RUNS.c;
  pause(0.3);
  pelmo(402);
  assert(RUNS.c == c0);

  % unloading with live monitors ends nothing: the session exits with status 0
  pelmo('monitor', [cnt dbl], 'global RUNS; RUNS.a += 1;');
  pause(0.3);
  pelmo('mexunlock');
  clear pelmo
  disp('test_monitors: all passed');
end

function c = flushAndCount()
  global RUNS
  evalc('pelmo(402)');
  c = RUNS.c;
end

function waitFor(cond)
  t0 = tic;
  while !cond()
    assert(toc(t0) < 30, 'condition not reached within 30 s');
    pause(0.05);
  end
end
