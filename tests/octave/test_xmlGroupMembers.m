function test_xmlGroupMembers()
  % A group file's collection references name their members device, delimiter, attribute, and
  % the group reads: the plug-in's facade takes the ':' delimiter although it is built while the
  % plug-in loads, before the library's own units.
  xmlDir = fullfile(fileparts(mfilename('fullpath')), '..', 'xml');
  collections = fullfile(xmlDir, 'collectionsIoc.xml');
  groups = fullfile(xmlDir, 'groupsIoc.xml');
  evalc('pelmo(''close''); pelmo(''loadXMLCollections'', collections); pelmo(''loadXMLGroups'', groups);');
  members = {'pelmoTest:double', 'pelmoTest:long', 'pelmoTest:string'};
  got = pelmo('listgroupmembers', 'PELMO_GROUP');
  assert(isequal(got, members), strjoin(got, ' '));

  [g, s] = pelmo('getstructgroup', 'PELMO_GROUP');
  assert(s == 1 && isequal({g.pv}, members) && isequal([g.status], [1 1 1]), sprintf('status %d', s));
  assert(g(2).val == pelmo('get', 'pelmoTest:long'));
  pelmo('close');
  disp('test_xmlGroupMembers: all passed');
end
