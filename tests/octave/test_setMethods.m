function test_setMethods()
  % Writes against the test IOC: every value class onto every channel type and read back in the
  % same class and natively, text to waveforms and to string channels, cells, out-of-range
  % numbers, the many-channel and group writes, and a table of bad inputs that never write.
  everyClassRoundTripsOnEveryChannelType();
  textsAndCellsLandAsBytesOrStrings();
  outOfRangeNumbersLandAsTheConversionDefines();
  manyChannelAndGroupWritesReportPerChannel();
  badInputsPrintAndWriteNothing();
  failedWritesGiveStatusOrRaise();
  pelmo('close');
  disp('test_setMethods: all passed');
end

function everyClassRoundTripsOnEveryChannelType()
  classes = {'double', 'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'logical'};
  channels = {'pelmoTest:double', 'pelmoTest:long', 'pelmoTest:short', 'pelmoTest:float', 'pelmoTest:enum16', ...
              'pelmoTest:string', 'pelmoTest:wfChar'};
  for c = 1:numel(channels)
    ch = channels{c};
    for k = 1:numel(classes)
      cls = classes{k};
      if strcmp(ch, 'pelmoTest:string') && strcmp(cls, 'uint8')
        continue;   % the char engine writes a byte to a text channel as that character
      end
      want = 3;
      if strcmp(cls, 'logical')
        v = true; want = 1;
      else
        v = cast(3, cls);
      end
      pelmo('set', ch, cast(0, 'double'));
      assert(pelmo('set', ch, v) == 1, sprintf('%s <- %s', ch, cls));
      readClass = cls;
      if strcmp(cls, 'logical'), readClass = 'double'; end
      r = pelmo('get', ch, readClass);
      assert(strcmp(class(r), readClass) && double(r(1)) == want, sprintf('%s as %s', ch, cls));
      n = pelmo('get', ch);
      if strcmp(ch, 'pelmoTest:enum16')
        assert(strcmp(n, {'zero', 'one', 'two', 'three'}{want + 1}));
      elseif ischar(n)
        assert(str2double(n) == want, sprintf('%s native %s', ch, n));
      else
        assert(double(n(1)) == want, sprintf('%s native', ch));
      end
      % set-and-get: the class and the size of the input, the first element read back
      if strcmp(cls, 'logical')
        [b, s] = pelmo('setandget', ch, true);
        assert(islogical(b) && isequal(size(b), [1 1]) && b);
      else
        [b, s] = pelmo('setandget', ch, cast([want 0], cls));
        assert(strcmp(class(b), cls) && isequal(size(b), [1 2]) && b(1) == want && b(2) == 0, ...
               sprintf('setandget %s %s', ch, cls));
      end
      assert(s == 1 || s == 709, sprintf('setandget %s %s: %d', ch, cls, s));
    end
  end
  % wide values: exact through the double engine, narrowed on the way back
  wf = pelmo('open', 'pelmoTest:wfDouble');
  assert(pelmo('set', wf, uint64(1e19)) == 1);
  r = pelmo('get', wf, 'uint64');
  assert(r(1) == uint64(1e19));
  assert(pelmo('set', 'pelmoTest:long', 300) == 1 && pelmo('getint8', 'pelmoTest:long') == 44);
  assert(pelmo('set', 'pelmoTest:double', 2.9) == 1 && pelmo('getint64', 'pelmoTest:double') == 2);
  [b, s] = pelmo('setandget', 'pelmoTest:double', [5 6 7]);
  assert(isequal(b, [5 0 0]) && s == 1);
  [b, s] = pelmo('setandget', 'pelmoTest:string', 'xyz');
  assert(strcmp(b, 'xyz') && s == 1);
  [b, s] = pelmo('setandget', 'pelmoTest:string', {'abc', 'def'});
  assert(iscell(b) && isequal(size(b), [1 2]) && strcmp(b{1}, 'abc') && isempty(b{2}));
  % a row of 5 to a channel whose client count was 1: 5 written, the count 1 again afterwards
  pelmo('setnelem', wf, 1);
  assert(pelmo('set', wf, [1 2 3 4 5]) == 1);
  assert(pelmo('getnelemclient', wf) == 1);
  pelmo('setnelem', wf, 10);
  r = pelmo('get', wf);
  assert(isequal(r(1:6), [1 2 3 4 5 0]));
end

function textsAndCellsLandAsBytesOrStrings()
  w = pelmo('open', 'pelmoTest:wfChar');
  % {text, bytes read back (then zeros)}
  cases = {'abc', [97 98 99]; '\n', 10; '\q', [92 113]; 'a\tb\', [97 9 98 92]};
  for k = 1:rows(cases)
    assert(pelmo('set', w, cases{k, 1}) == 1);
    r = double(pelmo('get', w, 'uint8'));
    b = cases{k, 2};
    assert(isequal(r(1:numel(b) + 1), [b 0]), sprintf('row %d: %s', k, num2str(r)));
  end
  assert(pelmo('set', 'pelmoTest:string', 'abc') == 1);
  assert(strcmp(pelmo('get', 'pelmoTest:string'), 'abc'));
  s = pelmo('open', 'pelmoTest:wfString');
  before = pelmo('getnelemclient', s);
  pelmo('setnelem', s, 1);
  assert(pelmo('set', s, {1, {2, 3}}) == 1);
  assert(pelmo('getnelemclient', s) == 1);
  pelmo('setnelem', s, before);
  r = pelmo('get', s);
  assert(isequal(r(1:3), {'1.000000000000000', '2.000000000000000', '3.000000000000000'}), r{1});
end

function outOfRangeNumbersLandAsTheConversionDefines()
  % {channel, value, value read back as double}
  cases = {
    'pelmoTest:long',  NaN,  0;
    'pelmoTest:long',  1e10, 2147483647;
    'pelmoTest:long',  Inf,  2147483647;
    'pelmoTest:long',  -Inf, -2147483648;
    'pelmoTest:short', NaN,  0;
    'pelmoTest:short', 1e10, -1;     % through 32 bits: the low 16 bits of 2147483647
    'pelmoTest:short', -Inf, 0;
  };
  for k = 1:rows(cases)
    assert(pelmo('set', cases{k, 1}, cases{k, 2}) == 1);
    r = pelmo('get', cases{k, 1}, 'double');
    assert(r == cases{k, 3}, sprintf('row %d read %g', k, r));
  end
end

function manyChannelAndGroupWritesReportPerChannel()
  hs = {'pelmoTest:long', 'pelmoTest:double'};
  [s, st] = pelmo('setscalararray', hs, [7 8]);
  assert(s == 1 && isequal(st, int32([1 1])));
  assert(isequal(pelmo('getscalararray', hs, 'double'), [7 8]));
  [s, st] = pelmo('set', hs, int32([9 10]));   % routed to the one-value-per-handle write
  assert(s == 1 && isequal(pelmo('getscalararray', hs, 'double'), [9 10]));
  [s, st] = pelmo('setmany', hs, 11, 12.5);
  assert(s == 1 && isequal(st, int32([1 1])));
  assert(isequal(pelmo('getscalararray', hs, 'double'), [11 12.5]));
  [s, st] = pelmo('setstructarray', {'pelmoTest:wfDouble', 'pelmoTest:string'}, [1 2 3], 'txt');
  assert(s == 1);
  r = pelmo('get', 'pelmoTest:wfDouble');
  assert(isequal(r(1:4), [1 2 3 0]) && strcmp(pelmo('get', 'pelmoTest:string'), 'txt'));
  evalc('pelmo(''definegroup'', ''gSet'', {''pelmoTest:long'', ''pelmoTest:wfDouble'', ''pelmoTest:string''})');
  [s, st] = pelmo('setgroup', 'gSet', 21, [4 5], 'grp');
  assert(s == 1 && isequal(st, int32([1 1 1])));
  [g, s] = pelmo('getgroup', 'gSet');
  assert(s == 1 && g(1).val == 21 && isequal(g(2).val(1:3), [4 5 0]) && strcmp(g(3).val, 'grp'));
  % the write lowered the waveform member's count for itself only: the next read has all ten
  assert(numel(g(2).val) == 10);
  out = evalc('[s, st] = pelmo(''setgroup'', ''noSuchGroupAnywhere'', 1);');
  assert(s == 1014 && isnan(st));
end

function badInputsPrintAndWriteNothing()
  pelmo('set', 'pelmoTest:long', 77);
  pelmo('set', 'pelmoTest:double', 7.5);
  hs = {'pelmoTest:long', 'pelmoTest:double'};
  long40 = repmat('x', 1, 40);
  % {arguments, a text the call prints}
  cases = {
    {'set', 'pelmoTest:long', struct('a', 1)},          'not yet supported: struct';
    {'set', 'pelmoTest:long', sparse(5)},                'not yet supported: sparse';
    {'set', 'pelmoTest:long', []},                       'Empty Data Array in Input';
    {'set', 'pelmoTest:long', {long40}},                 'Empty Data Array in Input';
    {'set', 'pelmoTest:long'},                           'Invalid Number of argument 2';
    {'setandget', 'pelmoTest:long', struct('a', 1)},    'not yet supported: struct';
    {'setscalararray', hs, [1 2 3]},                     'Data Array Length  3 does not equal No of handles 2';
    {'setscalararray', hs, {1, {2, 3}}},                 'Method cannot deal with this cell';
    {'setscalararray', hs, {1}},                         'Data Array Length  1 does not equal No of handles 2';
    {'setmany', hs, 1, 2, 3},                            'Data Array Length 3 does not equal No of handles 2';
    {'setmany', hs, 1, struct('a', 2)},                  'mxClassID=struct (enum 2) is not supported; set not instigated!';
    {'setmany', hs, 1, []},                              'Empty Data Array (element 2) in Input';
    {'setmany', hs, 1, {struct('a', 1)}},                'Empty Data Array (element 2) in Input';
    {'setandmatch', hs, [1 2], hs, NaN, 1, false},       'tolerance (5th input argument) must be a finite number';
    {'setandmatch', hs, [1 2], hs, 0.1, Inf, false},     'timeout (6th input argument) must be a finite number';
    {'setandmatch', hs, [1 2 3], hs, 0.1, 1, false},     'Number of input values 3 does not equal the number of handles 2';
    {'setandmatch', hs, [1 2], {'pelmoTest:long'}, 0.1, 1, false}, 'Number of input handles/pvs 2 does not equal';
    % a name holding a NUL is refused whole, not written up to the NUL
    {'set', ['pelmoTest:double' char(0) ':OTHER'], 1},  'holds a NUL character';
    {'setandget', ['pelmoTest:double' char(0) 'x'], 1}, 'holds a NUL character';
    {'setscalararray', {['pelmoTest:double' char(0) 'x'], 'pelmoTest:long'}, [1 2]}, 'Holds a NUL character';
  };
  for k = 1:rows(cases)
    a = cases{k, 1};
    out = evalc('try, pelmo(a{:}); catch, end');
    assert(!isempty(strfind(out, cases{k, 2})), sprintf('row %d printed: %s', k, out));
    assert(pelmo('get', 'pelmoTest:long') == 77 && pelmo('get', 'pelmoTest:double') == 7.5, sprintf('row %d wrote', k));
  end
  out = evalc('s = pelmo(''setandmatch'', hs, [true false], hs, 0.1, 1, false);');
  assert(s == 1023 && !isempty(strfind(out, 'mxLOGICAL is not supported')));
  out = evalc('s = pelmo(''set'', ''pelmoTest:long'', 5, 6);');
  assert(s == 1 && !isempty(strfind(out, 'Ignoring arguments after the 3rd from the 4 entered')));
end

function failedWritesGiveStatusOrRaise()
  n = 'pelmoTest:neverThereToo';
  assert(pelmo('set', n, 1) == 600);
  pelmo('withexceptions', true);
  raised = false;
  try
    pelmo('set', n, 1);
  catch err
    raised = true;
    assert(!isempty(strfind(err.identifier, 'IZELK_CS_NEVER_CONN')), err.identifier);
  end
  assert(raised);
  [s, st] = pelmo('setscalararray', {n, 'pelmoTest:long'}, [1 2]);   % never raises
  assert(s == 600 && st(1) == 600 && st(2) == 1);
  pelmo('withexceptions', false);
  s = pelmo('setandmatch', {'pelmoTest:setpoint'}, 1.5, {'pelmoTest:readback'}, 0.1, 10, false);
  assert(s == 1);
end
