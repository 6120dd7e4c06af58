function test_openClose()
  % Open and close methods against the test IOC: the same handle for a name opened twice, a cell
  % with a non-char element opens nothing, the open timeout's refusals, queued opens sent by one
  % wait, closing a name that is not open, close-all keeping the exceptions switch and unlocking.
  d = 'pelmoTest:double';
  h = pelmo('open', d);
  assert(isa(h, 'uint32') && h > 0);
  assert(pelmo('open', ['  ' d ' ']) == h);
  assert(pelmo('isconnected', h));

  [hs, before] = deal([], pelmo('gethandles'));
  out = evalc('hs = pelmo(''openarray'', {''pelmoTest:long'', 1});');
  assert(!isempty(strfind(out, 'ERROR READING INPUT, ELEMENT 1 of 2 IS NOT A mxCHAR')), out);
  assert(isequal(hs, uint32(0)));
  assert(isequal(pelmo('gethandles'), before));  % not even the first name was opened
  out = evalc('pelmo(''openarray'', {})');
  assert(!isempty(strfind(out, 'ERROR: MISSING INPUT')));
  hs = pelmo('open', {'pelmoTest:long', d, 'pelmoTest:string'});
  assert(isa(hs, 'uint32') && isequal(size(hs), [1 3]) && hs(2) == h);

  % the open timeout: 0 becomes 0.001 s, above 20 s 20 s, negative and non-numbers are refused,
  % no value restores
  assert(pelmo('getopenwaittime') == 0.4);
  evalc('pelmo(''setopentimeout'', 0)');
  assert(pelmo('getopenwaittime') == 0.001);
  pelmo('setopentimeout', 0.3);
  for bad = {-1, NaN, Inf, 'x', true}
    out = evalc('pelmo(''setopentimeout'', bad{1})');
    assert(pelmo('getopenwaittime') == 0.3, 'refused value changed the timeout');
  end
  out = evalc('pelmo(''setopentimeout'', NaN)');
  assert(!isempty(strfind(out, 'Timeout does not have a numeric value')));
  pelmo('setopentimeout', 1e9);  % bounded as get and put timeouts are
  assert(pelmo('getopenwaittime') == 20);
  assert(pelmo('setopentimeout') == 0.4);
  assert(pelmo('getopenwaittime') == 0.4);
  out = evalc('pelmo(''opennowandwait'', NaN)');
  assert(!isempty(strfind(out, 'Timeout does not have a numeric value')));

  % queued opens: neither open waits; one wait sends both, and opening is automatic again after
  pelmo('opennowait');
  tic;
  a = pelmo('open', 'pelmoTest:enum2');
  b = pelmo('open', 'pelmoTest:enum16');
  assert(toc < 0.3);
  pelmo('opennow');
  assert(pelmo('isconnected', a) && pelmo('isconnected', b));
  c = pelmo('open', 'pelmoTest:char');
  assert(pelmo('isconnected', c));  % waited by itself

  % close of a name that is not open opens it and closes it; nothing is left
  n = numel(pelmo('gethandles'));
  pelmo('close', 'pelmoTest:float');
  assert(numel(pelmo('gethandles')) == n);
  pelmo('close', c);
  assert(numel(pelmo('gethandles')) == n - 1);
  pelmo('close', {'pelmoTest:enum2', 'pelmoTest:enum16'});
  assert(numel(pelmo('gethandles')) == n - 3);
  out = evalc('pelmo(''closearray'', zeros(1, 0, ''uint32''))');
  assert(!isempty(strfind(out, 'CLOSE_ARRAY: Ignoring NULL value in input')));

  out = evalc('pelmo(''opengroup'', 5)');
  assert(!isempty(strfind(out, 'groupName does not have a string value')));

  % close-all: channels gone, gateway set up again on the next call, exceptions kept, unlocked
  pelmo('withexceptions', true);
  pelmo('close');
  assert(!mislocked('pelmo'));
  assert(pelmo('haveexceptions'));
  assert(mislocked('pelmo'));
  assert(isempty(pelmo('gethandles')));
  assert(pelmo('open', d) == 1);  % numbering starts again
  pelmo('withexceptions', false);
  pelmo('close');
  disp('test_openClose: all passed');
end
