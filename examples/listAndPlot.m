function listAndPlot(pngFile)
  % listAndPlot(pngFile): reads a list of channels of the demo IOC into a struct array in one
  % wait, writes a waveform, reads it back at its full length and plots it to pngFile (by
  % default listAndPlot.png in the current folder) when Octave has a graphics toolkit; without
  % one it says so and skips the plot.
  if nargin < 1
    pngFile = fullfile(pwd, 'listAndPlot.png');
  end

  % One wait for the whole list; each element holds one channel's value, status, alarm and
  % local time stamp (getstructarray adds the name, handle and texts).
  names = {'pelmoTest:double', 'pelmoTest:long', 'pelmoTest:enum2', 'pelmoTest:string', 'pelmoTest:counter'};
  [p, s] = pelmo('getstructarray', names);
  printf('%d channels in one wait, status %d:\n', numel(p), s);
  for k = 1:numel(p)
    printf('  %-18s %-12s %-9s %s\n', p(k).pv, valueText(p(k).val), p(k).alarmSeverity_str, stampText(p(k).ts));
  end

  % A waveform of 1000 doubles. Puts do not wait by default; this one waits until the IOC has
  % the values, so the read after it sees them.
  w = pelmo('open', 'pelmoTest:wf1000');
  n = double(pelmo('getnelemnative', w));
  x = linspace(0, 6 * pi, n);
  y = sin(x) .* exp(-x / 8);
  pelmo('setputwait', w);
  s = pelmo('set', w, y);
  [back, s2] = pelmo('get', w);
  printf('waveform pelmoTest:wf1000: wrote %d values (status %d), read back %d (status %d), largest difference %g\n', ...
         n, s, numel(back), s2, max(abs(back - y)));

  if isempty(available_graphics_toolkits())
    printf('no graphics toolkit in this Octave: plot skipped, %s not written\n', pngFile);
  else
    warning('off', 'Octave:gnuplot-graphics', 'local');   % gnuplot is all octave-cli may have
    try
      f = figure('visible', 'off');
      plot(x, back);
      xlabel('x');
      ylabel('pelmoTest:wf1000');
      title('read back through pelmo');
      print(f, '-dpng', pngFile);
      close(f);
      printf('plot written to %s\n', pngFile);
    catch err
      printf('the graphics toolkit could not plot (%s): plot skipped\n', err.message);
    end
  end
  pelmo('close');
end

function t = valueText(v)
  if ischar(v)
    t = v;
  else
    t = num2str(v);
  end
end

function t = stampText(ts)
  % ts: [year month day hour minute second nanoseconds], local time
  t = sprintf('%04d-%02d-%02d %02d:%02d:%02d.%03d', ts(1:6), idivide(ts(7), uint32(1000000)));
end
