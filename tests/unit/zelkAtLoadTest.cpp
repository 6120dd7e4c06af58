// A facade built while the program loads, as the plug-in's is. This unit is initialised before
// the library's units, so whatever the facade's constructor copies from them must already hold
// its value: a delimiter copied too early is "" and a collection's members lose their ':'.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "global.h"
#include "zelk.h"

using pelmoTest::captureStdout;

namespace {

ZELK loadTimeFacade;

std::string fixture(const char* name) { return std::string(PELMO_XML_DIR) + "/" + name; }

void clearDefinitions() {
    PVGroupV.clear();
    deviceCollectionV.clear();
}

}  // namespace

TEST(ZelkAtLoad, FacadeBuiltAtLoadJoinsAndSplitsCollectionMembersAtTheColon) {
    EXPECT_EQ(":", loadTimeFacade.deviceAttributeDeliminator);

    clearDefinitions();
    int stc = 0;
    int stg = 0;
    captureStdout([&] {
        stc = loadTimeFacade.loadCollectionsFromXML(fixture("collectionsIoc.xml").c_str());
        stg = loadTimeFacade.loadGroupsFromXML(fixture("groupsIoc.xml").c_str());
    });
    ASSERT_EQ(1, stc);
    ASSERT_EQ(1, stg);
    std::vector<std::string> members;
    EXPECT_EQ(1, loadTimeFacade.groupMemberList("PELMO_GROUP", members));
    EXPECT_EQ(std::vector<std::string>({"pelmoTest:double", "pelmoTest:long", "pelmoTest:string"}), members);
    ASSERT_EQ(1u, PVGroupV.size());
    EXPECT_STREQ("pelmoTest", PVGroupV[0].pvdata[1].device);
    EXPECT_STREQ("long", PVGroupV[0].pvdata[1].attrib);
    clearDefinitions();
}
