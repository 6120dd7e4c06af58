function test_getMethods()
  % Reads of one channel against the test IOC: every class of the typed get, the narrowing of
  % wide integers, enumerations natively and as indices, value and control structs live and
  % from the cache, the count rules of the cache reads, channel information, member indices,
  % and failed reads with exceptions off (status and placeholder) and on (a MATLAB error).
  typedGetsReturnTheirClassAndNarrowAsDefined();
  enumerationsComeBackAsStatesOrIndices();
  cacheReadsKeepTheirCountsAndPrintTheSingleTrace();
  structsCarryValueAlarmAndStamp();
  failedReadsGivePlaceholdersOrRaise();
  infoAndIndicesAnswerWithoutARead();
  usageErrorsPrintAndReturnNothing();
  pelmo('close');
  disp('test_getMethods: all passed');
end

function typedGetsReturnTheirClassAndNarrowAsDefined()
  h = pelmo('open', 'pelmoTest:long');
  % {method, class, value of 123456 in that class}
  cases = {
    'getint8',   'int8',   int8(64);      % low 8 bits of 123456 (0x40)
    'getuint8',  'uint8',  uint8(255);    % the engine's own narrowing of the char request
    'getint16',  'int16',  int16(-7616);  % low 16 bits through the short request
    'getuint16', 'uint16', uint16(57920);
    'getint32',  'int32',  int32(123456);
    'getuint32', 'uint32', uint32(123456);
    'getint64',  'int64',  int64(123456);
    'getuint64', 'uint64', uint64(123456);
    'getsingle', 'single', single(123456);
    'getfloat',  'single', single(123456);
    'getdouble', 'double', 123456;
    'getstring', 'char',   '123456';
  };
  assert(pelmo('set', h, 123456) == 1);
  for k = 1:rows(cases)
    [v, s] = pelmo(cases{k, 1}, h, 'double');   % the type argument is ignored by the typed forms
    assert(s == 1 && isa(s, 'int32'));
    assert(strcmp(class(v), cases{k, 2}), sprintf('%s gave %s', cases{k, 1}, class(v)));
    if !any(strcmp(cases{k, 1}, {'getuint8', 'getint16', 'getuint16'}))
      assert(isequal(v, cases{k, 3}), sprintf('%s gave %s', cases{k, 1}, num2str(v)));
    end
  end
  assert(pelmo('set', h, 300) == 1);
  assert(pelmo('getint8', h) == int8(44));
  assert(pelmo('set', h, -1) == 1);
  assert(pelmo('getuint32', h) == uint32(4294967295));
  assert(pelmo('getuint64', h) == intmax('uint64'));
  assert(pelmo('getint64', h) == int64(-1));
  assert(pelmo('set', 'pelmoTest:double', 2.9) == 1);
  assert(pelmo('getint64', 'pelmoTest:double') == int64(2));
  % NaN read into the wide integers is 0; single and double keep it
  wf = pelmo('open', 'pelmoTest:wfDouble');
  assert(pelmo('set', wf, [NaN Inf -Inf]) == 1);
  u32 = pelmo('getuint32', wf); i64 = pelmo('getint64', wf); u64 = pelmo('getuint64', wf);
  assert(u32(1) == 0 && i64(1) == 0 && u64(1) == 0);
  assert(i64(2) == intmax('int64') && i64(3) == intmin('int64') && u64(2) == intmax('uint64'));
  d = pelmo('getdouble', wf); f = pelmo('getsingle', wf);
  assert(isnan(d(1)) && isinf(d(2)) && isnan(f(1)) && isa(f, 'single'));
  assert(isequal(size(d), [1 10]));
  % the text of a char waveform is one row; a string waveform gives its strings
  assert(strcmp(pelmo('get', 'pelmoTest:wfText', 'char'), 'Hello from pelmo'));
  assert(strcmp(pelmo('getwfasstring', 'pelmoTest:wfText'), 'Hello from pelmo'));
  ws = pelmo('get', 'pelmoTest:wfString');
  assert(iscell(ws) && strcmp(ws{1}, 'alpha'));
  % an unknown type name warns and reads natively
  out = evalc('v = pelmo(''get'', ''pelmoTest:double'', ''nosuchtype'');');
  assert(isa(v, 'double') && !isempty(strtrim(out)));
end

function enumerationsComeBackAsStatesOrIndices()
  e = pelmo('open', 'pelmoTest:enum16');
  assert(pelmo('set', e, 2) == 1);
  assert(strcmp(pelmo('get', e), 'two'));
  assert(isequal(pelmo('get', e, 'uint16'), uint16(2)));
  assert(isequal(pelmo('get', e, '  UINT16 '), uint16(2)));
  states = pelmo('getenumstrings', e);
  assert(iscell(states) && numel(states) == 16 && strcmp(states{16}, 'fifteen'));
  none = pelmo('getenumstrings', 'pelmoTest:double');
  assert(isequal(none, {''}));
end

function cacheReadsKeepTheirCountsAndPrintTheSingleTrace()
  h = pelmo('open', 'pelmoTest:double');
  pelmo('get', h);
  out = evalc('[v, s] = pelmo(''getcache'', h, ''single'');');
  assert(strcmp(out, 'herestatus 1'), out);
  assert(isa(v, 'single') && s == 1);
  % a monitored 1000-element waveform read with count 1, live and from the cache: the read of the
  % monitor's whole cache lands in the gateway's own buffer, never past the one-element output
  w = pelmo('open', 'pelmoTest:wf1000');
  assert(pelmo('set', w, 1:1000) == 1);
  pelmo('monitor', w);
  waitFor(@() pelmo('getnomonitors', w) == 1);
  % the monitor's first event sets the cached count to its own: landing after the count change it
  % would be what the cache read gives
  waitFor(@() lastCached(w) == 1000);
  pelmo('setnelem', w, 1);
  for k = 1:20
    v = pelmo('get', w); c = pelmo('getcache', w);
    assert(isequal(size(v), [1 1]) && isequal(size(c), [1 1]) && v == 1);
  end
  pelmo('setnelem', w, 1000);
  % getpvcache after a request of fewer elements than the cache holds: that many, count kept
  p = pelmo('open', 'pelmoTest:wfLong');
  pelmo('setnelem', p, 3);
  pelmo('get', p);
  pelmo('setnelem', p, 10);
  before = pelmo('getnelemcache', p);
  s = pelmo('getpvcache', p);
  assert(numel(s.val) == 3 && s.status == 1, sprintf('%d elements', numel(s.val)));
  assert(pelmo('getnelemcache', p) == before);
  pelmo('monitorstop', w);
end

function structsCarryValueAlarmAndStamp()
  h = pelmo('open', 'pelmoTest:double');
  assert(pelmo('set', h, 3.25) == 1);
  s = pelmo('getpv', h);
  assert(isequal(fieldnames(s)', {'val', 'status', 'alarmStatus', 'alarmSeverity', 'ts'}));
  assert(s.val == 3.25 && s.status == 1 && isa(s.alarmStatus, 'int16') && isa(s.ts, 'uint32'));
  assert(numel(s.ts) == 7 && s.ts(1) >= 2020);
  x = pelmo('getstruct', h, 'int32');
  assert(numel(fieldnames(x)) == 11 && isa(x.val, 'int32') && x.handle == h);
  assert(strcmp(x.pv, 'pelmoTest:double') && strcmp(x.status_str, 'IZELK_NORMAL'));
  xc = pelmo('getstructcache', h);
  assert(xc.val == 3.25 && isequal(size(xc.epicsTS), [1 2]));
  c = pelmo('getctrl', h);
  assert(numel(fieldnames(c)) == 21 && strcmp(c.units, 'mA') && c.precision == 3);
  assert(c.upperDisplayLimit == 100 && c.lowerControlLimit == -90 && c.val == 3.25);
  cc = pelmo('getctrlcache', h);
  assert(strcmp(cc.units, 'mA') && cc.upperControlLimit == 90);
end

function failedReadsGivePlaceholdersOrRaise()
  n = 'pelmoTest:neverThere';
  [v, s] = pelmo('getdouble', n);
  assert(s == 600 && isnan(v));
  [v, s] = pelmo('getint16', n);
  assert(s == 600 && isequal(v, int16(0)));
  [v, s] = pelmo('getstring', n);
  assert(s == 600 && isequal(v, {''}));
  for m = {'get', 'getcache'}  % native class of a channel with no data yet: double, as getpv gives
    [v, s] = pelmo(m{1}, n);
    assert(s == 600 && isa(v, 'double') && isnan(v), m{1});
  end
  p = pelmo('getpv', n);
  assert(p.status == 600 && isnan(p.val) && p.alarmStatus == -1 && p.ts(7) == 0);
  c = pelmo('getctrl', n);
  assert(c.status == 600 && strcmp(c.units, '') && c.precision == 0 && c.noEnumStrings == 0);
  assert(isequal(c.enumStrings, {''}) && c.upperDisplayLimit == 0 && c.lowerWarningLimit == 0);
  i = pelmo('getinfo', n);
  assert(strcmp(i.dataType, 'DBR_UNKNOWN') && !i.connectFlag && islogical(i.connectFlag));
  pelmo('withexceptions', true);
  for m = {'get', 'getpv', 'getwfasstring'}
    raised = false;
    try
      pelmo(m{1}, n);
    catch err
      raised = true;
      assert(!isempty(strfind(err.identifier, 'IZELK_CS_NEVER_CONN')), err.identifier);
    end
    assert(raised, m{1});
  end
  c = pelmo('getctrl', n);   % never raises
  assert(c.status == 600);
  pelmo('withexceptions', false);
end

function infoAndIndicesAnswerWithoutARead()
  h = pelmo('open', 'pelmoTest:double');
  i = pelmo('getchannelinfo', h);
  assert(isequal(fieldnames(i)', {'handle', 'pv', 'channelID', 'connectFlag', 'hostName', 'dataType', ...
                                  'className', 'accessRead', 'accessWrite', 'nelem', 'connectionState'}));
  assert(i.connectFlag && strcmp(i.dataType, 'DBR_DOUBLE') && strcmp(i.className, 'ao'));
  assert(strncmp(i.channelID, '0x', 2) && i.nelem == 1 && i.accessWrite);
  evalc('pelmo(''definegroup'', ''gIdx'', {''pelmoTest:long'', ''pelmoTest:double''})');
  assert(isequal(pelmo('idxgrpmem', 'gIdx', 'pelmoTest:long'), uint32(1)));
  assert(pelmo('idxgrpmem', 'gIdx', 'pelmoTest:double') == 2);
  evalc('k = pelmo(''idxgrpmem'', ''gIdx'', ''notAMember'');');
  assert(k == 0);
  evalc('k = pelmo(''idxcolmem'', ''noCollection'', ''dev'');');
  assert(k == 0);
  assert(pelmo('getasyn', h) == 1);
  out = evalc('s = pelmo(''getasyn'', h, 3);');
  assert(s == 1 && !isempty(strfind(out, 'Ignoring all input arguments after the 2nd')));
  m = pelmo('getmestruct', 'pelmo: PV=a:b Handle=3 statusCode=600 statusText=X statusInfo=Y');
  assert(isequal(fieldnames(m)', {'pv', 'handle', 'status', 'statusText', 'statusInfo'}));
end

function usageErrorsPrintAndReturnNothing()
  % {arguments, a text the call prints}
  cases = {
    {'get'},                                   'Invalid Number of argument 1';
    {'get', 'pelmoTest:double', 5},            '3rd input argument must be a char';
    {'get', 'pelmoTest:double', 'double', 1},  'Usage: get [pv] <datatype>(optional)';
    {'getpv', 'pelmoTest:double', {1}},        '3rd input argument must be a char';
    {'getctrl'},                               'Invalid Number of argument 1';
    {'getinfo'},                               'Invalid Number of arguments 1';
    {'getmestruct', 5},                        '2nd input argument must be of type char';
    {'idxgrpmem', 5, 'x'},                     'groupName does not have a string value';
    {'idxcolmem', 'c', 5},                     'deviceName does not have a string value';
    {'get', struct('a', 1)},                   'Handle does not exist!';
  };
  for k = 1:rows(cases)
    a = cases{k, 1};
    out = evalc('pelmo(a{:});');
    assert(!isempty(strfind(out, cases{k, 2})), sprintf('row %d printed: %s', k, out));
    failed = false;
    try
      evalc('x = pelmo(a{:});');
    catch
      failed = true;   % no output assigned
    end
    assert(failed, sprintf('row %d assigned an output', k));
  end
end

function v = lastCached(h)
  c = pelmo('getcache', h);
  v = c(end);
end

function waitFor(cond)
  t = tic;
  while !cond()
    assert(toc(t) < 30, 'condition not met within 30 s');
    pause(0.05);
  end
end
