/*
 * Checks the lookups and connection queries of HandleHelper against records and groups placed
 * straight into the registries. Tests insert records, set their connect flags, aliases, monitors
 * or actions, and then compare the handles, names and contexts that come back. Handles are drawn
 * in ascending order as records are inserted, and the expected lists rely on that order. Failing
 * lookups are checked for their empty value and, where the method prints, for the exact text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "handleHelper.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::fakeContext;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;

namespace {

class HandleHelperTest : public pelmoTest::RegistryTest {
protected:
    HandleHelper hh;
    // The name lookups tell these two values apart by comparison. The connection checks give their
    // records ca_current_context() instead.
    ca_client_context* const ctxA = fakeContext(0x1000);
    ca_client_context* const ctxB = fakeContext(0x2000);

    // Changes just the connect flag in the record; no channel is created or searched for.
    void connect(unsigned int h, bool up = true) {
        modifyRecord(h, [up](Conduit& c) { c.channelRegalia.setConnectFlag(up); });
    }
    /// An open group of the given members in context `ccc`; its arrays are freed by the fixture.
    unsigned int openGroup(const char* name, ca_client_context* ccc, std::vector<unsigned int> members) {
        // An empty member list still gets an array of one element, so the group has a real
        // allocation while its count stays 0.
        unsigned int* m = new unsigned int[members.size() ? members.size() : 1];
        std::copy(members.begin(), members.end(), m);
        ConduitGroup g(name, ccc, 0, static_cast<unsigned int>(members.size()), m);
        RegistryLock lock;
        gs.insert(g);
        // The handle is read from the local group, which has it from construction on, so it is the
        // same one the inserted record carries.
        return g.groupHandle;
    }
};

TEST_F(HandleHelperTest, EmptyRegistryAnswersEmptyValues) {
    // Both lists start with an entry, so the checks below show that the call clears them even when
    // it finds nothing.
    std::vector<unsigned int> dh{9};
    std::vector<std::string> pv{"x"};
    EXPECT_EQ(hh.getNoHandles(), 0u);
    EXPECT_EQ(hh.getHandles(dh, pv), 0u);
    EXPECT_TRUE(dh.empty());
    EXPECT_TRUE(pv.empty());
    // Without channels nothing is disconnected, so the answer is true. Callers cannot take it as
    // proof that a channel exists.
    EXPECT_TRUE(hh.allChannelsConnected());
    EXPECT_TRUE(hh.allChannelsWithinGroupConnected());
    EXPECT_EQ(hh.getHandleFromPV("A", ctxA), 0u);
    EXPECT_EQ(hh.getContextFromPV("A"), nullptr);
    EXPECT_EQ(hh.getIterFromHandle(1), hh.getcsHandleIndex().end());
    EXPECT_TRUE(hh.getHandlesWithMonitors().empty());
}

TEST_F(HandleHelperTest, NameLookupsTrimBlanksPreferChannelsOutsideGroupsAndFallBackToAliases) {
    // The group member goes in first and has the lower handle. Finding `plain` for the same name
    // therefore shows a real preference for records outside groups.
    const unsigned int member = insertRecord("PV:A", ctxA, 7);
    const unsigned int plain = insertRecord("PV:A", ctxA);
    const unsigned int other = insertRecord("PV:B", ctxB);
    const unsigned int aliased = insertRecord("PV:C", ctxA);
    modifyRecord(aliased, change_pvAlias("NICK"));

    // A context that does not match gives 0 for names and aliases alike, as do an empty and a null
    // name.
    const struct {
        const char* name;
        ca_client_context* ccc;
        unsigned int exp;
    } rows[] = {{"PV:A", ctxA, plain},  {"  PV:A  ", ctxA, plain}, {"PV:B", ctxA, 0},      {"PV:B", ctxB, other},
                {"NICK", ctxA, aliased}, {" NICK ", ctxA, aliased}, {"NICK", ctxB, 0},      {"", ctxA, 0},
                {nullptr, ctxA, 0}};
    for (const auto& r : rows) {
        // A null name cannot be streamed into the trace message, so it is replaced by a word.
        SCOPED_TRACE(r.name ? r.name : "null");
        EXPECT_EQ(hh.getHandleFromPV(r.name, r.ccc), r.exp);
    }
    EXPECT_EQ(hh.getHandleFromPVAlias(" NICK", ctxA), aliased);
    EXPECT_EQ(hh.getHandleFromPVAlias("PV:B", ctxB), other);  // the alias equals the name
    EXPECT_EQ(hh.getContextFromPV(" PV:B "), ctxB);
    EXPECT_EQ(hh.getHandleFromPVWithinGroup(" PV:A ", ctxA, 7), member);
    EXPECT_EQ(hh.getHandleFromPVWithinGroup("PV:A", nullptr, 7), member);  // the walk takes any context
    // A null context matches any, but a context that is given has to be the record's own.
    EXPECT_EQ(hh.getHandleFromPVWithinGroup("PV:A", ctxB, 7), 0u);
    // The first record of the name is the group member: the list form does not walk on.
    EXPECT_EQ(hh.getHandlesFromPVs({"PV:A", " PV:C ", "PV:B", "NONE"}, ctxA),
              (std::vector<unsigned int>{0, aliased, 0, 0}));
}

TEST_F(HandleHelperTest, OverlongNameIsNotCutToAnotherChannelsName) {
    // A name of 59 characters is found in full. Cutting a 60-character name to that length would
    // turn it into this one and return h, so each lookup has to answer with its empty value
    // instead.
    const std::string name59(59, 'N');
    const unsigned int h = insertRecord(name59.c_str(), ctxA);
    EXPECT_EQ(hh.getHandleFromPV(name59.c_str(), ctxA), h);
    // Blanks are removed before the length matters: this argument has 61 characters and still
    // finds the channel.
    EXPECT_EQ(hh.getHandleFromPV((" " + name59 + " ").c_str(), ctxA), h);
    const std::string name60 = name59 + "X";
    EXPECT_EQ(hh.getHandleFromPV(name60.c_str(), ctxA), 0u);
    EXPECT_EQ(hh.getHandleFromPVAlias(name60.c_str(), ctxA), 0u);
    EXPECT_EQ(hh.getHandleFromPVWithinGroup(name60.c_str(), ctxA, 0), 0u);
    EXPECT_EQ(hh.getContextFromPV(name60.c_str()), nullptr);
    EXPECT_EQ(hh.getHandlesFromPVs({name60}, ctxA), std::vector<unsigned int>{0});
}

TEST_F(HandleHelperTest, GroupLookupsByNameCompareContextsAndTakeTheNameAsGiven) {
    // Two groups share a name and differ in context. Their members need no records, as these
    // lookups return the handles stored in the group.
    const unsigned int g1 = openGroup("G", ctxA, {1, 2});
    const unsigned int g2 = openGroup("G", ctxB, {3});
    EXPECT_EQ(hh.getGroupHandleFromGroupName("G", ctxB), g2);
    EXPECT_EQ(hh.getGroupHandleFromGroupName("G", nullptr), g1);  // lowest group handle, any context
    // Group names are compared without trimming, unlike channel names, so the blanks make this a
    // different name.
    EXPECT_EQ(hh.getGroupHandleFromGroupName(" G ", ctxA), 0u);
    EXPECT_EQ(hh.getGroupNPV("G", ctxA), 2u);
    EXPECT_EQ(hh.getGroupNPV("G", ctxB), 1u);
    EXPECT_EQ(hh.getGroupNPV("G", nullptr), 0u);  // only a group without context would match
    EXPECT_EQ(hh.getGroupNameFromGroupHandle(g2), "G");
    EXPECT_EQ(hh.getHandlesFromWithinGroupV(g1), (std::vector<unsigned int>{1, 2}));
}

TEST_F(HandleHelperTest, UnknownGroupHandleGivesTheEmptyValueAndTheUnknownGroupReport) {
    ZELKStatus st;
    // The expected text is taken from ZELKStatus itself, so a change of its wording does not break
    // this test.
    const std::string report = captureStdout([&] { st.report(EZELK_UNKNOWN_GROUP); });
    std::string name;
    // Starts as a value other than null, so the check further down proves that the call returned
    // nullptr.
    unsigned int* members = reinterpret_cast<unsigned int*>(1);
    const std::string out = captureStdout([&] {
        EXPECT_EQ(hh.getGroupNPV(99u), 0u);
        name = hh.getGroupNameFromGroupHandle(99);
        members = hh.getHandlesFromWithinGroup(99);
        EXPECT_TRUE(hh.getHandlesFromWithinGroupV(99).empty());
        EXPECT_TRUE(hh.getDisconnectedHandlesFromWithinGroupV(99).empty());
    });
    // One report for each of the five calls in the capture; a further call there needs a further
    // report here.
    EXPECT_EQ(out, report + report + report + report + report);
    EXPECT_EQ(name, "");
    EXPECT_EQ(members, nullptr);
    // An unknown group does not count as disconnected: the answer is true, and only the report
    // tells.
    EXPECT_EQ(captureStdout([&] { EXPECT_TRUE(hh.allChannelsWithinGroupConnectedV({99})); }), report);
}

TEST_F(HandleHelperTest, ListsFollowConnectionStateInHandleOrder) {
    const unsigned int a = insertRecord("A", ctxA);
    // This record has another context and belongs to a group, and the lists still include it.
    const unsigned int b = insertRecord("B", ctxB, 3);
    const unsigned int c = insertRecord("C", ctxA);
    connect(b);
    // The same lists are used for every call, so each one has to replace what the call before it
    // left there.
    std::vector<unsigned int> dh;
    std::vector<std::string> pv;
    std::vector<unsigned short> conn;
    EXPECT_EQ(hh.getConnectedHandles(dh, pv), 1u);
    EXPECT_EQ(dh, std::vector<unsigned int>{b});
    EXPECT_EQ(hh.getDisconnectedHandles(dh, pv), 2u);
    EXPECT_EQ(pv, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(hh.getHandleStates(dh, pv, conn), 3u);
    EXPECT_EQ(dh, (std::vector<unsigned int>{a, b, c}));
    // The states run parallel to the handles: only the second record, b, is connected.
    EXPECT_EQ(conn, (std::vector<unsigned short>{0, 1, 0}));
    EXPECT_EQ(hh.getNoHandles(), 3u);
    EXPECT_EQ(hh.getContextFromHandle(b), ctxB);
    EXPECT_EQ(hh.getContextFromHandle(77), nullptr);
}

TEST_F(HandleHelperTest, MonitorHandlesAndActionsPairEveryActionAndPadMissingOnes) {
    const unsigned int one = insertRecord("ONE");        // one monitor, no action
    const unsigned int two = insertRecord("TWO");        // two monitors and a waiting one, one action
    const unsigned int many = insertRecord("MANY");      // one monitor, two actions
    insertRecord("NONE");                                 // no monitor, an action: nothing
    MonitorPolicy m;
    modifyRecord(one, change_monitorPolicyInsert(m));
    modifyRecord(two, change_monitorPolicyInsert(m));
    modifyRecord(two, change_monitorPolicyInsert(m));
    // A waiting monitor counts when handles are listed but not when actions are paired. Record
    // `two` therefore appears three times in the first list and twice in the second.
    modifyRecord(two, change_monitorPolicyInWaitingInsert(m));
    modifyRecord(two, change_monitorAction("act2"));
    modifyRecord(many, change_monitorPolicyInsert(m));
    modifyRecord(many, change_monitorAction("x"));
    modifyRecord(many, change_monitorAction("y"));
    // The 4 is the handle of the record inserted fourth, so inserting another record before it
    // would change the target.
    modifyRecord(4, change_monitorAction("never"));

    EXPECT_EQ(hh.getHandlesWithMonitors(), (std::vector<unsigned int>{one, two, two, two, many}));
    std::vector<unsigned int> hv{5};
    std::vector<std::string> av;
    EXPECT_EQ(hh.getMonitorHandlesAndActions(hv, av), IZELK_NORMAL);
    // A record gives as many rows as the larger of its monitor and action counts: 2 monitors and 1
    // action give "act2" and "", 1 monitor and 2 actions give "x" and "y".
    EXPECT_EQ(hv, (std::vector<unsigned int>{one, two, two, many, many}));
    EXPECT_EQ(av, (std::vector<std::string>{"", "act2", "", "x", "y"}));
}

TEST_F(HandleHelperTest, ConnectionChecksReportUnknownHandlesAndStopAtTheFirstFailure) {
    const unsigned int up = insertRecord("UP", ca_current_context());
    const unsigned int down = insertRecord("DOWN", ca_current_context());
    connect(up);
    // The unknown 55 stands between two known handles: it is reported, and the walk goes on to
    // `down`, which makes the answer false.
    unsigned int list[] = {up, 55, down};
    EXPECT_EQ(captureStdout([&] { EXPECT_TRUE(hh.areChannelsConnected(list, 0)); }), "");
    EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(hh.areChannelsConnected(list, 3)); }),
              "HandleHelper::areChannelsConnected Input handle 55 does not exist! \n");
    // Here `down` comes first and ends the walk, so 55 is not reached and nothing is printed.
    EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(hh.areChannelsConnectedV({down, 55})); }), "");
    EXPECT_TRUE(hh.areChannelsConnectedV({up}));
    EXPECT_TRUE(hh.areChannelsConnectedV({}));
    EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(hh.isChannelConnected(56)); }),
              "HandleHelper::isChannelConnected Input handle 56 does not exist! \n");
    EXPECT_TRUE(hh.isChannelConnected(up));
    EXPECT_FALSE(hh.allChannelsConnected());
    // `down` is disconnected but belongs to no group, so it does not affect this query.
    EXPECT_TRUE(hh.allChannelsWithinGroupConnected());

    const unsigned int member = insertRecord("M", ca_current_context(), 1);
    // Member 999 has no record. It is left out of the disconnected list, and the group counts as
    // connected as soon as `member` is up.
    const unsigned int g = openGroup("GRP", ca_current_context(), {member, 999, up});
    EXPECT_FALSE(hh.allChannelsWithinGroupConnected());
    EXPECT_EQ(hh.getDisconnectedHandlesFromWithinGroupV(g), std::vector<unsigned int>{member});
    EXPECT_FALSE(hh.allChannelsWithinGroupConnectedV({g}));
    connect(member);
    EXPECT_TRUE(hh.allChannelsWithinGroupConnectedV({g}));
    // An empty list of groups is reported but still answers true, while the empty channel list
    // above answers true in silence.
    const std::string out =
        pelmoTest::maskLineNumbers(captureStdout([&] { EXPECT_TRUE(hh.allChannelsWithinGroupConnectedV({})); }),
                                   {"handleHelper"});
    EXPECT_EQ(out, "handleHelper//<LINE>//HandleHelper::allChannelsWithinGroupConnectedV\n"
                   "Input vector listing group handles is of zero size \n");
}

TEST_F(HandleHelperTest, CopiesShareOnlyTheRegistries) {
    const unsigned int h = insertRecord("SHARED", ctxA);
    HandleHelper copy(hh);
    // The copy finds a record inserted before it was made, because lookups go to the shared
    // registry and not to the object.
    EXPECT_EQ(copy.getHandleFromPV("SHARED", ctxA), h);
    // A copy also has to arrive with its month table filled, one entry for each of the twelve
    // months.
    EXPECT_EQ(copy.tmMonth.mapDataType.size(), 12u);
}

}  // namespace
