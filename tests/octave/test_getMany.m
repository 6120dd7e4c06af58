function test_getMany()
  % Reads of many channels and of groups against the test IOC: classes of the scalar array read,
  % a channel that never connects among good ones, empty handle lists, struct arrays and cells,
  % requests issued without waiting and read from the cache, the group read live and from the
  % cache, an undefined group, and a paused IOC whose group read falls back channel by channel.
  scalarArraysTakeOneClassAndMarkFailedChannels();
  scalarArrayPositionsReadAsTheSingleDoubleGet();
  scalarArrayRowsOfEveryClassReadAsTheCachedRow();
  emptyListsReadNothing();
  listsThatResolveToOneHandleReadOneChannel();
  deeplyNestedNameCellIsRead();
  structArraysAndCellsHoldWholeValues();
  requestsWithoutWaitLandInTheCache();
  groupReadsFoldMembersAndReportUnknownGroups();
  pausedIocGroupReadFallsBackPerChannel();
  groupOfNamesAlsoOpenAloneKeepsItsOwnMembers();
  reusedRecordsReadAsNewOnes();
  failedPositionsShowNoDataAsTheSingleReadDoes_RestartsIoc();
  pelmo('close');
  disp('test_getMany: all passed');
end

function scalarArraysTakeOneClassAndMarkFailedChannels()
  l = pelmo('open', 'pelmoTest:long');
  d = pelmo('open', 'pelmoTest:double');
  pelmo('set', l, 300); pelmo('set', d, 2.5);
  [v, s, st] = pelmo('getint8', [l d], 'double');
  assert(isa(v, 'double') && isequal(v, [300 2.5]) && s == 1 && isequal(st, int32([1 1])));
  v = pelmo('getint8', [l d]);
  assert(isequal(v, int8([44 2])));
  [v, s, st] = pelmo('getscalararray', {'pelmoTest:double', 'pelmoTest:neverThere'});
  assert(v(1) == 2.5 && isnan(v(2)) && s == 600 && isequal(st, int32([1 600])));
  % the native type of every channel is the first one's
  [v, s, st] = pelmo('getscalararray', {'pelmoTest:long', 'pelmoTest:neverThere'});
  assert(isa(v, 'int32') && isequal(v, int32([300 0])));
  v = pelmo('getscalararraycache', [l d], 'uint32');
  assert(isequal(v, uint32([300 2])));
  evalc('v = pelmo(''getscalararray'', {''pelmoTest:long'', ''pelmoTest:neverThere''}, ''char'');');
  assert(iscell(v) && strcmp(v{1}, '300') && isempty(v{2}));
  out = evalc('pelmo(''getscalararray'', [l d], 5)');
  assert(!isempty(strfind(out, 'Last input argument must be a char')));
  pelmo('set', 'pelmoTest:wfDouble', NaN);
  v = pelmo('getuint64', {'pelmoTest:wfDouble', 'pelmoTest:long'});
  assert(isequal(v, uint64([0 300])));
end

function scalarArrayPositionsReadAsTheSingleDoubleGet()
  % Every kind of channel and failure, in one list led by a double so that the whole row is
  % double: each position holds what the single get as a double gives, value and status (a
  % text channel, read in its own class, as its text read as a number).
  pelmo('set', 'pelmoTest:string', '7.5');  % text that reads as a number
  names = {'pelmoTest:double', 'pelmoTest:long', 'pelmoTest:short', 'pelmoTest:float', ...
           'pelmoTest:string', 'pelmoTest:notANumber', 'pelmoTest:enum16', 'pelmoTest:enum2', ...
           'pelmoTest:char', 'pelmoTest:wfChar', 'pelmoTest:wfDouble', 'pelmoTest:wfEnum', ...
           'pelmoTest:wfString', 'pelmoTest:noread', 'pelmoTest:neverThere', 'pelmoTest:double'};
  hs = pelmo('open', names);
  text = hs([5 6 13]);
  for list = {hs, [hs 99999], [hs(1) fliplr(hs)]}
    h = list{1};
    evalc('[v, s, st] = pelmo(''getscalararray'', h);');
    assert(isa(v, 'double') && isequal(size(v), size(h)) && isequal(size(st), size(h)));
    for k = 1:numel(h)
      if any(h(k) == text)
        % read in its own class: the text as a number, 0 when it is none
        evalc('[w, t] = pelmo(''get'', h(k));');
        if iscell(w)
          w = w{1};
        end
        w = str2double(w);
        w(isnan(w)) = 0;
      else
        evalc('[w, t] = pelmo(''getdouble'', h(k));');
      end
      assert(isequaln(v(k), w(1)) && st(k) == t, sprintf('position %d', k));
    end
  end
  pelmo('set', 'pelmoTest:string', 'hello pelmo');
  pelmo('close', hs);
end

function scalarArrayRowsOfEveryClassReadAsTheCachedRow()
  % The row read live holds what the row read from the cache right after it holds (the same
  % records, through the same accessors): in every class asked for, and in the native class of
  % each channel leading the list, states of an enumeration as their texts.
  names = {'pelmoTest:double', 'pelmoTest:long', 'pelmoTest:short', 'pelmoTest:float', ...
           'pelmoTest:string', 'pelmoTest:enum16', 'pelmoTest:enum2', 'pelmoTest:char', ...
           'pelmoTest:wfChar', 'pelmoTest:wfDouble', 'pelmoTest:wfEnum', 'pelmoTest:wfString', ...
           'pelmoTest:wfShort', 'pelmoTest:wfLong', 'pelmoTest:noread', 'pelmoTest:neverThere'};
  pelmo('set', 'pelmoTest:string', '-7.5');
  pelmo('set', 'pelmoTest:long', -300);
  hs = pelmo('open', names);
  types = {'double', 'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', ...
           'uint64', 'char'};
  cases = [cellfun(@(t) {hs, t}, types, 'UniformOutput', false), ...
           arrayfun(@(k) {circshift(hs, [0, 1 - k])}, 1:numel(hs) - 2, 'UniformOutput', false)];
  for c = cases
    args = c{1};
    evalc('[v, s, st] = pelmo(''getscalararray'', args{:});');
    evalc('[w, t, wt] = pelmo(''getscalararraycache'', args{:});');
    what = sprintf('%s led by %s', class(w), names{find(hs == args{1}(1), 1)});
    assert(strcmp(class(v), class(w)) && isequal(size(v), size(w)), what);
    for k = 1:numel(hs)
      if st(k) != 1
        assert(iscell(v) && isempty(v{k}) || !iscell(v) && (isnan(v(k)) || v(k) == 0), what);
      elseif wt(k) == 1
        assert(isequaln(v(k), w(k)), sprintf('%s, position %d', what, k));
      end
    end
  end
  pelmo('set', 'pelmoTest:string', 'hello pelmo');
  pelmo('set', 'pelmoTest:long', 300);
  pelmo('close', hs);
end

function emptyListsReadNothing()
  for m = {'getscalararray', 'getpvarray', 'getstructarray', 'getcellarray'}
    [v, s] = pelmo(m{1}, zeros(1, 0, 'uint32'));
    assert(numel(v) == 0 && s == 1, m{1});
  end
  [v, s, st] = pelmo('getscalararray', []);
  assert(isequal(size(v), [1 0]) && isequal(size(st), [1 0]));
  [s, st] = pelmo('getarrayasyn', []);
  assert(s == 1 && isempty(st));
end

function listsThatResolveToOneHandleReadOneChannel()
  % A sparse, complex, logical or struct list of several elements resolves to the one handle 0:
  % a read takes that one handle, never as many handles as the argument has elements (the rest
  % would be heap words taken for handles).
  d = double(pelmo('open', 'pelmoTest:double'));
  lists = {sparse([d d d]), complex([d d d], 1), [true true true], struct('a', {d, d, d}), {complex([d d d], 1)}};
  for k = 1:numel(lists)
    a = lists{k};
    methods = {'getscalararray', 'getscalararraycache'};
    if !iscell(a)
      methods = [methods, {'get', 'getint8', 'getcache'}];  % routed by shape to the same read
    end
    for m = methods
      v = []; st = [];
      evalc('[v, s, st] = pelmo(m{1}, a);');
      assert(numel(v) == 1 && numel(st) == 1 && st != 1, sprintf('%s of list %d: %d values', m{1}, k, numel(v)));
    end
    st = [];
    evalc('[s, st] = pelmo(''getarrayasyn'', a);');
    assert(numel(st) == 1 && st != 1, sprintf('getarrayasyn of list %d: %d statuses', k, numel(st)));
  end
end

function deeplyNestedNameCellIsRead()
  % connected first: on a loaded host the open's own wait can end before the channel connects
  evalc('pelmo(''open'', ''pelmoTest:double'');');
  waitFor(@() pelmo('isconnected', 'pelmoTest:double'));
  c = 'pelmoTest:double';
  for k = 1:50000
    c = {c};
  end
  [v, s, st] = pelmo('getscalararray', c);
  assert(v == pelmo('get', 'pelmoTest:double') && s == 1 && isequal(st, int32(1)));
end

function structArraysAndCellsHoldWholeValues()
  [p, s] = pelmo('getpvarray', {'pelmoTest:long', 'pelmoTest:double'}, 'double');
  assert(isequal(size(p), [1 2]) && s == 1);
  assert(isequal(fieldnames(p)', {'val', 'status', 'alarmStatus', 'alarmSeverity', 'ts'}));
  assert(isa(p(1).val, 'double') && p(1).val == 300 && p(2).val == 2.5);
  [x, s] = pelmo('getstructarray', {'pelmoTest:long', 'pelmoTest:neverThere'}, 'int16');
  assert(numel(fieldnames(x)) == 11 && isa(x(1).val, 'int16') && x(2).status == 600 && s == 600);
  assert(strcmp(x(2).pv, 'pelmoTest:neverThere') && x(2).val == 0);
  x = pelmo('getstruct', {'pelmoTest:long', 'pelmoTest:double'});   % routed by shape
  assert(numel(x) == 2 && strcmp(x(2).pv, 'pelmoTest:double'));
  [c, s, st] = pelmo('getcellarray', {'pelmoTest:wfDouble', 'pelmoTest:string', 'pelmoTest:neverThere'});
  assert(numel(c{1}) == 10 && ischar(c{2}) && isnan(c{3}) && isequal(st, int32([1 1 600])));
  c = pelmo('getcellarraycache', {'pelmoTest:long', 'pelmoTest:enum16'}, 'double');
  assert(isa(c{1}, 'double') && isa(c{2}, 'double'));
end

function requestsWithoutWaitLandInTheCache()
  names = {'pelmoTest:long', 'pelmoTest:double', 'pelmoTest:string'};
  pelmo('set', 'pelmoTest:long', 4242);
  [s, st] = pelmo('getarrayasyn', names);
  assert(s == 1 && isequal(st, int32([1 1 1])));
  % a channel with monitor data answers without a request
  h = pelmo('open', 'pelmoTest:counter');
  pelmo('monitor', h);
  waitFor(@() pelmo('getnomonitors', h) == 1);
  [s, st] = pelmo('getasyn', {'pelmoTest:counter', 'pelmoTest:long'});
  assert(s == 1 && isequal(st, int32([1 1])));
  v = pelmo('getscalararraycache', names(1:2), 'double');
  assert(v(1) == 4242);
  pelmo('monitorstop', h);
end

function groupReadsFoldMembersAndReportUnknownGroups()
  evalc('pelmo(''definegroup'', ''gGet'', {''pelmoTest:long'', ''pelmoTest:double'', ''pelmoTest:string''})');
  [g, s] = pelmo('getgroup', 'gGet');
  assert(s == 1 && isequal(size(g), [1 3]) && g(1).val == 4242 && ischar(g(3).val));
  [g, s] = pelmo('getstructgroup', 'gGet', 'single');
  assert(s == 1 && numel(fieldnames(g)) == 11 && isa(g(2).val, 'single') && strcmp(g(2).pv, 'pelmoTest:double'));
  [g, s] = pelmo('getgroupcache', 'gGet');
  assert(s == 1 && g(1).val == 4242);
  [g, s] = pelmo('getpvgroupcache', 'gGet', 'int32');
  assert(isa(g(1).val, 'int32'));
  out = evalc('[g, s] = pelmo(''getgroup'', ''undef'');');
  assert(s == 1014 && isnan(g));
  assert(typecast(g, 'uint64') == hex2num('7FF4000000000000', 'uint64') || ...
         isequal(typecast(g, 'uint32'), uint32([0 hex2dec('7FF40000')])));
  assert(!isempty(strfind(out, 'Group entered as input argument has not been defined!')));
end

function pausedIocGroupReadFallsBackPerChannel()
  evalc('pelmo(''definegroup'', ''gPause'', {''pelmoTest:long'', ''pelmoTest:double''})');
  [g, s] = pelmo('getgroup', 'gPause');
  assert(s == 1);
  evalc('pelmo(''setsgtimeout'', ''gPause'', 0.3)');
  evalc('pelmo(''settimeout'', 0.3)');
  pelmoIoc('pause');
  unwind_protect
    out = evalc('[g, s] = pelmo(''getgroup'', ''gPause'');');
  unwind_protect_cleanup
    pelmoIoc('resume');
  end_unwind_protect
  assert(!isempty(strfind(out, 'Info: Timeout in ZELK Group; reverting to getPVArray method')), out);
  assert(numel(g) == 2 && s != 1);
  evalc('pelmo(''settimeoutdefault'')');
end

function groupOfNamesAlsoOpenAloneKeepsItsOwnMembers()
  alone = pelmo('open', {'pelmoTest:enum16', 'pelmoTest:double', 'pelmoTest:long'});
  evalc('pelmo(''definegroup'', ''gMixed'', {''pelmoTest:enum16'', ''pelmoTest:double'', ''pelmoTest:nowhere'', ''pelmoTest:noread'', ''pelmoTest:long''})');
  evalc('[g, s] = pelmo(''getstructgroup'', ''gMixed'');');
  members = pelmo('gethandleswithingroup', 'gMixed');
  assert(numel(g) == 5 && s != 1);
  assert(isequal(double([g.handle]), double(members)));
  assert(!any(ismember([g([1 2 5]).handle], alone)));
  assert(ischar(g(1).val) && g(2).val == pelmo('get', alone(2)) && g(5).val == pelmo('get', alone(3)));
  assert(isequal(double([g.status]) == 1, logical([1 1 0 0 1])));
  assert(strcmp(g(3).pv, 'pelmoTest:nowhere') && isnan(g(3).val));
  pelmo('close', members(5));  % closed outside the group: no handle any more
  evalc('[g, s] = pelmo(''getstructgroup'', ''gMixed'');');
  assert(g(5).handle == 0 && g(2).handle == members(2));
end

function reusedRecordsReadAsNewOnes()
  % The many-channel reads keep their value records from call to call: a position reads as a new
  % record would, whatever channel that record held before (type, states, count, alarm, stamp).
  pelmo('close');   % nothing kept
  d = pelmo('open', 'pelmoTest:double');
  fresh = failedFirstPosition(d);
  hs = pelmo('open', {'pelmoTest:wfDouble', 'pelmoTest:enum16', 'pelmoTest:long', 'pelmoTest:string'});
  for h = hs
    pelmo('getscalararray', [h d]);
    pelmo('getstructarray', [h d]);
    pelmo('getcellarray', [h d]);
  end
  assert(isequaln(failedFirstPosition(d), fresh));
end

function r = failedFirstPosition(d)
  % a list led by an unknown handle: its position and the class it gives the whole row
  evalc('[v, s, st] = pelmo(''getscalararray'', [99999 d]);');
  r.scalar = {class(v), v(1), st(1)};
  evalc('p = pelmo(''getpvarray'', [99999 d]);');
  r.pv = p(1);
  evalc('x = pelmo(''getstructarray'', [99999 d]);');
  r.x = x(1);
  evalc('[c, s, st] = pelmo(''getcellarray'', [99999 d]);');
  r.cell = {c{1}, st(1)};
end

function failedPositionsShowNoDataAsTheSingleReadDoes_RestartsIoc()
  % A position that could not be read shows the no-data alarm and stamp of the single read, not
  % what the channel's buffer held (zeros for a channel never read, or its last value's alarm and
  % time while its IOC is down).
  positionsLikeSingleRead('pelmoTest:noread', 1019);
  evalc('pelmo(''getpv'', ''pelmoTest:double'')');   % read once: its buffer holds a stamp
  pelmoIoc('kill');
  unwind_protect
    waitFor(@() !pelmo('isconnected', 'pelmoTest:double'));
    positionsLikeSingleRead('pelmoTest:double', 807);
  unwind_protect_cleanup
    pelmoIoc('start');
  end_unwind_protect
  waitFor(@() pelmo('isconnected', 'pelmoTest:double'));
  p = pelmo('getpvarray', {'pelmoTest:double'});
  assert(p.status == 1 && p.alarmStatus >= 0 && p.ts(1) > 1990);
end

function positionsLikeSingleRead(name, status)
  evalc('one = pelmo(''getpv'', name);');
  assert(one.status == status && one.alarmStatus == -1 && one.alarmSeverity == -1, name);
  for m = {'getpvarray', 'getstructarray'}
    evalc('p = pelmo(m{1}, {name, ''pelmoTest:neverThere''});');
    where = [m{1} ' ' name];
    assert(p(1).status == status, where);
    assert(p(1).alarmStatus == -1 && p(1).alarmSeverity == -1, where);
    assert(isequal(p(1).ts, one.ts), where);
    if isfield(p, 'alarmStatus_str')
      assert(strcmp(p(1).alarmStatus_str, 'NO_DATA') && isequal(p(1).epicsTS, uint32([0 0])), where);
    end
  end
  % a cached list read gives each position what the single cached read gives (what was last received)
  evalc('one = pelmo(''getpvcache'', name);');
  evalc('p = pelmo(''getpvarraycache'', {name, ''pelmoTest:neverThere''});');
  where = ['getpvarraycache ' name];
  assert(p(1).status == one.status, where);
  assert(p(1).alarmStatus == one.alarmStatus && p(1).alarmSeverity == one.alarmSeverity, where);
  assert(isequal(p(1).ts, one.ts), where);
end

function waitFor(cond)
  t = tic;
  while !cond()
    assert(toc(t) < 30, 'condition not met within 30 s');
    pause(0.05);
  end
end
