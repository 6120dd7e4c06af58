function pelmoIoc(verb)
  % pelmoIoc(verb): kill, start, restart, pause or resume the test IOC that run-with-ioc started.
  ctl = getenv('PELMO_IOC_CTL');
  state = getenv('PELMO_IOC_STATE');
  if isempty(ctl) || isempty(state)
    error('pelmoIoc: not running under tests/ioc/run-with-ioc');
  end
  [rc, out] = system(sprintf('"%s" %s "%s"', ctl, verb, state));
  if rc ~= 0
    error('pelmoIoc: %s failed: %s', verb, out);
  end
end
