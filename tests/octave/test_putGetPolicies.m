function test_putGetPolicies()
  % Put and get policies seen through requests, first with the probe, then with pelmo itself.
  % The probe runs the gateway's own dispatcher for
  % the policy methods and the facade's double put, get and cache read for the requests. A
  % prepared put waits for sendnow; gets without a completion callback still read, also on
  % channels opened after the switch; a monitor action reads the cache through the plug-in.
  p = @(varargin) pelmoProbe('pelmo', varargin{:});
  sp = p('open', 'pelmoTest:setpoint');
  assert(pelmoProbe('set', sp, 1) == 1);
  assert(waitFor(@() caget('pelmoTest:setpoint') == 1));
  p('setputprepare', sp);
  assert(pelmoProbe('set', sp, 42) == 1);
  pause(0.5);
  assert(caget('pelmoTest:setpoint') == 1, 'a prepared put was sent before sendnow');
  p('sendnow');
  assert(waitFor(@() caget('pelmoTest:setpoint') == 42));
  p('setputdefault', sp);
  assert(pelmoProbe('set', sp, 7) == 1);
  assert(waitFor(@() caget('pelmoTest:setpoint') == 7));
  p('setputwait');
  assert(pelmoProbe('set', sp, 8) == 1);
  assert(caget('pelmoTest:setpoint') == 8);  % a blocking put has completed when it returns

  p('usesyncgetwithoutcallback');
  assert(isequal(pelmoProbe('get', sp), [8 1]));
  d = p('open', 'pelmoTest:double');   % opened after the switch: the master policy holds
  assert(isequal(pelmoProbe('get', d), [3.25 1]));
  p('usesyncgetwithdefaultcallback');
  assert(isequal(pelmoProbe('get', sp), [8 1]));

  global CACHED
  CACHED = zeros(0, 2);
  cnt = p('open', 'pelmoTest:counter');
  p('monitor', cnt, sprintf('global CACHED; CACHED(end + 1, :) = pelmoProbe(''getcache'', %d);', cnt));
  assert(waitFor(@() flushAndCount() >= 2));
  assert(all(CACHED(:, 2) == 1) && CACHED(end, 1) > CACHED(1, 1));
  p('close');

  % the same through pelmo's own reads and writes
  sp = pelmo('open', 'pelmoTest:setpoint');
  assert(pelmo('set', sp, 11) == 1);
  assert(waitFor(@() caget('pelmoTest:setpoint') == 11));
  pelmo('setputprepare', 'pelmoTest:setpoint');
  assert(pelmo('set', sp, 12) == 1);
  pause(0.5);
  assert(caget('pelmoTest:setpoint') == 11, 'a prepared put was sent before sendnow');
  pelmo('sendnow');
  assert(waitFor(@() caget('pelmoTest:setpoint') == 12));
  pelmo('setputdefault');
  pelmo('usesyncgetwithoutcallback');
  assert(pelmo('get', sp) == 12);
  pelmo('usesyncgetwithdefaultcallback');
  global CACHE2
  CACHE2 = [];
  cnt = pelmo('open', 'pelmoTest:counter');
  pelmo('monitor', cnt, sprintf('global CACHE2; CACHE2(end + 1) = pelmo(''getcache'', %d);', cnt));
  assert(waitFor(@() flushPelmo() >= 2));
  assert(CACHE2(end) > CACHE2(1));
  pelmo('close');
  disp('test_putGetPolicies: all passed');
end

function n = flushPelmo()
  global CACHE2
  pause(0.2);
  pelmo(402);
  n = numel(CACHE2);
end

function n = flushAndCount()
  % called directly, not through an anonymous function: the actions run in the caller's workspace
  global CACHED
  pause(0.2);
  pelmoProbe('pelmo', 'monitorflushevent');
  n = rows(CACHED);
end

function v = caget(name)
  [rc, out] = system(['caget -t ' name]);
  assert(rc == 0, out);
  v = str2double(strtrim(out));
end

function ok = waitFor(cond)
  t0 = tic;
  ok = true;
  while !cond()
    if toc(t0) > 30
      ok = false;
      return;
    end
    pause(0.05);
  end
end
