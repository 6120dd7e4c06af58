function test_xmlLoad()
  % Loading collection and group files through the plug-in: one load of each kind per set-up,
  % later loads list what is loaded and read nothing, a file not found leaves the flag off, and
  % close-all lets the next load read again.
  xmlDir = fullfile(fileparts(mfilename('fullpath')), '..', 'xml');
  said('close');
  collectionsLoadOncePerSetUp(xmlDir);
  groupsLoadOncePerSetUp(xmlDir);
  usageErrorsReadNothing(xmlDir);
  damagedFileIsRefusedAndTheSessionGoesOn();
  said('close');
  disp('test_xmlLoad: all passed');
end

function out = said(varargin)
  a = varargin;
  out = evalc('pelmo(a{:});');
end

function collectionsLoadOncePerSetUp(xmlDir)
  out = said('loadXMLCollections', fullfile(xmlDir, 'none.xml'));
  assert(!isempty(strfind(out, 'EZELK_LOAD_COLLECTION')), out);

  out = said('loadXMLCollections', fullfile(xmlDir, 'collections.xml'));  % the flag stayed off
  assert(isempty(strfind(out, 'EZELK_LOAD_COLLECTION')), out);

  out = said('loadXMLCollections', fullfile(xmlDir, 'collectionsSecond.xml'));
  assert(!isempty(strfind(out, sprintf('Collections already loaded from XML. Collection names are:\nBPMS \n'))), out);
  assert(isempty(strfind(out, 'OTHER')), out);  % not read

  said('close');
  said('loadXMLCollections', fullfile(xmlDir, 'collectionsSecond.xml'));
  out = said('loadXMLCollections', fullfile(xmlDir, 'collections.xml'));
  assert(!isempty(strfind(out, sprintf('Collection names are:\nOTHER \n'))), out);
end

function groupsLoadOncePerSetUp(xmlDir)
  said('close');
  out = said('loadXMLGroups', 'none.xml');
  assert(!isempty(strfind(out, 'EZELK_LOAD_GROUP')), out);

  % A path longer than the 79 characters of a channel name is read whole.
  deep = fullfile(xmlDir, repmat('.', 1, 0));
  longPath = [deep, repmat('/.', 1, 40), '/groupsSecond.xml'];
  assert(numel(longPath) > 79);
  out = said('loadXMLGroups', longPath);
  assert(isempty(strfind(out, 'EZELK_LOAD_GROUP')), out);

  out = said('loadXMLGroups', fullfile(xmlDir, 'groups.xml'));
  assert(!isempty(strfind(out, 'Groups already loaded from XML. Group names are listed.')), out);
  assert(!isempty(strfind(out, sprintf('list the members of the given group. \nOTHERGROUP \n'))), out);
  assert(isempty(strfind(out, 'G1')), out);

  said('close');
  said('loadXMLGroups', fullfile(xmlDir, 'groups.xml'));
  out = said('loadXMLGroups', fullfile(xmlDir, 'groupsSecond.xml'));
  assert(!isempty(strfind(out, sprintf('\nG1 \n'))), out);
  assert(isempty(strfind(out, 'OTHERGROUP')), out);
end

function damagedFileIsRefusedAndTheSessionGoesOn()
  % 50,000 elements opened and never closed: refused with the loaders' status, not a crash.
  said('close');
  f = [tempname() '.xml'];
  fid = fopen(f, 'w');
  fprintf(fid, '<config>%s', repmat('<description>', 1, 50000));
  fclose(fid);
  out = said('loadXMLCollections', f);
  assert(!isempty(strfind(out, 'EZELK_LOAD_COLLECTION')), out);
  out = said('loadXMLGroups', f);
  assert(!isempty(strfind(out, 'EZELK_LOAD_GROUP')), out);
  delete(f);
end

function usageErrorsReadNothing(xmlDir)
  cases = {
    {'loadXMLCollections'},     'Invalid number of arguments 1. Input: ''loadXMLCollections'', fileName';
    {'loadXMLCollections', 5},  'filename does not have a string value';
    {'loadXMLGroups'},          'Invalid number of arguments 1. Input: ''loadXMLGroups'', fileName';
    {'loadXMLGroups', {'a'}},   'filename does not have a string value';
  };
  for k = 1:rows(cases)
    out = said(cases{k, 1}{:});
    assert(!isempty(strfind(out, cases{k, 2})), out);
  end
  % a path holding a NUL is refused, not read up to the NUL
  said('close');
  out = said('loadXMLGroups', [fullfile(xmlDir, 'groups.xml') char(0) '.bak']);
  assert(!isempty(strfind(out, 'holds a NUL character; nothing loaded')), out);
  out = said('loadXMLGroups', fullfile(xmlDir, 'groupsSecond.xml'));
  assert(isempty(strfind(out, 'already loaded')), out);
end
