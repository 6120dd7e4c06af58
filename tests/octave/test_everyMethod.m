function test_everyMethod()
  % Every method of the table, called with no further argument, once without and once with an
  % output requested: each answers (a value, a message or an Octave error), none ends the session.
  out = evalc('pelmo(''show'')');
  names = strsplit(strtrim(out), "\n");
  assert(numel(names) == 156);
  answered = 0;
  for k = 1:numel(names)
    m = names{k};
    try
      evalc('pelmo(m);');
    catch e
      assert(!isempty(e.identifier) || !isempty(e.message), m);
    end
    try
      evalc('x = pelmo(m);');
    catch e
      assert(!isempty(e.message), m);
    end
    answered = answered + 1;
  end
  assert(answered == 156);
  % the session is intact and the plug-in still serves
  assert(strcmp(pelmo('version'), 'pelmo-1.16.1 : 3 August 2022'));
  pelmo('mexunlock');
  clear pelmo
  disp('test_everyMethod: all passed');
end
