function test_readme()
  % The README's usage section as a user runs it: every call of its table and every matlab block,
  % in order, inside a function (MATLAB's timer block through a stand-in timer), then its monitor
  % example flushed by an input hook at a real Octave prompt, and the README's shell commands
  % that start a test IOC. The defaults it states are held here too: puts do not wait,
  % 'setputwait' makes the open channels' puts wait and channels opened later do not, waveforms
  % come back whole. So are its lists of the methods that open no name and of those that raise
  % errors, what a usage error does, the version texts, Octave's exit line and make demo's last
  % line.
  here = fileparts(mfilename('fullpath'));
  top = fileparts(fileparts(here));
  readme = fileread(fullfile(top, 'README.md'));
  mexDir = fileparts(which('pelmo'));
  addpath(fullfile(here, 'timerStandIn'));

  snippets = usageSnippets(readme);
  assert(numel(snippets) >= 15, sprintf('only %d snippets found', numel(snippets)));
  out = runSnippets(snippets);
  % The monitor example's action printed the counter, and no action failed.
  assert(!isempty(regexp(out, '^\s*\d+\s*$', 'lineanchors', 'once')), out);
  assert(isempty(regexp(out, '^monAction failed', 'lineanchors', 'once')), out);
  % Nor did a call miss its channel (the methods that open nothing say so).
  assert(isempty(strfind(out, 'has not yet been opened')) && isempty(strfind(out, 'does not exist')), out);
  pelmo('close');

  putsAndWaveforms();
  namesThatOpenNothing(readme);
  usageErrorsAndExceptions(readme);
  versionTexts(readme);
  octaveExitLine(readme);
  hookAtThePrompt(readme, mexDir);
  shellCommands(readme, top, mexDir);
  demoNextStep(readme, top);
  disp('test_readme: all passed');
end

function snippets = usageSnippets(readme)
  % The usage section's table calls (first column) and matlab blocks, in the order they appear.
  a = strfind(readme, '## Using pelmo from MATLAB or Octave');
  b = strfind(readme(a + 1:end), sprintf('\n## '));
  lines = strsplit(readme(a:a + b(1)), "\n");
  snippets = {};
  block = {};
  inBlock = false;
  for k = 1:numel(lines)
    l = lines{k};
    if inBlock
      if strncmp(l, '```', 3)
        snippets{end + 1} = strjoin(block, "\n");
        inBlock = false;
      else
        block{end + 1} = l;
      end
    elseif strcmp(l, '```matlab')
      inBlock = true;
      block = {};
    elseif strncmp(l, '| `', 3)
      call = regexp(l, '^\| `([^`]+)`', 'tokens', 'once');
      snippets{end + 1} = call{1};
    end
  end
end

function out = runSnippets(snippets)
  % Each in this function's workspace, as a user's script or function would run them.
  out = '';
  for k = 1:numel(snippets)
    try
      out = [out evalc(snippets{k})];
    catch err
      error('README snippet %d failed: %s\n%s', k, err.message, snippets{k});
    end
  end
end

function putsAndWaveforms()
  % pelmoTest:slow completes a put only when pelmoTest:slowDone has been written, 1.5 s later.
  % A second channel keeps the circuit to the IOC up across the close and reopen below: closing a
  % circuit's last channel tears it down, and a channel made meanwhile can see that disconnect.
  keep = pelmo('open', 'pelmoTest:double');
  h = pelmo('open', 'pelmoTest:slow');
  pelmo('setputwait');
  assert(pelmo('set', h, 5) == 1);
  assert(caget('pelmoTest:slowDone') == 5, 'setputwait: the put had not completed');
  pelmo('close', h);
  h = pelmo('open', 'pelmoTest:slow');   % opened after setputwait: its puts do not wait
  assert(pelmo('set', h, 6) == 1);
  assert(caget('pelmoTest:slowDone') == 5, 'a channel opened after setputwait waited for its put');
  t0 = tic;
  while caget('pelmoTest:slowDone') != 6
    assert(toc(t0) < 10, 'the put never completed');
    pause(0.1);
  end
  w = pelmo('open', 'pelmoTest:wfDouble');
  assert(numel(pelmo('get', w)) == pelmo('getnelemnative', w) && pelmo('getnelemnative', w) > 1);
  assert(isequal(pelmo('gettimeout', w), [5 5]));
  assert(isequal(pelmo('gettimeout', pelmo('open', 'pelmoTest:double')), [0.4 0.4]));
  pelmo('close');
end

function names = namesBetween(readme, from, to)
  % The backquoted method names of the README's text from `from` to `to`.
  a = strfind(readme, from);
  assert(numel(a) == 1, ['README text not found: ' from]);
  b = strfind(readme(a:end), to);
  assert(!isempty(b), ['README text not found: ' to]);
  names = regexp(readme(a:a + b(1)), '`([a-z0-9]+)`', 'tokens');
  names = cellfun(@(c) c{1}, names, 'UniformOutput', false);
end

function namesThatOpenNothing(readme)
  % Each method the README says opens nothing, given the name of a live channel not open, leaves
  % it unopened; the further arguments each one needs are here.
  names = namesBetween(readme, 'These methods only look a', '(and, for groups');
  assert(numel(names) >= 20, strjoin(names, ', '));
  extra = struct('settimeout', {{1}}, 'settimeoutput', {{1}}, 'settimeoutget', {{1}}, ...
                 'setselfgoverningtimeout', {{true}}, 'setnelem', {{1}}, 'setnelemcache', {{1}}, ...
                 'setoffset', {{0}});
  pelmo('close');
  for k = 1:numel(names)
    args = {};
    if isfield(extra, names{k})
      args = extra.(names{k});
    end
    evalc('pelmo(names{k}, ''pelmoTest:long'', args{:});');
    assert(isempty(pelmo('gethandles')), [names{k} ' opened the name']);
  end
  % and a method that opens names does
  evalc('pelmo(''getctrl'', ''pelmoTest:long'');');
  assert(numel(pelmo('gethandles')) == 1);
  pelmo('close');
end

function usageErrorsAndExceptions(readme)
  % A usage error assigns no output, with exceptions on or off: Octave's own error, as the
  % README quotes it. With exceptions on, the methods the README names raise for a channel that
  % never connects; the calls it names as answering with statuses do not.
  undefined = regexp(readme, 'in Octave "([^"]+)"', 'tokens', 'once');
  assert(!isempty(undefined));
  h = pelmo('open', 'pelmoTest:double');
  calls = {@() pelmo('set', h), @() pelmo('get', []), @() pelmo(), @() pelmo('get', struct('a', 1))};
  for on = [false true]
    pelmo('withexceptions', on);
    for k = 1:numel(calls)
      f = calls{k};
      try
        evalc('v = f();');
        error('usage call %d assigned an output', k);
      catch err
        assert(!isempty(strfind(err.message, undefined{1})), err.message);
      end
    end
  end

  raising = namesBetween(readme, 'these methods raise a', 'Every other method');
  assert(numel(raising) >= 20, strjoin(raising, ', '));
  dead = 'pelmoTest:noSuchChannel';
  evalc('pelmo(''open'', dead);');
  for k = 1:numel(raising)
    args = {};
    if any(strcmp(raising{k}, {'set', 'setandget'}))
      args = {1};
    end
    raised = false;
    try
      evalc('pelmo(raising{k}, dead, args{:});');
    catch err
      raised = true;
      assert(strncmp(err.message, ['pelmo: PV=' dead], 10 + numel(dead)), [raising{k} ': ' err.message]);
    end
    assert(raised, [raising{k} ' raised no error']);
  end
  closed = pelmo('open', 'pelmoTest:long');
  pelmo('close', closed);
  quiet = {@() pelmo('getctrl', dead), @() pelmo('getchannelinfo', dead), ...
           @() pelmo('getscalararray', {dead, 'pelmoTest:double'}), @() pelmo('gett', h)};
  for k = 1:numel(quiet)
    f = quiet{k};
    evalc('f();');
  end
  [out, v, s] = evalc('pelmo(''get'', closed)');
  assert(s == 1017 && isnan(v) && !isempty(strfind(out, 'Handle does not exist!')), out);
  pelmo('withexceptions', false);
  pelmo('close');
end

function versionTexts(readme)
  % The fixed text the README and the help give is the one 'epicsversion' returns, and the
  % protocol version the README gives is the one 'caversion' returns.
  fixed = regexp(readme, "`pelmo\\('epicsversion'\\)` the fixed text\\s+\"([^\"]+)\"", 'tokens', 'once');
  assert(!isempty(fixed), 'README: the fixed version text not found');
  assert(strcmp(pelmo('epicsversion'), fixed{1}), pelmo('epicsversion'));
  assert(!isempty(strfind(evalc('help pelmo'), ["the fixed text '" fixed{1} "'"])));
  ca = regexp(readme, "library,\\s+\"([0-9.]+)\"", 'tokens', 'once');
  assert(!isempty(ca) && strcmp(pelmo('caversion'), ca{1}), pelmo('caversion'));
end

function octaveExitLine(readme)
  % The exit line the README explains: where Octave's history folder does not exist yet, and not
  % with --no-history; the exit status is 0 either way.
  line = regexp(readme, "Debian's Octave 7.3 ends a session with \"([^\"]+)\"", 'tokens', 'once');
  assert(!isempty(line));
  line = regexprep(line{1}, '\s+', ' ');
  home = tempname();
  mkdir(home);
  confirm_recursive_rmdir(false, 'local');
  cleanup = onCleanup(@() rmdir(home, 's'));
  [rc, out] = system(sprintf('HOME="%s" octave-cli --norc --quiet --eval 1 2>&1', home));
  assert(rc == 0 && !isempty(strfind(out, line)), out);
  [rc, out] = system(sprintf('HOME="%s" octave-cli --norc --quiet --no-history --eval 1 2>&1', home));
  assert(rc == 0 && isempty(strfind(out, 'execution_exception')), out);
end

function demoNextStep(readme, top)
  % The command make demo ends with is one the README gives (and shellCommands runs).
  demo = fileread(fullfile(top, 'scripts', 'demo'));
  next = regexp(demo, 'echo "  (tests/ioc/run-with-ioc [^"]+)"', 'tokens', 'once');
  assert(!isempty(next), 'scripts/demo: no next step');
  cmd = strrep(next{1}, '$build', 'build');
  assert(!isempty(strfind(readme, [cmd "\n"])), cmd);
end

function v = caget(name)
  [rc, text] = system(['caget -t ' name]);
  assert(rc == 0, text);
  v = str2double(text);
end

function hookAtThePrompt(readme, mexDir)
  % An interactive Octave on a terminal of its own (input hooks run only while a prompt waits):
  % the README's monitor example and input hook, a few seconds at the prompt, the hook removed.
  monitor = regexp(readme, "(c = pelmo\\('open', 'pelmoTest:counter'\\);[^\n]*\n[^\n]*)\n", 'tokens', 'once');
  hook = regexp(readme, "(id = add_input_event_hook[^\n]*)\n", 'tokens', 'once');
  remove = regexp(readme, "(remove_input_event_hook\\(id\\);[^\n]*)\n", 'tokens', 'once');
  assert(!isempty(monitor) && !isempty(hook) && !isempty(remove), 'README monitor example not found');
  [rc, ~] = system('command -v script');
  assert(rc == 0, 'the terminal runner script (util-linux) is missing');
  d = tempname();
  mkdir(d);
  confirm_recursive_rmdir(false, 'local');
  cleanup = onCleanup(@() rmdir(d, 's'));
  pelmoWriteText(fullfile(d, 'first.m'), sprintf('%s\n%s\n', monitor{1}, hook{1}));
  pelmoWriteText(fullfile(d, 'last.m'), sprintf('%s\nexit\n', remove{1}));
  cmd = sprintf(['(cat "%s"; sleep 4; cat "%s") | script -qfec ' ...
                 '"octave-cli --norc --quiet --no-history -i --path ''%s''" /dev/null 2>&1'], ...
                fullfile(d, 'first.m'), fullfile(d, 'last.m'), mexDir);
  [rc, out] = system(cmd);
  out = regexprep(strrep(out, "\r", ''), '\x1b\[[0-9;?]*[A-Za-z]', '');
  printed = regexp(out, '(^|> )\s*\d+\s*$', 'lineanchors', 'match');
  assert(numel(printed) >= 1, sprintf('the hook ran no action (rc %d):\n%s', rc, out));
  assert(isempty(regexp(out, 'monAction failed: ', 'once')), out);
end

function shellCommands(readme, top, mexDir)
  % Every README line that runs a command against a test IOC, from the top folder, with this
  % build's folder for build/; Octave gets one command on its input.
  build = fileparts(mexDir);
  cmds = regexp(readme, '(?<=\n)(PELMO_IOC_DB=\S+ )?tests/ioc/run-with-ioc [^\n]*', 'match');
  assert(numel(cmds) >= 4, 'README run-with-ioc commands not found');
  for k = 1:numel(cmds)
    c = regexprep(cmds{k}, '(^|\s)build/', ['$1' build '/']);
    input = '/dev/null';
    if !isempty(strfind(c, 'octave-cli'))
      input = [tempname() '.m'];
      pelmoWriteText(input, "disp(pelmo('get', 'pelmoTest:double'))\n");
    end
    [rc, out] = system(sprintf('cd "%s" && %s < "%s" 2>&1', top, c, input));
    assert(rc == 0, sprintf('%s\n%s', c, out));
    if !strcmp(input, '/dev/null')
      delete(input);
      assert(!isempty(strfind(out, '3.2500')), out);
    end
  end
end
