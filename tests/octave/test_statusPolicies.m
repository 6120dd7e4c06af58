function test_statusPolicies()
  % Status, alarm, time-stamp and access methods, timeouts, counts and offsets, connection
  % queries, printing, handle lists and group definitions against the test IOC.

  % code tables
  assert(strcmp(pelmo('statusasstring', 1), 'IZELK_NORMAL'));
  assert(strcmp(pelmo('statusastext', 1), 'SUCCESS: IZELK_NORMAL'));
  assert(strcmp(pelmo('statusasstring', 99999), 'INVALID ERROR CODE: 99999'));
  assert(!isempty(pelmo('statusinfo', 80)));
  assert(pelmo('istimeout', 80) && pelmo('istimeout', 1021) && !pelmo('istimeout', 1));
  assert(!pelmo('istimeout', NaN));
  out = evalc('pelmo(''istimeout'', ''x'')');
  assert(!isempty(strfind(out, 'Status does not have a numeric value')));
  assert(strcmp(pelmo('alarmseverityasstring', 2), 'MAJOR'));
  assert(strcmp(pelmo('alarmstatusasstring', -1), 'NO_DATA'));
  [names, codes] = pelmo('alarmstatuslist');
  assert(numel(names) == 22 && isequal(codes, int32(0:21)));
  assert(strcmp(names{1}, 'NO_ALARM') && strcmp(names{22}, 'WRITE_ACCESS'));
  [names, codes] = pelmo('alarmseveritylist');
  assert(isequal(names, {'NO_ALARM', 'MINOR', 'MAJOR', 'INVALID'}) && isequal(codes, int32(0:3)));
  [names, codes] = pelmo('statuslist');
  assert(iscell(names) && isa(codes, 'int32') && numel(names) == numel(codes));
  assert(strcmp(names{codes == 1}, 'IZELK_NORMAL'));

  % timeouts with nothing open: the library's defaults
  assert(isequal(pelmo('gettimeout'), [0.4 0.4]));
  assert(isequal(pelmo('getsgtimeout'), [5 5]));
  assert(pelmo('allconnected'));

  % the record reports: a channel in a MAJOR alarm, its time stamp, its latest status
  m = pelmo('open', 'pelmoTest:major');
  alarm = pelmo('getalarm', m);
  assert(isa(alarm, 'int16') && isequal(alarm, int16([3 2])), mat2str(alarm));
  assert(isequal(pelmo('getalarmasstring', m), {'HIHI', 'MAJOR'}));
  [st, texts] = pelmo('getstatus', m);
  assert(isa(st, 'int32') && st == 1 && iscell(texts) && numel(texts) == 2);
  ts = pelmo('gettimestamp', m);
  ets = pelmo('getets', m);
  assert(isa(ts, 'uint32') && numel(ts) == 7 && ts(1) >= 2020 && ts(2) >= 1 && ts(2) <= 12);
  assert(isa(ets, 'uint32') && numel(ets) == 2 && ets(1) > 0 && ts(7) == ets(2));

  % access: the read-only record, and a name that is not open stays unopened
  ro = pelmo('open', 'pelmoTest:readonly');
  assert(pelmo('getreadaccess', ro) && !pelmo('getwriteaccess', ro));
  n = numel(pelmo('gethandles'));
  out = evalc('w = pelmo(''getwriteaccess'', ''pelmoTest:long'');');
  assert(!w && !isempty(strfind(out, 'has not yet been opened by user')));
  assert(!pelmo('isconnected', 'pelmoTest:long'));
  assert(numel(pelmo('gethandles')) == n);

  % timeouts of one channel: kept within 20 s, one place at a time, never by a name not open
  assert(pelmo('settimeout', m, 50) == 1);
  assert(isequal(pelmo('gettimeout', m), [20 20]));
  assert(pelmo('settimeoutput', m, 2) == 1);
  assert(isequal(pelmo('gettimeout', m), [2 20]));
  assert(isequal(pelmo('settimeoutdefault', m), [0.4 0.4]));
  evalc('st = pelmo(''settimeout'', ''pelmoTest:long'', 1);');
  assert(st == 1017 && numel(pelmo('gethandles')) == n);
  for bad = {NaN, Inf, 'x'}
    out = evalc('pelmo(''settimeout'', m, bad{1})');
    assert(!isempty(strfind(out, 'Timeout does not have a numeric value')));
    out = evalc('pelmo(''settimeoutget'', bad{1})');
    assert(!isempty(strfind(out, 'Timeout does not have a numeric value')));
  end
  assert(isequal(pelmo('gettimeout', m), [0.4 0.4]));
  assert(pelmo('settimeoutget', 3) == 1);
  assert(isequal(pelmo('gettimeout'), [0.4 3]));
  out = evalc('pelmo(''setselfgoverningtimeout'', m, 1)');
  assert(!isempty(strfind(out, '3rd input argument must be of Matlab type Logical')));
  assert(pelmo('setselfgoverningtimeout', m, true) == 1);
  assert(pelmo('setselfgoverningtimeout', false) == 1);
  evalc('st = pelmo(''setsgtimeout'', 77, 1);');
  assert(st == 1018);

  % element counts and offset
  wf = pelmo('open', 'pelmoTest:wfDouble');
  assert(pelmo('setnelem', wf, 4) == 4);
  g = pelmo('getnelem', wf);
  assert(isa(g, 'uint32') && isequal(g(1:2), uint32([4 10])));
  assert(pelmo('setnelem', wf) == 10 && pelmo('getnelemclient', wf) == 10);
  assert(pelmo('setnelem', wf, 0) == 1);
  assert(pelmo('setnelem', wf, NaN) == 1);
  out = evalc('pelmo(''setnelem'', wf, ''x'')');
  assert(!isempty(strfind(out, 'nelem does not have a numeric value')));
  assert(pelmo('getnelemnative', wf) == 10);
  assert(pelmo('setoffset', wf, 2) == 2 && pelmo('getoffset', wf) == 2);
  assert(pelmo('setnelemcache', wf, 3) == 3 && pelmo('getnelemcache', wf) == 3);
  evalc('z = pelmo(''getnelem'', ''pelmoTest:notOpen'');');
  assert(isequal(z, uint32([0 0 0])));

  % put policies accept handles, names and lists; the get policy switch keeps channels usable
  pelmo('setputprepare', wf, {'pelmoTest:setpoint'});
  pelmo('setputwait');
  pelmo('setputnowait', [m wf]);
  out = evalc('pelmo(''setputprepare'', 0, wf)');
  assert(!isempty(strfind(out, 'SET_PUT_PREPARE: Ignoring input argument 2 of 3')), out);
  pelmo('usesyncgetwithoutcallback');
  pelmo('usesyncgetwithdefaultcallback');

  % connection queries, names and handles, printing
  out = evalc('c = pelmo(''isconnected'', ''pelmoTest:string'');');
  assert(!c && !isempty(strfind(out, 'PV=pelmoTest:string has not yet been opened by user!')));
  assert(pelmo('gethandlefrompv', 'pelmoTest:major') == m);
  assert(strcmp(pelmo('getpvfromhandle', m), 'pelmoTest:major'));
  evalc('p = pelmo(''getpvfromhandle'', ''pelmoTest:string'');');
  assert(ischar(p) && isempty(p));
  [hs, names] = pelmo('gethandles');
  [hs2, names2, states] = pelmo('gethandlestates');
  assert(isequal(hs, hs2) && isequal(names, names2) && isa(states, 'uint16') && all(states == 1));
  [ch, cn] = pelmo('getconnectedhandles');
  assert(isequal(ch, hs) && isempty(pelmo('getdisconnectedhandles')));
  out = evalc('pelmo(''printhandles'', [m wf], 0)');
  assert(!isempty(strfind(out, 'Invalid value in input 3 of 3')), out);
  out = evalc('pelmo(''printstatus'', m, ''x'')');
  assert(!isempty(strfind(out, 'Status does not have a numeric value')));
  out = evalc('pelmo(''gethandleswithingroup'')');
  assert(!isempty(strfind(out, 'Invalid Number of argument 1')), out);

  % groups defined from a cell of names, listed, opened on demand by their members' query
  assert(pelmo('definegroup', 'pelmoGroup', {'pelmoTest:double', {'pelmoTest:long'}, 'pelmoTest:enum2'}) == 1);
  assert(any(strcmp(pelmo('listgroups'), 'pelmoGroup')));
  assert(isequal(pelmo('listgroupmembers', 'pelmoGroup'), {'pelmoTest:double', 'pelmoTest:long', 'pelmoTest:enum2'}));
  evalc('st = pelmo(''definegroup'', ''badGroup'', {''pelmoTest:double'', repmat(''x'', 1, 70)});');
  assert(st != 1 && !any(strcmp(pelmo('listgroups'), 'badGroup')));
  members = pelmo('gethandleswithingroup', 'pelmoGroup');
  assert(isa(members, 'uint32') && numel(members) == 3 && all(members > 0));
  gh = pelmo('opengroup', 'pelmoGroup');
  assert(gh > 0 && isequal(pelmo('gethandleswithingroup', gh), members));
  assert(isequal(pelmo('getsgtimeout', gh), [5 5]));
  assert(pelmo('setsgtimeoutput', gh, 2) == 1 && isequal(pelmo('getsgtimeout', gh), [2 5]));
  pelmo('closegroup', 'pelmoGroup');
  assert(!any(strcmp(pelmo('listgroups'), 'pelmoGroup')));  % its definition goes with it
  out = evalc('pelmo(''closegroup'', ''pelmoGroup'')');  % no longer open: nothing to close
  assert(isempty(strtrim(out)), out);
  out = evalc('g = pelmo(''gethandleswithingroup'', ''noSuchGroup'');');
  assert(g == 0 && !isempty(strfind(out, 'Group entered as input argument has not been defined!')));
  assert(iscell(pelmo('listcollections')));

  % with exceptions on, a record report of a channel that never connected raises a valid error
  evalc('never = pelmo(''open'', ''pelmoTest:neverThere'');');
  pelmo('withexceptions', true);
  raised = false;
  try
    evalc('pelmo(''getalarm'', never)');
  catch e
    raised = true;
    assert(!isempty(regexp(e.identifier, '^ZELK_[A-Z]+:[A-Za-z_][A-Za-z0-9_]*$', 'once')), e.identifier);
    assert(!isempty(strfind(e.message, 'statusCode=600')), e.message);
  end
  assert(raised, 'no error raised');
  pelmo('withexceptions', false);
  out = evalc('a = pelmo(''getalarm'', never);');
  assert(isequal(a, int16([-1 -1])));  % the status is printed on standard output
  pelmo('withexceptions', false);
  pelmo('close');
  disp('test_statusPolicies: all passed');
end
