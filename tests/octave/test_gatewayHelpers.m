function test_gatewayHelpers()
  % The gateway's helpers on real arrays, through the test-only probe plug-in built from the same
  % units as pelmo: argument conversion, routing, result values and structs, error ids and texts.
  cellSlotsAreBoundedAndOrdered();
  pvNamesAreRefusedNotCut();
  handleRowsConvertEveryClass();
  scalarsAreCheckedBeforeReading();
  placeholdersHaveTheirClassAndBits();
  routingPicksTheBaseCase();
  structFieldsKeepTheirOrder();
  valuesNarrowWithinRange();
  timeStampsConvertWithoutThrowing();
  typeNamesAndDataTypesMapToIndices();
  everyCodeGivesAValidErrorId();
  errorTextsRoundTrip();
  exceptionsArriveAsOctaveErrors();
  keptRecordsAreBoundedBetweenCalls();
  disp('test_gatewayHelpers: all passed');
end

function cellSlotsAreBoundedAndOrdered()
  s39 = repmat('x', 1, 39);
  s40 = repmat('y', 1, 40);
  cases = {
    % cell,                         slots expected,                                printed
    {1, 'ab', int8([-3 4])},        {'1.000000000000000', 'ab', '-3', '4'},        '';
    {'a', {'b', 'c'}},              {'a', 'b', 'c'},                               '';
    {},                             cell(1, 0),                                    '';
    {s39},                          {s39},                                         '';
    {s40, 'z'},                     {'z', ''},                                     'Exceeded (with 40) max limit of 39 chars';
    {uint32(4000000000), int8(-1)}, {'4000000000', '-1'},                          '';
    {true, single(1.5)},            {'1', '1.500000'},                             '';
    {1, struct('a', 1), 2},         {'1.000000000000000'},                         'The requested class is not yet supported: struct';
    {'a', sparse([1 0 2])},         {'a'},                                         'not yet supported: sparse';
    {1e30},                         {'1000000000000000019884624838656.0000000'},   '';
    {1e40, 7},                      {'7.000000000000000', ''},                     'Exceeded (with 41) max limit of 39 chars';
    {'\t', '\q', 'a\n'},            {char(9), '\q', 'a\n'},                        '';
  };
  for k = 1:size(cases, 1)
    c = cases{k, 1};
    out = evalc('[slots, n] = pelmoProbe(''cellToString'', c);');
    assert(isequal(slots, cases{k, 2}), sprintf('cellToString row %d', k));
    assert(n == numel(cases{k, 2}), sprintf('scanCell count row %d', k));
    assert(isempty(cases{k, 3}) || !isempty(strfind(out, cases{k, 3})), sprintf('message row %d: %s', k, out));
  end
  % A cell nested 50,000 deep is walked like a shallow one, leaves in order; a refused class ends
  % only the walk of the cell that holds it.
  deep = {'b', struct('a', 1), 'never'};
  for k = 1:50000
    deep = {deep};
  end
  c = {'a', deep, 'c'};
  for probe = {'cellToString', 'cellToPVString'}
    evalc('[slots, n] = pelmoProbe(probe{1}, c);');
    assert(isequal(slots, {'a', 'b', 'c'}) && n == 3, probe{1});
  end
end

function pvNamesAreRefusedNotCut()
  n59 = repmat('p', 1, 59);
  n60 = repmat('q', 1, 60);
  out = evalc('[slots, n] = pelmoProbe(''cellToPVString'', {n59, n60, ''  padded  '', 12});');
  % the refused name keeps its place, empty, so the names after it keep theirs
  assert(isequal(slots, {n59, '', 'padded', '12.000000000000000'}));
  assert(n == 4);
  assert(!isempty(strfind(out, 'Exceeded (with 60) max limit of 59 chars')));
  % a name holding a NUL is refused as an over-long one is, never cut at the NUL
  out = evalc('[slots, n] = pelmoProbe(''cellToPVString'', {''a'', [''b'' char(0) ''c''], ''d''});');
  assert(isequal(slots, {'a', '', 'd'}) && n == 3);
  assert(!isempty(strfind(out, 'Holds a NUL character (within 3 chars)')), out);
end

function handleRowsConvertEveryClass()
  cases = {
    [3.9 -1 NaN 1e20],     uint32([3 4294967295 0 4294967295]);
    int8([-1 5]),          uint32([4294967295 5]);
    uint32([5 6]),         uint32([5 6]);
    int64(-1),             uint32(4294967295);
    uint64(2^40 + 7),      uint32(7);
    single(-2.5),          uint32(4294967294);
    [],                    uint32(0);
  };
  for k = 1:size(cases, 1)
    a = cases{k, 1};
    assert(isequal(pelmoProbe('handles', a), cases{k, 2}), sprintf('handles row %d', k));
  end
  refused = {'ab', sparse([1 2]), {1}, true};
  for k = 1:numel(refused)
    a = refused{k};
    out = evalc('h = pelmoProbe(''handles'', a);');
    assert(isequal(h, uint32(0)), sprintf('refused handle row %d', k));
    assert(!isempty(strfind(out, 'scanNumericForHandle was not given a numeric for input!')));
  end
  % the user's uint32 array is copied, never handed out
  u = uint32([8 9]);
  h = pelmoProbe('handles', u);
  assert(isequal(u, uint32([8 9])) && isequal(h, u));
end

function scalarsAreCheckedBeforeReading()
  cases = {
    % argument,        ok, value, as int
    5.7,               1,  5.7,   5;
    NaN,               1,  NaN,   0;
    1e20,              1,  1e20,  2147483647;
    -1e20,             1,  -1e20, -2147483648;
    int8(-3),          1,  -3,    -3;
    true,              1,  1,     1;
    [],                0,  0,     0;
    zeros(1, 0),       0,  0,     0;
    {},                0,  0,     0;
    struct(),          0,  0,     0;
    sparse(3),         0,  0,     0;
    'a',               0,  0,     0;
  };
  for k = 1:size(cases, 1)
    r = pelmoProbe('scalar', cases{k, 1});
    assert(r(1) == cases{k, 2}, sprintf('scalar ok row %d', k));
    assert(isequaln(r(2), cases{k, 3}), sprintf('scalar value row %d', k));
    assert(r(3) == cases{k, 4}, sprintf('scalar int row %d', k));
  end
end

function placeholdersHaveTheirClassAndBits()
  classes = {'double', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64'};
  for k = 0:8
    p = pelmoProbe('placeholder', k);
    assert(strcmp(class(p), classes{k + 1}) && isequal(size(p), [1 1]), sprintf('placeholder %d', k));
  end
  assert(typecast(pelmoProbe('placeholder', 0), 'uint64') == uint64(0x7FF8000000000000));
  assert(typecast(pelmoProbe('placeholder', 9), 'uint32') == uint32(0x7FC00000));
  assert(typecast(pelmoProbe('placeholder', 10), 'uint64') == uint64(0x7FF8000000000000));
  assert(typecast(pelmoProbe('placeholder', 42), 'uint64') == uint64(0x7FF8000000000000));
  assert(isequal(pelmoProbe('placeholder', 11), {''}));
  for k = 1:8
    assert(pelmoProbe('placeholder', k) == 0);
  end
end

function routingPicksTheBaseCase()
  cases = {
    % call,                                 id,  cache, extended, type index
    {'open', {'a', 'b'}},                   3,   0, 0, 0;
    {'open', 'a'},                          2,   0, 0, 0;
    {'setopentimeout'},                     7,   0, 0, 0;
    {'setopentimeout', 1},                  6,   0, 0, 0;
    {'close', 'ab'},                        13,  0, 0, 0;
    {'close', 'a'},                         12,  0, 0, 0;
    {'close', [1 2]},                       13,  0, 0, 0;
    {'get', 'x'},                           100, 0, 0, 0;
    {'get'},                                100, 0, 0, 0;
    {'getint8', 'x'},                       100, 0, 0, 1;
    {'getuint64', 3},                       100, 0, 0, 8;
    {'getsingle', 'x', 'double'},           100, 0, 0, 9;
    {'getcache', [1 2]},                    114, 1, 0, 0;
    {'getdouble', [1 2], 'int16'},          114, 0, 0, 3;
    {'getdouble', [1 2], 5},                114, 0, 0, 10;
    {'getcache', [1 2], 5},                 -1,  1, 0, 0;
    {'get', 1, 2, 3},                       -1,  0, 0, 0;
    {'getpv', 'x'},                         129, 0, 0, 0;
    {'getpvcache', 'x'},                    129, 1, 0, 0;
    {'getstruct', 'x'},                     129, 0, 1, 0;
    {'getstructcache', {'a', 'b'}, 'single'}, 117, 1, 1, 9;
    {'getpvcache', [1 2], 3},               -1,  1, 0, 0;
    {'getstructarray'},                     117, 0, 1, 0;
    {'getstructarraycache'},                117, 1, 1, 0;
    {'getpvarraycache'},                    117, 1, 0, 0;
    {'getscalararraycache'},                114, 1, 0, 0;
    {'getcellarraycache'},                  121, 1, 0, 0;
    {'getwfasstringcache'},                 123, 1, 0, 0;
    {'getpvgroupcache'},                    125, 1, 0, 0;
    {'getstructgroup'},                     125, 0, 1, 0;
    {'getstructgroupcache'},                125, 1, 1, 0;
    {'getctrlcache'},                       134, 1, 0, 0;
    {'setnelemcache'},                      321, 1, 0, 0;
    {'getnelemcache'},                      326, 1, 0, 0;
    {'getasyn'},                            -1,  0, 0, 0;
    {'getasyn', [1 2]},                     116, 0, 0, 0;
    {'getasyn', 'ab'},                      113, 0, 0, 0;
    {'set', 'x'},                           -1,  0, 0, 0;
    {'set', 'x', 1},                        300, 0, 0, 0;
    {'set', [1 2], [3 4]},                  303, 0, 0, 0;
    {'set', [1 2], 3, 4},                   304, 0, 0, 0;
    {'set', [1 2 3], 3, 4},                 304, 0, 0, 0;
    {'getfloat', 'x'},                      100, 0, 0, 9;
    {'setmany', 1},                         304, 0, 0, 0;
  };
  for k = 1:size(cases, 1)
    a = cases{k, 1};
    out = evalc('r = pelmoProbe(''route'', a{:});');
    assert(isequal(r, [cases{k, 2:5}]), sprintf('route row %d (%s): got %s', k, a{1}, mat2str(r)));
  end
  out = evalc('pelmoProbe(''route'', ''set'', [1 2 3], 3, 4);');
  assert(!isempty(strfind(out, 'Inbalance between number of handles and input data')));
  out = evalc('pelmoProbe(''route'', ''get'', 1, 2, 3);');
  assert(!isempty(strfind(out, 'Usage: get [pv] <datatype>(optional)')));
  out = evalc('pelmoProbe(''route'', ''getcache'', [1 2], 5);');
  assert(!isempty(strfind(out, 'Last input argument must be a char')));
  out = evalc('pelmoProbe(''route'', ''getpvcache'', [1 2], 5);');
  assert(!isempty(strfind(out, '3rd input argument (data type) must be a char')));
  out = evalc('pelmoProbe(''route'', ''set'', ''x'');');
  assert(!isempty(strfind(out, 'Invalid Number of argument 2. Input: ''set'', handle/pv, data')));
end

function structFieldsKeepTheirOrder()
  f = pelmoProbe('fields');
  assert(isequal(f{1}, {'val', 'status', 'alarmStatus', 'alarmSeverity', 'ts'}));
  assert(isequal(f{2}, {'handle', 'pv', 'val', 'status', 'status_str', 'alarmStatus', 'alarmStatus_str', ...
                        'alarmSeverity', 'alarmSeverity_str', 'ts', 'epicsTS'}));
  assert(isequal(f{3}, {'handle', 'pv', 'val', 'status', 'status_str', 'alarmStatus', 'alarmStatus_str', ...
                        'alarmSeverity', 'alarmSeverity_str', 'precision', 'units', 'noEnumStrings', ...
                        'enumStrings', 'upperDisplayLimit', 'lowerDisplayLimit', 'upperAlarmLimit', ...
                        'lowerAlarmLimit', 'upperWarningLimit', 'lowerWarningLimit', 'upperControlLimit', ...
                        'lowerControlLimit'}));
  assert(isequal(f{4}, {'handle', 'pv', 'channelID', 'connectFlag', 'hostName', 'dataType', 'className', ...
                        'accessRead', 'accessWrite', 'nelem', 'connectionState'}));
  assert(isequal(f{5}, {'pv', 'handle', 'status', 'statusText', 'statusInfo'}));

  [v, s, x] = pelmoProbe('record', 6, [1.5 2.5], [1028376000 7], 10, [1 3 2]);
  assert(isequal(v, [1.5 2.5]));
  assert(isequal(fieldnames(s)', f{1}) && isequal(fieldnames(x)', f{2}));
  assert(isequal(s.val, [1.5 2.5]) && s.status == 1 && strcmp(class(s.status), 'int32'));
  assert(s.alarmStatus == 3 && strcmp(class(s.alarmStatus), 'int16') && s.alarmSeverity == 2);
  assert(strcmp(x.status_str, 'IZELK_NORMAL') && strcmp(x.alarmStatus_str, 'HIHI'));
  assert(strcmp(x.alarmSeverity_str, 'MAJOR') && isequal(x.epicsTS, uint32([1028376000 7])));
  assert(x.handle == 0 && strcmp(class(x.handle), 'uint32') && isempty(x.pv));

  % a record that received nothing: placeholder value, alarms -1 as NO_DATA, the epoch as ts
  [~, s, x] = pelmoProbe('record', 6, 4, [0 0], 5, [1000 -1 -1]);
  assert(strcmp(class(s.val), 'int32') && s.val == 0 && s.status == 1000);
  assert(strcmp(x.alarmStatus_str, 'NO_DATA') && strcmp(x.alarmSeverity_str, 'NO_DATA'));
  assert(isequal(s.ts, uint32([1990 1 1 0 0 0 0])) && isequal(x.epicsTS, uint32([0 0])));

  c = pelmoProbe('ctrl', 6, 42.5, 10);
  assert(isequal(fieldnames(c)', f{3}));
  assert(c.handle == 7 && c.val == 42.5 && c.precision == 3 && strcmp(class(c.precision), 'uint16'));
  assert(strcmp(c.units, 'mA') && c.noEnumStrings == 2 && isequal(c.enumStrings, {'off', 'on'}));
  assert(isequal([c.upperDisplayLimit c.lowerDisplayLimit c.upperAlarmLimit c.lowerAlarmLimit ...
                  c.upperWarningLimit c.lowerWarningLimit c.upperControlLimit c.lowerControlLimit], ...
                 [10 -10 8 -8 6 -6 9 -9]));
  assert(c.status == 1 && strcmp(c.status_str, 'IZELK_NORMAL') && strcmp(c.alarmSeverity_str, 'NO_ALARM'));
end

function valuesNarrowWithinRange()
  cases = {
    % type, values,        index, expected
    5,      200,           1,     int8(-56);
    0,      {'200'},       1,     int8(-56);
    6,      1e19,          8,     uint64(10000000000000000000);
    6,      2^32,          6,     uint32(0);
    6,      NaN,           6,     uint32(0);
    6,      NaN,           7,     int64(0);
    6,      -1e30,         7,     intmin('int64');
    6,      -5,            8,     intmax('uint64') - 4;   % the two's complement of int64 -5
    6,      [1 2 3],       11,    {'1.000000000000000', '2.000000000000000', '3.000000000000000'};
    5,      7,             11,    '7';
    2,      2.5,           9,     single(2.5);
    4,      65,            2,     uint8(65);
    3,      3,             4,     uint16(3);
  };
  for k = 1:size(cases, 1)
    v = pelmoProbe('record', cases{k, 1}, cases{k, 2}, [0 0], cases{k, 3}, [1 0 0]);
    assert(isequal(v, cases{k, 4}) && strcmp(class(v), class(cases{k, 4})), sprintf('value row %d', k));
  end
end

function timeStampsConvertWithoutThrowing()
  assert(strcmp(getenv('TZ'), 'UTC'), 'the time stamp cases assume TZ=UTC');
  [~, s] = pelmoProbe('record', 6, 1, [1028376000 500000000], 10, [1 0 0]);
  assert(isequal(s.ts, uint32([2022 8 3 12 0 0 500000000])));
  % one full second of nanoseconds: the library's rule gives 0, and nothing throws
  [~, s, x] = pelmoProbe('record', 6, 1, [1028376000 1000000000], 10, [1 0 0]);
  assert(isequal(s.ts, uint32([2022 8 3 12 0 0 0])));
  assert(isequal(x.epicsTS, uint32([1028376000 1000000000])));
  % a row of stamps takes the broken-down time of the previous one in the same second: across
  % a day's end, back to an earlier second, and with a full second of nanoseconds
  stamps = [1028419199 5; 1028419199 999999999; 1028419200 0; 1028419200 7; 1028419199 1; ...
            1028419199 1000000000; 1028419201 3];
  [row, alone] = pelmoProbe('timeRow', stamps);
  assert(isequal(row, alone));
  assert(isequal(row([2 3 6], :), uint32([2022 8 3 23 59 59 999999999; 2022 8 4 0 0 0 0; ...
                                          2022 8 3 23 59 59 0])));
end

function typeNamesAndDataTypesMapToIndices()
  cases = {' Double ', 10; 'FLOAT', 9; 'string', 11; 'native', 0; '', 0; '   ', 0; 'uint64', 8};
  for k = 1:size(cases, 1)
    t = cases{k, 1};
    out = evalc('i = pelmoProbe(''mdtIndex'', t);');
    assert(i == cases{k, 2} && isempty(out), sprintf('mdtIndex row %d', k));
  end
  out = evalc('i = pelmoProbe(''mdtIndex'', ''int128'');');
  assert(i == 0 && !isempty(strfind(out, 'WARNING: Unknown data type: int128')));
  assert(!isempty(strfind(out, 'WARNING: Using native type if known else double')));
  types = [0 1 2 3 4 5 6 -1 7 100];
  expected = [11 3 9 4 2 5 10 10 10 10];
  for k = 1:numel(types)
    assert(pelmoProbe('mdtFromZelk', types(k)) == expected(k));
  end
  % the listing goes to the process's standard output: read it from a child process
  probeDir = fileparts(which('pelmoProbe'));
  cmd = sprintf('"%s" --no-gui --norc --quiet --path "%s" --eval "pelmoProbe(''printMdt'')" 2>/dev/null', ...
                getenv('PELMO_OCTAVE_CLI'), probeDir);
  [~, text] = system(cmd);
  lines = strtrim(strsplit(text, "\n"));
  first = find(strcmp(lines, 'METHODS LIST'), 1);
  last = find(strcmp(lines, '--------------------'), 1);
  assert(!isempty(first) && !isempty(last), text);
  names = lines(first + 2:last - 1);
  assert(isequal(names, {'native', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', ...
                         'uint64', 'single', 'float', 'double', 'char', 'string'}), text);
end

function everyCodeGivesAValidErrorId()
  codes = pelmoProbe('codes');
  for c = codes
    ident = pelmoProbe('exceptionId', double(c));
    assert(!isempty(regexp(ident, '^[A-Za-z][A-Za-z0-9_]*(:[A-Za-z][A-Za-z0-9_]*)+$', 'once')), ...
           sprintf('code %d gives id %s', c, ident));
    try
      pelmoProbe('raise', ident, 'x');
      assert(false, 'raise did not raise');
    catch e
      assert(strcmp(e.identifier, ident), sprintf('raised %s for %s', e.identifier, ident));
    end
  end
  cases = {80, 'ZELK_WARN:ECA_TIMEOUT'; 339, 'ZELK_INFO:ECA_IODONE'; 601, 'ZELK_INFO:IZELK_CS_PREV_CONN';
          705, 'ZELK_WARN:IZELK_CACHE_EMPTY'; 1033, 'ZELK_ERROR:EZELK_PVGROUP_GROUPHANDLE_MISMATCH';
          1, 'ZELK_INFO:IZELK_NORMAL'; 1021, 'ZELK_WARN:EZELK_TIMEOUT';
          1001, 'ZELK_INVALID:ERROR_CODE_1001'; 4242, 'ZELK_INVALID:ERROR_CODE_4242';
          -1, 'ZELK_INVALID:ERROR_CODE_m1'};
  for k = 1:size(cases, 1)
    assert(strcmp(pelmoProbe('exceptionId', cases{k, 1}), cases{k, 2}), sprintf('id of %d', cases{k, 1}));
  end
end

function errorTextsRoundTrip()
  t = pelmoProbe('exceptionText', 0, 80);
  prefix = 'PV= Handle=0 statusCode=80 statusText=ECA_TIMEOUT statusInfo=';
  assert(strncmp(t, prefix, numel(prefix)) && numel(t) > numel(prefix), t);
  out = evalc('m = pelmoProbe(''meStruct'', ''PV=pelmoTest:double Handle=12 statusCode=80 statusText=ECA_TIMEOUT statusInfo=User specified timeout on IO operation expired'');');
  assert(isequal(fieldnames(m)', {'pv', 'handle', 'status', 'statusText', 'statusInfo'}));
  assert(isequal(m.pv, {'pelmoTest:double'}) && m.handle == 12 && m.status == 80);
  assert(isequal(m.statusText, {'ECA_TIMEOUT'}));
  assert(isequal(m.statusInfo, {'User specified timeout on IO operation expired'}));
  assert(!isempty(strfind(out, 'PV pelmoTest:double')));
  m = pelmoProbe('meStruct', 'PV=a statusCode=-7');
  assert(m.handle == 0 && m.status == -7 && isequal(m.statusText, cell(1, 1)) && isequal(m.pv, {'a'}));
  out = evalc('pelmoProbe(''printStatus'', 1)');
  assert(!isempty(strfind(out, "SUCCESS: IZELK_NORMAL\nNormal successful completion")), out);
  out = evalc('pelmoProbe(''printStatus'', 1014)');
  assert(!isempty(strfind(out, "ZELK ERROR: EZELK_UNKNOWN_GROUP\nZELK group is unknown")), out);
  out = evalc('pelmoProbe(''printStatus'', 4242)');
  assert(strcmp(out, sprintf('INVALID ERROR CODE: 4242\nINVALID ERROR CODE: 4242\n')), out);
end

function exceptionsArriveAsOctaveErrors()
  cases = {
    'init',      'ZELK_FATAL:ZELKException_init',      'ECA_ALLOCMEM';
    'open',      'ZELK_WARN:ECA_TIMEOUT',              'ZELKException_open,probe:pv';
    'groupOpen', 'ZELK_ERROR:EZELK_UNKNOWN_GROUP',     'Could not establish link to group';
    'pv',        'ZELK_ERROR:EZELK_INVALID_HANDLE',    'PV=';
    'range',     'ZELK_FATAL:EXCEPTION',               'probe index out of range';
    'int',       'ZELK_FATAL:EXCEPTION',               'unknown exception';
  };
  for k = 1:size(cases, 1)
    try
      pelmoProbe('throw', cases{k, 1});
      assert(false, 'no error');
    catch e
      assert(strcmp(e.identifier, cases{k, 2}), sprintf('%s gave %s', cases{k, 1}, e.identifier));
      assert(!isempty(strfind(e.message, cases{k, 3})), e.message);
    end
  end
  % the text is never read as a format
  try
    pelmoProbe('raise', 'ZELK_WARN:ECA_TIMEOUT', 'PV=a%sb%d%%');
  catch e
    assert(!isempty(strfind(e.message, 'PV=a%sb%d%%')), e.message);
  end
  % a call made inside a call (a monitor action calling pelmo) keeps the outer call's error apart
  inner = 'try, pelmoProbe(''raise'', ''inner:id'', ''inner call''); catch e, assert(strcmp(e.identifier, ''inner:id'')); end';
  try
    pelmoProbe('nested', 'outer:id', inner);
    assert(false, 'the outer error was lost');
  catch e
    assert(strcmp(e.identifier, 'outer:id') && !isempty(strfind(e.message, 'outer call')), e.message);
  end
  pelmoProbe('nested', '', inner);  % the inner error stays inside
  % Octave lives on, and the probe still answers
  assert(pelmoProbe('scalar', 2)(2) == 2);
end

function keptRecordsAreBoundedBetweenCalls()
  % The value records that many-channel calls keep for the next call: what a call needed beyond a
  % small share is gone when it returns, records beyond the last call's count go, and close-all
  % frees them all. Through the probe's own dispatcher, whose records the probe can see.
  p = @(varargin) pelmoProbe('pelmo', varargin{:});
  large = p('open', 'pelmoTest:wfLarge');
  dbl = p('open', 'pelmoTest:double');
  [s, st] = p('getpvarray', repmat(large, 1, 20));   % records of 20 x 100,000 values: 80 MB
  assert(st == 1 && numel(s) == 20);
  use = pelmoProbe('kept');
  assert(use(2) < 8e6, sprintf('%d records keep %.0f bytes after the call', use));
  [v, st, each] = p('getscalararray', repmat(dbl, 1, 10000));
  assert(st == 1 && all(each == 1) && all(v == v(1)));
  use = pelmoProbe('kept');
  assert(use(1) < 10000 && use(2) < 8e6, sprintf('%d records keep %.0f bytes after 10000 positions', use));
  [s, st] = p('getpvarray', [dbl large]);
  assert(st == 1 && s(1).val == v(1));
  use = pelmoProbe('kept');
  assert(use(1) == 2, sprintf('%d records kept after a call of 2', use(1)));
  p('close');
  assert(isequal(pelmoProbe('kept'), [0 0]), sprintf('%d records keep %.0f bytes after close', pelmoProbe('kept')));
end
