function test_handleResolution()
  % The resolvers of the gateway, called through the probe plug-in (its own facade and registry):
  % every argument form to a handle or a row of handles, with and without opening, the batch open
  % that waits once, and a refused open that raises an error and leaves the session alive.
  d = 'pelmoTest:double';
  h = resolve('handle', d);
  assert(h > 0);
  [r, out] = resolveWithText('handleNoOpen', 'pelmoTest:long');
  assert(r == 0 && !isempty(strfind(out, 'PV=pelmoTest:long has not yet been opened by user!')));

  long60 = ['pelmoTest:' repmat('x', 1, 50)];
  notGiven = 'Handle in input argument not given!';
  % {form, argument, expected handle, a text the call prints ('' for none)}
  cases = {
    'handle',       0,              0, notGiven;
    'handleNoOpen', 0,              0, '';
    'handle',       d,              h, '';
    'handle',       {d, 'x'},       h, '';
    'handleNoOpen', {d},            h, '';
    'handle',       {},             0, notGiven;
    'handleNoOpen', {},             0, 'Error in checkForHandleNoOpen:';
    'handle',       struct('a', 1), 0, 'Error in checkForHandle:';
    'handleNoOpen', struct('a', 1), 0, 'Error in checkForHandleNoOpen:';
    'handle',       true,           0, 'Error in checkForHandle:';
    'handle',       3.9,            3, '';
    'handleNoOpen', -1,             4294967295, '';
    'handleNoOpen', NaN,            0, '';
    'handleNoOpen', [],             0, '';
    'handle',       long60,         0, 'exceeds the limit';
    'handleNoOpen', {long60},       0, 'exceeds the limit';
  };
  for k = 1:rows(cases)
    [r, out] = resolveWithText(cases{k, 1}, cases{k, 2});
    assert(r == cases{k, 3}, sprintf('row %d: %s gave %d', k, cases{k, 1}, r));
    if isempty(cases{k, 4})
      assert(isempty(strtrim(out)), sprintf('row %d printed: %s', k, out));
    else
      assert(!isempty(strfind(out, cases{k, 4})), sprintf('row %d printed: %s', k, out));
    end
  end

  % rows of handles: {form, argument, expected row ([] for no row), a text printed}
  rowCases = {
    'arrayNoOpen', uint32([h 7]),           uint32([h 7]), '';
    'arrayNoOpen', zeros(1, 0, 'uint32'),   [],            '';
    'arrayNoOpen', [],                      uint32(0),     '';
    'arrayNoOpen', [1.9 2.2 -1 NaN],        uint32([1 2 4294967295 0]), '';
    'arrayNoOpen', int8([-1 5]),            uint32([4294967295 5]), '';
    'arrayNoOpen', int16([-1 7]),           uint32([4294967295 7]), '';
    'arrayNoOpen', uint16([65535 3]),       uint32([65535 3]), '';
    'arrayNoOpen', int32([-2 9]),           uint32([4294967294 9]), '';
    % 64-bit handles keep their low 32 bits exactly, never rounded through a double
    'arrayNoOpen', int64([-2 4294967301]),  uint32([4294967294 5]), '';
    'arrayNoOpen', uint64([18446744073709551615 4294967301]), uint32([4294967295 5]), '';
    'arrayNoOpen', single([1.9 -1 NaN]),    uint32([1 4294967295 0]), '';
    'arrayNoOpen', uint8([255 4]),          uint32([255 4]), '';
    'arrayNoOpen', {uint32([h 8 9])},       uint32([h 8 9]), '';
    'arrayNoOpen', {1, 2},                  uint32([0 0]), 'Error: Can''t deal with this cell''';
    'arrayNoOpen', {},                      uint32(0),     'Error in checkHandleArray:';
    'arrayNoOpen', true,                    uint32(0),     'Error in checkHandleArray:';
    'arrayNoOpen', struct('a', 1),          uint32(0),     'Error in checkHandleArray:';
    'arrayNoOpen', {d, 'pelmoTest:enum2'},  uint32([h 0]), '';
    'arrayNoOpen', d,                       uint32(h),     '';
    'arrayNoOpen', {d, long60, d},          uint32([h 0 h]), 'Exceeded';
    % lists of several elements that resolve to the one handle 0: the row is that one handle
    'arrayNoOpen', sparse([1 2 3]),         uint32(0),     'scanNumericForHandle was not given a numeric';
    'arrayNoOpen', complex([1 2 3], 1),     uint32(0),     'scanNumericForHandle was not given a numeric';
    'arrayNoOpen', {complex([1 2 3], 1)},   uint32(0),     'scanNumericForHandle was not given a numeric';
    'arrayNoOpen', [true true true],        uint32(0),     'Error in checkHandleArray:';
    'arrayNoOpen', struct('a', {1, 2, 3}),  uint32(0),     'Error in checkHandleArray:';
  };
  for k = 1:rows(rowCases)
    [r, out] = resolveWithText(rowCases{k, 1}, rowCases{k, 2});
    want = rowCases{k, 3};
    assert(isequal(r, want), sprintf('row case %d', k));
    if !isempty(rowCases{k, 4})
      assert(!isempty(strfind(out, rowCases{k, 4})), sprintf('row case %d printed: %s', k, out));
    end
  end

  % A batch of three names, two of them new: one wait of the open timeout, not one per name; the
  % policy is automatic again afterwards with the flush kind it had before, so that a later single
  % open does not wait the whole open timeout.
  [~, ~, before] = pelmoProbe('resolve', 'handleNoOpen', 0);
  tic;
  [r, n, policy] = pelmoProbe('resolve', 'array', {d, 'pelmoTest:long', 'pelmoTest:string'});
  t = toc;
  assert(n == 3 && r(1) == h && all(r(2:3) > 0) && r(2) != r(3));
  assert(t > 0.35 && t < 0.75, sprintf('batch waited %.3f s', t));
  assert(isequal(policy, before), sprintf('flush kind %d after the batch, %d before', policy(2), before(2)));
  % whatever flush kind was in force (WITH_FLUSH_IO, WITH_PEND_IO, WITH_PEND_EVENT, WITH_POLL)
  for kind = 0:3
    pelmoProbe('openPolicy', 0, kind);
    [row, n, policy] = pelmoProbe('resolve', 'array', {sprintf('pelmoTest:batchKind%d', kind), d});
    assert(n == 2 && row(1) > 0 && isequal(policy, [0 kind]), sprintf('kind %d gave [%d %d]', kind, policy));
  end
  pelmoProbe('openPolicy', before(1), before(2));
  assert(resolve('handleNoOpen', 'pelmoTest:string') == r(3));
  % nothing new: no wait at all
  tic; pelmoProbe('resolve', 'array', {'pelmoTest:long', 'pelmoTest:string'}); assert(toc < 0.3);

  % The put-policy methods open every new name of a call in one wait, whether the names come as
  % separate arguments, alone or in cells; names already open cost no wait.
  for m = {'setputwait', 'setputnowait', 'setputprepare'}
    names = arrayfun(@(k) sprintf('pelmoTest:%sNew%d', m{1}, k), 1:4, 'UniformOutput', false);
    args = {names{1}, names(2:3), names{4}};
    for round = 1:2
      w = pelmoProbe('openWaits');
      evalc('pelmoProbe(''pelmo'', m{1}, args{:})');
      waits = pelmoProbe('openWaits') - w;
      assert(waits == 2 - round, sprintf('%s, call %d: %d open waits', m{1}, round, waits));
    end
    for k = 1:numel(names)
      assert(resolve('handleNoOpen', names{k}) > 0, names{k});
    end
  end

  % A name the library refuses (longer than a channel name) is printed and raised as an error;
  % the session goes on and the policy is not left queuing.
  raised = false;
  try
    evalc('pelmoProbe(''openRaw'', long60)');
  catch e
    raised = true;
    assert(strcmp(e.identifier, 'ZELK_ERROR:ECA_BADSTR'), e.identifier);
    assert(!isempty(strfind(e.message, 'ZELKException_open')), e.message);
  end
  assert(raised, 'the refused open raised nothing');
  [~, ~, policy] = pelmoProbe('resolve', 'handleNoOpen', 0);
  assert(policy(1) == 0);
  assert(resolve('handleNoOpen', d) == h);

  % groups: an unknown name gives 0 silently without opening; a number is taken as it is
  assert(resolve('groupNoOpen', 'noSuchGroup') == 0);
  assert(resolve('groupNoOpen', {7}) == 7);
  assert(resolve('group', 'noSuchGroup') == 0);
  [r, out] = resolveWithText('groupNoOpen', struct('a', 1));
  assert(r == 0 && !isempty(strfind(out, 'Error in checkForGroupHandleNoOpen:')));
  disp('test_handleResolution: all passed');
end

function r = resolve(form, a)
  [r, out] = resolveWithText(form, a);
end

function [r, out] = resolveWithText(form, a)
  r = [];
  out = evalc('r = pelmoProbe(''resolve'', form, a);');
end
