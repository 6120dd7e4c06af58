function test_examples()
  % The Octave examples that make demo runs: the first session, and the list of channels read
  % into a struct array with its waveform written, read back whole and plotted to a PNG when a
  % graphics toolkit is present (said and skipped when none is). The session leaves
  % pelmoTest:double at 7.25.
  top = fileparts(fileparts(fileparts(mfilename('fullpath'))));
  addpath(fullfile(top, 'examples'));

  out = evalc('demo()');
  assert(!isempty(strfind(out, 'setandget 7.25 : read back 7.25 (status 1)')), out);
  assert(!isempty(regexp(out, 'monitor +: pelmoTest:counter is now \d+', 'once')), out);
  assert(!isempty(strfind(out, 'closed everything')), out);

  png = [tempname() '.png'];
  out = evalc('listAndPlot(png)');
  assert(!isempty(strfind(out, '5 channels in one wait, status 1:')), out);
  for name = {'pelmoTest:double +7.25 ', 'pelmoTest:enum2 +On ', 'pelmoTest:string +hello pelmo '}
    assert(!isempty(regexp(out, name{1}, 'once')), out);
  end
  assert(!isempty(strfind(out, 'wrote 1000 values (status 1), read back 1000 (status 1), largest difference 0')), out);
  if isempty(available_graphics_toolkits())
    assert(!isempty(strfind(out, 'no graphics toolkit in this Octave: plot skipped')) && !exist(png, 'file'), out);
  else
    f = fopen(png, 'r');
    assert(f >= 0, out);
    magic = fread(f, 8, 'uint8')';
    fclose(f);
    delete(png);
    assert(isequal(magic, [137 80 78 71 13 10 26 10]), 'not a PNG');
  end
  disp('test_examples: all passed');
end
