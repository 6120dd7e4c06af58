function test_help()
  % `help pelmo` shows the help file written beside the plug-in, and its method list is the
  % plug-in's own method table: every name pelmo('show') prints appears in it, no other name
  % does. The writer of the file stops when the table and the usage lines disagree.
  txt = evalc('help pelmo');
  assert(isempty(strfind(txt, 'not documented')), txt);
  assert(!isempty(strfind(txt, 'PELMO  Read and write EPICS process variables')), txt);
  assert(!isempty(strfind(txt, 'pelmo(402)')), txt);

  shown = strtrim(strsplit(strtrim(evalc('pelmo(''show'')')), "\n"));
  named = helpMethodNames(txt);
  missing = setdiff(shown, named);
  extra = setdiff(named, shown);
  assert(isempty(missing), ['methods missing from the help: ' strjoin(missing, ', ')]);
  assert(isempty(extra), ['names in the help that are no methods: ' strjoin(extra, ', ')]);

  % The writer against a table with a method more and against usage lines with one too many.
  top = fileparts(fileparts(fileparts(mfilename('fullpath'))));
  table = fileread(fullfile(top, 'gateway', 'dravinaSwitchTables.cpp'));
  usage = fileread(fullfile(top, 'gateway', 'pelmoHelpMethods.txt'));
  more = strrep(table, '{999, "test"},', '{999, "test"}, {998, "nosuchmethod"},');
  assert(!strcmp(more, table));
  [rc, out] = writeHelp(top, more, usage);
  assert(rc != 0 && !isempty(strfind(out, 'has no line for method 998 (''nosuchmethod'')')), out);
  [rc, out] = writeHelp(top, table, [usage "pelmo('nosuchmethod')  does nothing\n"]);
  assert(rc != 0 && !isempty(strfind(out, 'describes ''nosuchmethod'', which the method table does not hold')), out);
  [rc, out] = writeHelp(top, table, usage);
  assert(rc == 0, out);
  disp('test_help: all passed');
end

function names = helpMethodNames(txt)
  % Every pelmo('name' call and every name of an "(also 'a', 'b')" note.
  names = regexp(txt, "pelmo\\('([a-z0-9]+)'", 'tokens');
  notes = regexp(txt, "\\(also ('[^)]*')\\)", 'tokens');
  for k = 1:numel(notes)
    names = [names, regexp(notes{k}{1}, "'([a-z0-9]+)'", 'tokens')];
  end
  names = unique(cellfun(@(c) c{1}, names, 'UniformOutput', false));
end

function [rc, out] = writeHelp(top, table, usage)
  d = tempname();
  mkdir(d);
  confirm_recursive_rmdir(false, 'local');
  cleanup = onCleanup(@() rmdir(d, 's'));
  pelmoWriteText(fullfile(d, 'table.cpp'), table);
  pelmoWriteText(fullfile(d, 'methods.txt'), usage);
  cmd = sprintf('cmake -DTABLE="%s" -DMETHODS="%s" -DTEMPLATE="%s" -DOUT="%s" -P "%s" 2>&1', ...
                fullfile(d, 'table.cpp'), fullfile(d, 'methods.txt'), ...
                fullfile(top, 'gateway', 'pelmoHelp.m.in'), fullfile(d, 'pelmo.m'), ...
                fullfile(top, 'cmake', 'pelmoHelpWrite.cmake'));
  [rc, out] = system(cmd);
  out = regexprep(out, '\s+', ' ');   % CMake wraps its messages
end
