function test_dispatcher()
  % The gateway's entry and dispatcher against a real IOC: first-argument checks, the first-call
  % set-up and close-all, unknown names, the method list, the methods that take no channel, and
  % unloading the plug-in.
  firstCallCloseSetsNothingUp();
  firstCallFlushEventSetsUp();
  firstArgumentsAreCheckedBeforeAnyRead();
  unknownNamesReturnTheGatewayNaN();
  showListsEveryMethodAlsoAfterCloseAll();
  stateMethodsAnswerWithoutAChannel();
  exceptionsSwitchSurvivesCloseAll();
  outputsStayWithinWhatWasAskedFor();
  unlockThenClearUnloadsCleanly();
  disp('test_dispatcher: all passed');
end

function out = said(varargin)
  % What one call prints (errors of methods not yet served are not this test's concern).
  a = varargin;
  out = evalc('try, pelmo(a{:}); catch, end');
end

function firstCallCloseSetsNothingUp()
  out = said('close');
  assert(strcmp(out, sprintf('The ZELKteria was never opened! \n')), out);
  assert(!mislocked('pelmo'));
end

function firstCallFlushEventSetsUp()
  for first = {402, 'monitorFlushEvent'}
    out = said(first{1});
    assert(!isempty(strfind(out, 'The ZELKteria is now open due to an outstanding monitorFlushEvent action')), out);
    assert(mislocked('pelmo'));
    assert(ischar(pelmo('version')));  % later methods are known
    said('close');
    assert(!mislocked('pelmo'));
    out = said('close');
    assert(!isempty(strfind(out, 'The ZELKteria was never opened!')), out);
  end
end

function firstArgumentsAreCheckedBeforeAnyRead()
  long = repmat('a', 1, 100);
  cases = {
    % arguments,            printed,                                                       not printed
    {},                     'Input argument not entered.',                                 'Unknown';
    {{}},                   'must be a char and not a cell',                               'Unknown';
    {{'show'}},             'must be a char and not a cell',                               'Unknown';
    {401},                  'We prefer not to expose the numerical index value directly.', 'Unknown';
    {NaN},                  'We prefer not to expose the numerical index value directly.', 'Unknown';
    {[]},                   'We prefer not to expose the numerical index value directly.', 'Unknown';
    {[402 402]},            '',                                                            'We prefer not';
    {1e20},                 'We prefer not to expose the numerical index value directly.', 'Unknown';
    {sparse(402)},          'We prefer not to expose the numerical index value directly.', 'Unknown';
    {402.9},                '',                                                            'We prefer not';
    {int16(402)},           '',                                                            'We prefer not';
    {true},                 '1st input argument given has Class Name: logical',            'Unknown';
    {struct('a', 1)},       '1st input argument to pelmo must be of type char/mxCHAR_CLASS', 'Unknown';
    {long},                 ['Unknown message---> ' long],                                 'never';
    {' GetPV '},            '',                                                            'Unknown';
    {'  '},                 'Unknown message---> isEmpty',                                 'never';
    {''},                   'Unknown message---> isEmpty',                                 'never';
    {'  NoSuchMethod '},    'Unknown message---> NoSuchMethod',                            'nosuchmethod';
    {['version' char(0) 'x']}, 'Unknown message---> version',                              'never';
  };
  for k = 1:size(cases, 1)
    out = said(cases{k, 1}{:});
    assert(isempty(cases{k, 2}) || !isempty(strfind(out, cases{k, 2})), sprintf('row %d printed: %s', k, out));
    assert(isempty(strfind(out, cases{k, 3})), sprintf('row %d: %s', k, out));
  end
  % a first argument that fails its checks assigns no output
  try
    x = pelmo(401);
    assert(false, 'an output was assigned');
  catch e
    assert(isempty(strfind(e.message, 'an output was assigned')), e.message);
  end
  % a method name that is too long is never cut into a known one
  out = said(['version' repmat('x', 1, 60)]);
  assert(!isempty(strfind(out, 'Unknown message---> version')), out);
end

function unknownNamesReturnTheGatewayNaN()
  out = evalc('x = pelmo(''noSuchMethod'');');
  assert(strcmp(out, sprintf('Unknown message---> noSuchMethod\n')), out);
  assert(isa(x, 'double') && isequal(size(x), [1 1]) && isnan(x));
  assert(typecast(x, 'uint64') == uint64(0x7FF4000000000000));
end

function names = shownNames()
  out = evalc('pelmo(''show'')');
  names = strsplit(strtrim(out), "\n");
end

function showListsEveryMethodAlsoAfterCloseAll()
  names = shownNames();
  assert(numel(names) == 156, sprintf('%d names', numel(names)));
  assert(isequal(names, sort(names)) && numel(unique(names)) == 156);
  assert(all(ismember({'getpv', 'getfloat', 'getsingle', 'setmany', 'monitorflushevent', 'test'}, names)));
  assert(max(cellfun(@numel, names)) == 29);
  said('close');
  assert(isequal(shownNames(), names));
end

function stateMethodsAnswerWithoutAChannel()
  assert(strcmp(pelmo('version'), 'pelmo-1.16.1 : 3 August 2022'));
  assert(strcmp(pelmo('epicsversion'), 'EPICS 7.0.6-2022-06-29'));
  v = pelmo('caversion');
  assert(ischar(v) && !isempty(v));
  for m = {'capoll', 'sendnow', 'caflush', 'CAPOLL'}
    out = said(m{1});
    assert(isempty(out), out);
  end
  pelmo('mexunlock');
  assert(!mislocked('pelmo'));
  pelmo('mexunlock');  % nothing left to release
  assert(strcmp(pelmo('version'), 'pelmo-1.16.1 : 3 August 2022'));  % still set up
  out = said('close', 1, 2);
  assert(!isempty(strfind(out, "Invalid Number of argument 3. Input:  'close', handle")), out);
  said('close');
  assert(!mislocked('pelmo'));
end

function exceptionsSwitchSurvivesCloseAll()
  assert(pelmo('haveexceptions') == false && islogical(pelmo('haveexceptions')));
  out = said('withexceptions', 1);
  assert(!isempty(strfind(out, '2nd input argument must be of Matlab type Logical')), out);
  assert(!pelmo('haveexceptions'));
  out = said('withexceptions');
  assert(!isempty(strfind(out, 'Invalid Number of argument 1. Input:  message, bool')), out);
  pelmo('setexceptions', true);
  assert(pelmo('haveexceptions'));
  said('close');
  assert(pelmo('haveexceptions'));
  pelmo('withexceptions', [true true]);
  assert(!pelmo('haveexceptions'));
  pelmo('withexceptions', false);
end

function outputsStayWithinWhatWasAskedFor()
  % asking for more outputs than a method makes is the host's concern; the plug-in never writes
  % beyond the outputs the host gave room for
  [a, b] = deal(0);
  try
    [a, b] = pelmo('version');
  catch
  end
  pelmo('version');  % nargout 0 still makes output 1
  assert(strcmp(ans, 'pelmo-1.16.1 : 3 August 2022'));
end

function unlockThenClearUnloadsCleanly()
  pelmo('version');
  assert(mislocked('pelmo'));
  pelmo('mexunlock');
  clear pelmo
  % loaded again and set up again from scratch
  assert(strcmp(pelmo('version'), 'pelmo-1.16.1 : 3 August 2022'));
  assert(mislocked('pelmo'));
  pelmo('mexunlock');
  clear pelmo
end
