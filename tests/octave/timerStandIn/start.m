function start(t)
  % Runs the stand-in timer's TimerFcn five times, Period apart, with the two arguments MATLAB
  % passes (the timer and an event struct), from this function's workspace as a timer would.
  for k = 1:5
    pause(t.Period);
    t.TimerFcn(t, struct('Type', 'TimerFcn', 'Data', struct()));
  end
end
