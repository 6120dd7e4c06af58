function t = timer(varargin)
  % A stand-in for MATLAB's timer, so that MATLAB examples run in Octave, which has none: it
  % keeps the properties given as name-value pairs; start(t) runs the callback.
  t = struct(varargin{:});
end
