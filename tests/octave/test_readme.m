function test_readme()
  % The README's usage section as a user runs it: every call of its table and every matlab block,
  % in order, inside a function (MATLAB's timer block through a stand-in timer), then its monitor
  % example flushed by an input hook at a real Octave prompt, and the README's shell commands
  % that start a test IOC. The defaults it states are held here too: puts do not wait,
  % 'setputwait' makes the open channels' puts wait and channels opened later do not, waveforms
  % come back whole.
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
  hookAtThePrompt(readme, mexDir);
  shellCommands(readme, top, mexDir);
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
  cmds = regexp(readme, '(?<=\n)tests/ioc/run-with-ioc [^\n]*', 'match');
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
