// Group definitions, pseudo groups and device collections, offline: the lists are plain globals
// used on the caller's thread; only the pseudo groups read channel records (hand-built here).
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;

namespace {

// Empties five lists that are plain globals and so outlast a test's Connect object. A group left
// in PVGroupV would make the next test's groupDefine of the same name answer EZELK_GROUP_PREV_DEF.
void clearDefinitions() {
    PVGroupV.clear();
    PVGroupPseudo.clear();
    groupPseudoMap.clear();
    deviceCollectionV.clear();
    globalChannelList.clear();
}

// Clears the definition lists on both sides of a test, so a test starts empty whatever ran before
// it and leaves nothing for other fixtures in the same program.
class GroupDefinitions : public pelmoTest::RegistryTest {
protected:
    void SetUp() override {
        // GoogleTest calls just the overriding SetUp, so the base one has to be called by hand or
        // the registry set-up would be skipped. TearDown mirrors the order: lists first, then the
        // base.
        pelmoTest::RegistryTest::SetUp();
        clearDefinitions();
    }
    void TearDown() override {
        clearDefinitions();
        pelmoTest::RegistryTest::TearDown();
    }

    /// The definition of that exact name (it must exist).
    static const PVGroup& def(const std::string& name) {
        // The reference handed back points into PVGroupV. It must not be used once the list is
        // cleared, and a test that needs the group longer takes a copy, as the close-all test
        // does.
        for (const PVGroup& g : PVGroupV) {
            // With a std::string on the left this compares the text, not two pointers.
            if (name == g.name) {
                return g;
            }
        }
        // Throwing makes GoogleTest fail the test with the missing name, where a dummy group would
        // let later checks run on wrong data.
        throw std::runtime_error("no definition " + name);
    }
    // Reads the first npv entries of pvdata in order; a group without members gives an empty
    // vector and pvdata is not touched.
    static std::vector<std::string> members(const std::string& name) {
        std::vector<std::string> v;
        const PVGroup& g = def(name);
        for (unsigned int i = 0; i < g.npv; ++i) {
            v.push_back(g.pvdata[i].pv);
        }
        return v;
    }
    // captureStdout hands back the printed text, so the status has to leave the lambda through st.
    // The text is dropped here; tests that check it call groupDefine themselves.
    int defineQuiet(const char* name, std::vector<std::string> pvs) {
        int st = 0;
        captureStdout([&] { st = zc.groupDefine(name, pvs); });
        return st;
    }

    // GoogleTest builds a new fixture object for each test, so this is a newly constructed
    // Connect. The definitions are not held in it, hence the clearing above.
    Connect zc;
};

typedef std::vector<std::string> Names;

// --- the name split -----------------------------------------------------------------------------

TEST(ChannelDeviceAttributeSplit, SplitsAtTheFirstDelimiterCharacterAndCutsTheAttributeAtADot) {
    // The delimiter is a set of characters: with ":;" the name "A;B:C" splits at the semicolon
    // because it comes first in the name, leaving "B:C" as the attribute. The cut at a dot applies
    // to the attribute alone, so "DEV.A:B" keeps its dot in the device. An empty set matches
    // nothing and gives the same status as a missing delimiter.
    const struct {
        const char *name, *delim, *device, *attribute;
        int status;
    } rows[] = {
        {"DEV1:ATTR.VAL", ":", "DEV1", "ATTR", 1}, {"DEV.A:B", ":", "DEV.A", "B", 1},
        {"NODELIM", ":", "", "", EZELK_DEVICE_ATTRIB_NOT_FOUND}, {"A;B:C", ":;", "A", "B:C", 1},
        {"", ":", "", "", EZELK_DEVICE_ATTRIB_NOT_FOUND},       {"A:B", "", "", "", EZELK_DEVICE_ATTRIB_NOT_FOUND},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + r.delim);
        ChannelDeviceAttribute d;
        EXPECT_EQ(r.status, d.init(r.name, r.delim));
        EXPECT_EQ(r.device, d.device);
        EXPECT_EQ(r.attribute, d.attribute);
        // The whole name is kept in pv even in the rows where the split fails and both parts stay
        // empty.
        EXPECT_EQ(r.name, d.pv);
    }
}

// --- definitions ----------------------------------------------------------------------------------

TEST_F(GroupDefinitions, DefinitionTrimsNamesAndRefusesATakenNameShowingItAsGiven) {
    EXPECT_EQ(1, defineQuiet("  G1  ", {" A:X ", "B"}));
    EXPECT_EQ(Names({"A:X", "B"}), members("G1"));
    int st = 0;
    const std::string out = captureStdout([&] { st = zc.groupDefine("G1", Names{"C"}); });
    EXPECT_EQ(EZELK_GROUP_PREV_DEF, st);
    EXPECT_EQ("GROUP G1 ALREADY EXISTS \n", out);
    // The refused definition left the list as it was; the member "C" was not merged into the
    // existing G1.
    EXPECT_EQ(1u, PVGroupV.size());
    // The lookup cuts blanks from its argument as the definition did, but it respects case.
    EXPECT_TRUE(zc.isGroup(" G1"));
    EXPECT_FALSE(zc.isGroup("g1"));

    const PVGroup& g = def("G1");
    // Defining a group opens nothing, so the handle is still 0 while the status already reads 1.
    EXPECT_EQ(1, g.statusGroup);
    EXPECT_EQ(0u, g.groupHandle);
    // Member positions count from 0 and map to the trimmed names. The extra parentheses keep the
    // preprocessor from splitting the macro argument at the commas inside the braces.
    EXPECT_EQ((mapLongString{{0, "A:X"}, {1, "B"}}), g.memberMap.mapNameIndex);
    EXPECT_STREQ("A", g.pvdata[0].device);
    EXPECT_STREQ("X", g.pvdata[0].attrib);
    EXPECT_STREQ("", g.pvdata[1].device);  // no delimiter: both parts empty
    EXPECT_STREQ("", g.pvdata[1].attrib);
}

TEST_F(GroupDefinitions, EmptyCellWarnsAndBlankCellDoesNotBothBecomeIsEmpty) {
    // The empty cell is cells[1] and the warning calls it element 1 of 3, so the message counts
    // from 0. The blank cell at index 2 gets the same replacement name without a warning.
    pv_string_t cells[3] = {"X:Y.VAL", "", "   "};
    std::string out = captureStdout([&] { EXPECT_EQ(1, zc.groupDefine("G", cells, 3)); });
    EXPECT_EQ(" WARNING:: PV HAS NO NAME!! Element 1 of 3\n", out);
    EXPECT_EQ(Names({"X:Y.VAL", "isEmpty", "isEmpty"}), members("G"));
    // The member keeps the full "X:Y.VAL" while its attribute part stops at the dot.
    EXPECT_STREQ("X", def("G").pvdata[0].device);
    EXPECT_STREQ("Y", def("G").pvdata[0].attrib);

    // An empty group name is replaced by the same word as an empty member, so this group has to be
    // looked up as "isEmpty".
    out = captureStdout([&] { EXPECT_EQ(1, zc.groupDefine("", Names{})); });  // no members is fine
    EXPECT_EQ("", out);
    EXPECT_EQ(0u, def("isEmpty").npv);
}

TEST_F(GroupDefinitions, DevicesCrossedWithAttributesAreAttributeMajorInEveryForm) {
    pv_string_t devCells[2] = {"D1", "D2"};
    pv_string_t attrCells[2] = {"A", "B"};
    // The attribute is the outer loop, so a member's index is attribute index * number of devices
    // + device index. With two devices, "D2:B" lands at 1 * 2 + 1 = 3, the entry checked in the
    // loop below.
    const Names expect = {"D1:A", "D2:A", "D1:B", "D2:B"};
    EXPECT_EQ(1, zc.groupDefine("cells", devCells, 2, attrCells, 2));
    EXPECT_EQ(1, zc.groupDefine("strings", Names{"D1", "D2"}, Names{"A", "B"}));
    EXPECT_EQ(1, zc.groupDefine("cstrings", std::vector<const char*>{"D1", "D2"}, std::vector<const char*>{"A", "B"}));
    for (const char* n : {"cells", "strings", "cstrings"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(expect, members(n));
        EXPECT_STREQ("D2", def(n).pvdata[3].device);
        EXPECT_STREQ("B", def(n).pvdata[3].attrib);
    }
    // The delimiter is put between device and attribute when the names are composed, so changing
    // it here affects the next definition: "D1" and "A" become "D1-A".
    zc.deviceAttributeDeliminator = "-";
    EXPECT_EQ(1, zc.groupDefine("dash", Names{"D1"}, Names{"A"}));
    EXPECT_EQ(Names({"D1-A"}), members("dash"));
}

TEST_F(GroupDefinitions, OverLongMemberNamesRefuseTheWholeDefinitionInsteadOfBeingCut) {
    // The two lengths stand on either side of the limit: 59 characters fit, 60 do not.
    const std::string n59(59, 'a');
    const std::string n60(60, 'b');
    pv_string_t full[2];
    // The cell is filled to its last byte, so the code under test has to stop at the cell size; a
    // plain strlen would run on into full[1].
    std::memset(full[0], 'c', PVNAME_SIZE);  // no terminator within the cell
    std::strcpy(full[1], "OK");
    // The rows reach the length check through different overloads, hence the std::function. The
    // lambdas capture by reference, so n60 and full must live until the loop ends. In the composed
    // row neither part is too long, but 50 characters, the delimiter and the 9 of "ATTRIBUTE" make
    // 60.
    const struct {
        const char* what;
        std::function<int()> define;
        const char* named;
    } rows[] = {
        {"vector", [&] { return zc.groupDefine("G", Names{"OK", n60}); }, "MEMBER [1] bbbb"},
        {"cstrings", [&] { return zc.groupDefine("G", std::vector<const char*>{n60.c_str()}); }, "MEMBER [0] bbbb"},
        {"unterminated cell", [&] { return zc.groupDefine("G", full, 2); }, "MEMBER [0] cccc"},
        {"composed", [&] { return zc.groupDefine("G", Names{std::string(50, 'd')}, Names{"ATTRIBUTE"}); }, "dddd:ATTRIBUTE"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        int st = 0;
        const std::string out = captureStdout([&] { st = r.define(); });
        EXPECT_EQ(ECA_BADSTR, st);
        EXPECT_NE(std::string::npos, out.find("GROUP G NOT DEFINED: ")) << out;
        EXPECT_NE(std::string::npos, out.find(r.named)) << out;
        // The valid member "OK" beside an overlong one is not kept either. This also leaves the
        // name "G" free, without which the next row would fail as already defined.
        EXPECT_TRUE(PVGroupV.empty());
    }
    // 59 characters after trimming fit; blanks around them do not count.
    EXPECT_EQ(1, defineQuiet("G", {"  " + n59 + "  "}));
    EXPECT_EQ(Names({n59}), members("G"));
    // Group names keep their cut to 59.
    EXPECT_EQ(1, defineQuiet(std::string(70, 'g').c_str(), {"X"}));
    // A name of 70 is cut to 59 and the group is still made, unlike an overlong member. Looking it
    // up with 59 characters shows what was stored.
    EXPECT_TRUE(zc.isGroup(std::string(59, 'g').c_str()));
}

TEST_F(GroupDefinitions, CollectionFormsExpandTheCollectionsDevicesOrReturnItsFetchStatus) {
    ASSERT_EQ(1, zc.collectionDefine("C", Names{"D1", "D2"}));
    // An empty collection can be defined with status 1; it fails later, when a group wants to
    // expand its devices.
    ASSERT_EQ(1, zc.collectionDefine("EMPTY", Names{}));
    pv_string_t attrCells[1] = {"X"};
    EXPECT_EQ(1, zc.groupDefine("G1", "C", Names{"X"}));
    EXPECT_EQ(1, zc.groupDefine("G2", "C", std::vector<const char*>{"X"}));
    EXPECT_EQ(1, zc.groupDefine("G3", "C", attrCells, 1));
    for (const char* n : {"G1", "G2", "G3"}) {
        EXPECT_EQ(Names({"D1:X", "D2:X"}), members(n)) << n;
    }
    // An unknown and an empty collection answer with different codes, and neither attempt leaves a
    // "G4" behind.
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.groupDefine("G4", "NOPE", Names{"X"}));
    EXPECT_EQ(EZELK_EMPTY_COLLECTION, zc.groupDefine("G4", "EMPTY", attrCells, 1));
    EXPECT_FALSE(zc.isGroup("G4"));
}

// --- combining ------------------------------------------------------------------------------------

TEST_F(GroupDefinitions, CombineConcatenatesInInputOrderAndChecksAfterAllMessages) {
    defineQuiet("A", {"A1", "A2"});
    defineQuiet("B", {"B1", "B2", "B3"});
    // This overload takes non-const char pointers, which string literals do not convert to, so the
    // names need writable arrays. The blanks around "A" show that input names are trimmed for the
    // lookup.
    char a[] = " A ", b[] = "B", x[] = "X", y[] = "Y";
    std::string out = captureStdout([&] { EXPECT_EQ(1, zc.groupCombine("C", std::vector<char*>{a, b})); });
    EXPECT_EQ("", out);
    EXPECT_EQ(Names({"A1", "A2", "B1", "B2", "B3"}), members("C"));
    // Positions are numbered anew across the combined group: "B1" is member 0 of B but member 2 of
    // C.
    EXPECT_EQ((mapLongString{{0, "A1"}, {1, "A2"}, {2, "B1"}, {3, "B2"}, {4, "B3"}}), def("C").memberMap.mapNameIndex);

    // One unknown input is enough to fail the whole call, although A exists and could have been
    // copied.
    out = captureStdout([&] { EXPECT_EQ(EZELK_UNKNOWN_GROUP, zc.groupCombine("D", std::vector<char*>{a, x})); });
    EXPECT_EQ("REQUESTED INPUT GROUP X DOES NOT EXIST! GROUP COMBINE FAILED\n", out);
    EXPECT_FALSE(zc.isGroup("D"));

    // Three things are wrong here and each gets its line. The status comes from the taken name,
    // not from the unknown inputs.
    out = captureStdout([&] { EXPECT_EQ(EZELK_GROUP_PREV_DEF, zc.groupCombine(" C ", std::vector<char*>{x, y})); });
    EXPECT_EQ("REQUESTED NAME FOR GROUP C ALREADY EXISTS!  GROUP COMBINE FAILED\n"
              "REQUESTED INPUT GROUP X DOES NOT EXIST! GROUP COMBINE FAILED\n"
              "REQUESTED INPUT GROUP Y DOES NOT EXIST! GROUP COMBINE FAILED\n",
              out);

    // The form with two names has its own message texts, so its failures are checked separately.
    // The order is that of the arguments, B before A.
    EXPECT_EQ(1, zc.groupCombine("E", "B", "A"));
    EXPECT_EQ(Names({"B1", "B2", "B3", "A1", "A2"}), members("E"));
    out = captureStdout([&] { EXPECT_EQ(EZELK_GROUP_PREV_DEF, zc.groupCombine("E", "X", "A")); });
    EXPECT_EQ("REQUESTED NAME FOR GROUP E ALREADY EXISTS \nGROUP X DOES NOT EXIST! GROUP COMBINE FAILED\n", out);
    out = captureStdout([&] { EXPECT_EQ(EZELK_UNKNOWN_GROUP, zc.groupCombine("F", "A", "Y")); });
    EXPECT_EQ("GROUP Y DOES NOT EXIST! GROUP COMBINE FAILED\n", out);
    // A, B, C and E are in the list; the failed calls added nothing.
    EXPECT_EQ(4u, PVGroupV.size());
}

// --- lists and queries ----------------------------------------------------------------------------

TEST_F(GroupDefinitions, ListFormsCutLongNamesToTerminatedCells) {
    const std::string longName(70, 'L');
    // groupDefine would cut the name to 59, so the long one has to be put into the list directly.
    PVGroup stored;  // another producer (a restore) may store names up to 1023 characters
    stored.setName(longName.c_str());
    PVGroupV.push_back(stored);
    defineQuiet("G", {"M1", "M2"});

    Names names;
    // The string form returns the full 70 characters. The cell form below has fixed cells and
    // returns the first 59 with a terminator.
    EXPECT_EQ(1, zc.groupList(names));
    EXPECT_EQ(Names({longName, "G"}), names);
    PVStringArray cells;
    unsigned int n = 99;
    EXPECT_EQ(1, zc.groupList(cells, n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(std::string(59, 'L'), cells[0]);
    EXPECT_STREQ("G", cells[1]);

    EXPECT_EQ(1, zc.groupMemberList("G", cells, n));
    ASSERT_EQ(2u, n);
    EXPECT_STREQ("M2", cells[1]);
    // The copy refers to the same buffer, which lets the test see that a failed lookup leaves the
    // caller's array in place. The count is set to 0, so callers must go by n and not by the
    // array.
    PVStringArray untouched = cells;
    EXPECT_EQ(EZELK_UNKNOWN_GROUP, zc.groupMemberList("NOPE", cells, n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(untouched.get(), cells.get());
    names = {"stale"};
    EXPECT_EQ(EZELK_UNKNOWN_GROUP, zc.groupMemberList("NOPE", names));
    EXPECT_TRUE(names.empty());

    // The collection is stored under all 70 characters but looked up by the first 59, so the
    // member lookup below misses a collection that the list shows.
    zc.collectionDefine(longName.c_str(), std::vector<std::string>{longName});
    EXPECT_EQ(1, zc.collectionList(cells, n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(std::string(59, 'L'), cells[0]);
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.collectionMemberList(longName.c_str(), cells, n));  // lookups trim to 59
    EXPECT_EQ(0u, n);
}

TEST_F(GroupDefinitions, MemberIndexFindsTheFirstTrimmedMatchOrSaysWhatIsMissing) {
    // "A" stands at positions 0 and 2 on purpose; the search answers with 0.
    defineQuiet("G", {"A", "B", "A"});
    EXPECT_EQ(0, zc.fetchIndexOfGroupMember(" G ", " A "));
    EXPECT_EQ(1, zc.fetchIndexOfGroupMember("G", "B"));
    int i = 0;
    // The message repeats the name as it was passed, so the blank in "NOPE " gives two blanks in
    // the text although the lookup itself trimmed it.
    EXPECT_EQ("group NOPE  does not exist! \n", captureStdout([&] { i = zc.fetchIndexOfGroupMember("NOPE ", "A"); }));
    EXPECT_EQ(-1, i);
    EXPECT_EQ("group G does not have a pv member with name  C\n",
              captureStdout([&] { i = zc.fetchIndexOfGroupMember("G", " C"); }));
    EXPECT_EQ(-1, i);
}

TEST_F(GroupDefinitions, RecordAccessorThrowsBeyondTheMembersAndCopiesShareTheArray) {
    defineQuiet("G", {"A", "B"});
    const PVGroup copy = def("G");
    EXPECT_STREQ("B", copy.getPVData(1).pv);
    // The copy is const, but that does not reach the records behind pvdata, which it shares with
    // the group in the list.
    copy.pvdata[0].alarmStatus = 7;
    EXPECT_EQ(7, def("G").pvdata[0].alarmStatus);
    try {
        // Two members make 1 the last valid index, so 2 is the first that must throw.
        copy.getPVData(2);
        FAIL() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("Exception! Index 2 to PVGroup.pvdata() is out of range. Valid range is from 0 to 1", e.what());
    }
    // For a group without members the upper bound of the message is npv - 1 in unsigned
    // arithmetic: 0 - 1 gives 4294967295.
    const PVGroup empty;
    try {
        empty.getPVData(0);
        FAIL() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("from 0 to 4294967295"));
    }
    PVGroup g = copy;
    // The flags are set in the shared records, so a copy of a copy still changes the group in the
    // list.
    g.setHasAlarm(false);
    g.setHasTS(false);
    EXPECT_FALSE(def("G").pvdata[1].hasAlarm);
    EXPECT_FALSE(def("G").pvdata[1].hasTS);
    g.setName(std::string(2000, 'n').c_str());
    EXPECT_EQ(1023u, std::strlen(g.getName()));
}

TEST_F(GroupDefinitions, CopiesOutliveCloseAllEmptyingEveryList) {
    defineQuiet("G", {"A", "B"});
    zc.collectionDefine("C", Names{"D"});
    globalChannelList.push_back("X");
    // A real record is needed so that the pseudo group's member gets a name, which is compared
    // after the lists are gone.
    const unsigned int h = pelmoTest::insertRecord("P:Q");
    ASSERT_NE(nullptr, zc.getPVData({h}));
    // Both copies must be taken before terminate, since it empties the lists they come from.
    const PVGroup copy = def("G");
    const PVGroup pseudo = PVGroupPseudo.front();
    pelmoTest::clearRegistries();  // close-all without a context keeps the records; the fixture frees them
    captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.terminate()); });
    EXPECT_TRUE(PVGroupV.empty());
    EXPECT_TRUE(PVGroupPseudo.empty());
    EXPECT_TRUE(groupPseudoMap.empty());
    EXPECT_TRUE(deviceCollectionV.empty());
    EXPECT_TRUE(globalChannelList.empty());
    EXPECT_STREQ("B", copy.pvdata[1].pv);  // the last copy frees the array (LSan checks)
    EXPECT_STREQ("P:Q", pseudo.pvdata[0].pv);
}

// --- pseudo groups --------------------------------------------------------------------------------

TEST_F(GroupDefinitions, PseudoGroupNamesWriteRunsOfConsecutiveHandles) {
    // A name starts with the number of handles, then lists them. {4, 9, 10, 11} gives "g4h4/9-11":
    // four handles, 4 alone, then 9 to 11 as a run. The pair 7, 8 is written out with a slash, the
    // run 1, 2, 3 with a dash.
    const struct {
        std::vector<unsigned int> handles;
        const char* name;
    } rows[] = {
        {{5}, "g1h5/5"},          {{5, 9}, "g2h5/9"},         {{1, 2, 3, 4, 5}, "g5h1-5"},
        {{1, 2, 3, 7, 8}, "g5h1-3/7/8"}, {{4, 9, 10, 11}, "g4h4/9-11"}, {{1, 2, 3, 4, 9}, "g5h1-9"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // No records exist for these handles, yet a group is made. The ASSERT inside the lambda
        // leaves just the lambda, so the check after it is what ends the test on a failure.
        captureStdout([&] { ASSERT_NE(nullptr, zc.getPVData(r.handles)); });
        // Checked before the lookup because operator[] on a map would insert an empty name for a
        // missing key.
        ASSERT_EQ(1u, groupPseudoMap.count(r.handles));
        EXPECT_EQ(r.name, groupPseudoMap[r.handles]);
        EXPECT_STREQ(r.name, PVGroupPseudo.back().name);
    }
}

TEST_F(GroupDefinitions, PseudoGroupIsFilledOnceFromTheRecordsAndMarksUnknownHandles) {
    const unsigned int h1 = pelmoTest::insertRecord("DEV:A.VAL");
    const unsigned int h2 = pelmoTest::insertRecord("NODELIM");
    // The element count is changed in a copy and written back through modifyRecord, so that the 5
    // found in the member below can have come only from the record.
    ChannelRegalia r = pelmoTest::record(h2).channelRegalia;
    r.setNelem(5);
    pelmoTest::modifyRecord(h2, change_channelRegalia(r));

    PVDataHolder* m = nullptr;
    std::string out = captureStdout([&] { m = zc.getPVData({h1, h2, 77}); });
    EXPECT_EQ("", out);  // unknown handles are reported only on request
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("DEV:A.VAL", m[0].pv);
    EXPECT_STREQ("DEV", m[0].device);
    EXPECT_STREQ("A", m[0].attrib);
    EXPECT_EQ(pelmoTest::record(h1).status, m[0].status);
    EXPECT_EQ(-1, m[0].alarmStatus);
    EXPECT_EQ(5u, m[1].size);
    EXPECT_STREQ("", m[1].device);
    // The unknown handle keeps its place in the array, so members line up with the handles asked
    // for. It has no name and is left out of the member map, which ends at index 1.
    EXPECT_EQ(EZELK_INVALID_HANDLE, m[2].status);
    EXPECT_STREQ("", m[2].pv);
    EXPECT_EQ((mapLongString{{0, "DEV:A.VAL"}, {1, "NODELIM"}}), PVGroupPseudo.back().memberMap.mapNameIndex);

    m[0].alarmStatus = 3;  // what a caller writes stays; nothing is refreshed
    // The handle list is the key: the same list gives the same array and no second pseudo group.
    EXPECT_EQ(m, zc.getPVData({h1, h2, 77}));
    EXPECT_EQ(3, m[0].alarmStatus);
    EXPECT_EQ(1u, PVGroupPseudo.size());

    EXPECT_EQ(nullptr, zc.getPVData({}));

    zc.printErrorPolicy.setInvalidHandle(true);
    // 78 makes a list that was not asked for before, so a new group is filled and the missing
    // handle is met while filling it.
    out = captureStdout([&] { zc.getPVData({78}); });
    EXPECT_EQ("WARNING: connectGroup/927/ZELK::getPVData(vector<unsigned int> handleArray)\n"
              "------------------------------------\n"
              "ZELK ERROR: EZELK_INVALID_HANDLE\n" +
                  zc.zelkStatus.info(EZELK_INVALID_HANDLE) +
                  "\n------------------------------------\n"
                  "Invalid handle = 78 for member [0] \n",
              out);
}

TEST_F(GroupDefinitions, PseudoGroupsOfLongListsWhoseNamesWouldBeCutAreNeverShared) {
    // Two lists of 400 unconnected handles differ only at the end: cut at 1023 they would read alike.
    std::vector<unsigned int> a, b;
    // Steps of 2 keep the handles from forming runs, so each is written out. They go from 1000 to
    // 1798: 400 numbers of 4 digits and 399 slashes make 1999 characters, well over 1023.
    for (unsigned int i = 0; i < 400; ++i) {
        a.push_back(1000 + 2 * i);
    }
    b = a;
    // The last handle becomes 1799, which still does not follow 1796, so the two full names differ
    // in their last character alone.
    b.back() += 1;
    PVDataHolder* pa = nullptr;
    PVDataHolder* pb = nullptr;
    captureStdout([&] {
        pa = zc.getPVData(a);
        pb = zc.getPVData(b);
    });
    EXPECT_NE(pa, pb);
    EXPECT_EQ(2u, PVGroupPseudo.size());
    for (const PVGroup& g : PVGroupPseudo) {
        EXPECT_LE(std::strlen(g.name), 1023u);
    }
    EXPECT_NE(groupPseudoMap[a], groupPseudoMap[b]);
    // Distinct groups must also be found again: asking once more gives the same two arrays.
    EXPECT_EQ(pa, zc.getPVData(a));
    EXPECT_EQ(pb, zc.getPVData(b));
}

TEST_F(GroupDefinitions, GlobalChannelListKeepsEntriesHoldingEverySearchString) {
    globalChannelList = {"S10:BPM1:X", "S10:BPM2:Y", "S20:BPM1:X"};
    // An entry needs both strings to pass: "S10:BPM2:Y" has neither, the other two have both. An
    // empty search list, next, excludes nothing.
    EXPECT_EQ(Names({"S10:BPM1:X", "S20:BPM1:X"}), zc.getFromGlobalChannelList({"BPM1", ":X"}));
    EXPECT_EQ(globalChannelList, zc.getFromGlobalChannelList({}));
    EXPECT_TRUE(zc.getFromGlobalChannelList({"S30"}).empty());
}

// --- collections ----------------------------------------------------------------------------------

TEST_F(GroupDefinitions, CollectionNamesAreKeptAsGivenAndDefinedOnce) {
    EXPECT_EQ(1, zc.collectionDefine("C", Names{"A", " B "}));
    int st = 0;
    const std::string out = captureStdout([&] { st = zc.collectionDefine("C", std::vector<const char*>{"Z"}); });
    EXPECT_EQ(EZELK_COLLECTION_PREV_DEF, st);
    EXPECT_EQ("COLLECTION C ALREADY EXISTS \n", out);
    Names devices;
    EXPECT_EQ(1, zc.collectionFetch("C", devices));
    EXPECT_EQ(Names({"A", " B "}), devices);  // devices untrimmed too

    pv_string_t cells[1] = {"D"};
    EXPECT_EQ(1, zc.collectionDefine(" K ", cells, 1));  // blanks are kept
    EXPECT_FALSE(zc.isCollection(" K "));                // and lookups trim, so it is never found
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.collectionFetch(" K ", devices));
    EXPECT_EQ(1, zc.collectionDefine(" C ", cells, 1));  // not the name "C"
    // The fetch runs first and the comma expression then yields the devices. The lookup cuts " C "
    // to "C", so the devices of the first collection come back, not the "D" just stored.
    EXPECT_EQ(Names({"A", " B "}), (zc.collectionFetch(" C ", devices), devices));
    Names all;
    zc.collectionList(all);
    EXPECT_EQ(Names({"C", " K ", " C "}), all);
}

TEST_F(GroupDefinitions, PositionQueriesOrderDevicesByPositionAndKeepTheFirstOfEach) {
    // Built by hand because the collectionDefine calls used in these tests take no positions. Two
    // devices share 1.0 and "A" occurs twice, which is where the query forms differ. The values
    // are exact in binary, so comparing floats with == is sound.
    deviceCollection c;
    c.name = "C";
    for (auto p : std::vector<std::pair<const char*, float>>{{"A", 1.0f}, {"B", 1.0f}, {"C", 0.5f}, {"A", 2.0f}}) {
        collectionMember m;
        m.deviceName = p.first;
        m.devicePosition = p.second;
        c.cMembers.push_back(m);
    }
    deviceCollectionV.push_back(c);

    Names devices;
    std::vector<float> positions;
    EXPECT_EQ(1, zc.devicePositionV("C", devices, positions));
    EXPECT_EQ(Names({"A", "B", "C", "A"}), devices);
    EXPECT_EQ((std::vector<float>{1.0f, 1.0f, 0.5f, 2.0f}), positions);
    std::map<float, std::string> byPos;
    EXPECT_EQ(1, zc.devicePositionMap("C", byPos));
    // This form keeps one device per position: at 1.0 "A" came first and "B" is dropped, while "A"
    // may appear again at 2.0.
    EXPECT_EQ((std::map<float, std::string>{{0.5f, "C"}, {1.0f, "A"}, {2.0f, "A"}}), byPos);
    std::multimap<float, std::string> ordered;
    EXPECT_EQ(1, zc.devicePositionOrderedMultiMap("C", ordered));
    // Here the device is what may occur once: the second "A" at 2.0 is dropped, and "B" stays
    // beside "A" at 1.0.
    const std::multimap<float, std::string> expect = {{0.5f, "C"}, {1.0f, "A"}, {1.0f, "B"}};
    EXPECT_EQ(expect, ordered);  // equal ranges compare in order

    // The outputs are given old contents so that the check below proves a failed query clears
    // them; ordered still holds its earlier result.
    devices = {"stale"};
    positions = {9};
    byPos[9] = "stale";
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.devicePositionV("NOPE", devices, positions));
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.devicePositionMap("NOPE", byPos));
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.devicePositionOrderedMultiMap("NOPE", ordered));
    EXPECT_TRUE(devices.empty() && positions.empty() && byPos.empty() && ordered.empty());
}

TEST_F(GroupDefinitions, EmptyCollectionFetchesAs1010ExceptTheRecordForm) {
    zc.collectionDefine("E", Names{});
    Names devices = {"stale"};
    std::vector<const char*> pointers = {"stale"};
    EXPECT_EQ(EZELK_EMPTY_COLLECTION, zc.collectionFetch("E", devices));
    EXPECT_EQ(EZELK_EMPTY_COLLECTION, zc.collectionFetch("E", pointers));
    EXPECT_TRUE(devices.empty() && pointers.empty());
    deviceCollection out;
    out.name = "x";
    EXPECT_EQ(1, zc.collectionFetch("E", out));
    EXPECT_EQ("E", out.name);
    EXPECT_EQ("collection of devices", out.description);
    // On a miss the record form leaves the caller's record as it was, unlike the vector forms,
    // which clear theirs.
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.collectionFetch("NOPE", out));
    EXPECT_EQ("E", out.name);

    zc.collectionDefine("F", Names{"D1", "D2"});
    EXPECT_EQ(1, zc.collectionFetch(" F", pointers));
    ASSERT_EQ(2u, pointers.size());
    // The pointers lead into the strings of the stored collection, so they are good only while
    // that entry stays unchanged. "F" is entry 1 because "E" was defined before it.
    EXPECT_EQ(deviceCollectionV[1].cMembers[1].deviceName.c_str(), pointers[1]);  // into the list entry
    EXPECT_EQ(Names({"D1", "D2"}), deviceCollectionV[1].getMembers());
}

TEST_F(GroupDefinitions, CollectionMemberIndexTrimsBothNamesAndSaysWhatIsMissing) {
    zc.collectionDefine("C", Names{"A", "B", "A"});
    EXPECT_EQ(1, zc.fetchIndexOfCollectionMember(" C", " B "));
    EXPECT_EQ(0, zc.fetchIndexOfCollectionMember("C", "A"));
    int i = 0;
    EXPECT_EQ("collection  X does not exist! \n", captureStdout([&] { i = zc.fetchIndexOfCollectionMember(" X", "A"); }));
    EXPECT_EQ(-1, i);
    // The collection name is shown as passed, with its blank, while the device name is shown
    // trimmed.
    EXPECT_EQ("collection C  does not have a device member with name Z\n",
              captureStdout([&] { i = zc.fetchIndexOfCollectionMember("C ", " Z "); }));
    EXPECT_EQ(-1, i);
    Names members;
    EXPECT_EQ(EZELK_UNKNOWN_COLLECTION, zc.collectionMemberList("X", members));
    EXPECT_EQ(1, zc.collectionMemberList("C", members));
    EXPECT_EQ(Names({"A", "B", "A"}), members);
}

TEST(FlipPair, SwapsDeviceAndPosition) {
    // The position ends up first, the place a map ordered by position needs for its key.
    const std::pair<float, std::string> p = flip_pair(std::make_pair(std::string("D"), 2.5f));
    EXPECT_EQ(2.5f, p.first);
    EXPECT_EQ("D", p.second);
}

}  // namespace
