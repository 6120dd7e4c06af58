function demo()
  % A first session with pelmo against the demo IOC: open a channel by name, read it as a
  % number and as text, read its control data, write it, write and read back, watch a counter
  % through a monitor whose action prints each new value, and close everything.
  h = pelmo('open', 'pelmoTest:double');
  printf('opened pelmoTest:double as handle %d\n', h);

  [v, s] = pelmo('get', h);
  printf('get            : %g (status %d)\n', v, s);
  printf('get as text    : ''%s''\n', pelmo('get', h, 'char'));

  c = pelmo('getctrl', h);
  printf('getctrl        : %g %s, precision %d, display limits [%g %g], alarm %s\n', ...
         c.val, c.units, c.precision, c.lowerDisplayLimit, c.upperDisplayLimit, c.alarmSeverity_str);

  s = pelmo('set', h, 12.5);
  printf('set 12.5       : status %d, read back %g\n', s, pelmo('get', h));
  [r, s] = pelmo('setandget', h, 7.25);
  printf('setandget 7.25 : read back %g (status %d)\n', r, s);

  % The action runs on this thread when the flush runs: in MATLAB a timer calls pelmo(402)
  % every few tenths of a second; here the loop does it.
  counter = pelmo('open', 'pelmoTest:counter');
  pelmo('monitor', counter, 'printf(''monitor        : pelmoTest:counter is now %g\n'', pelmo(''getcache'', ''pelmoTest:counter''));');
  for k = 1:5
    pause(0.25);
    pelmo(402);
  end
  pelmo('monitorstop', counter);

  s = pelmo('getpv', 'pelmoTest:string');
  printf('getpv          : ''%s'', alarm severity %d, stamp %d-%02d-%02d %02d:%02d:%02d\n', ...
         s.val, s.alarmSeverity, s.ts(1:6));
  pelmo('close');
  disp('closed everything');
end
