// Group reads, writes and monitors of the facade against hand-built channel records and a stand-in
// for channel access's synchronous groups: the block answers from a script, so the retries of the
// self-governing timeout run without waiting.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "registryFixture.h"
#include "zelk.h"

using pelmoTest::captureStdout;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;

namespace {

// Stands in for the synchronous group calls that ConduitGroup reaches through its static sg. A
// test queues one answer per block in answers, runs a group operation, then reads back timeouts,
// with one entry per block, and requests, which counts gets and puts together. The state is static
// because the lambdas in calls() capture nothing, so it survives from one test to the next until
// the fixture's SetUp clears it.
struct ScriptedBlock {
    static std::deque<int> answers;   // one per block; 1 once used up
    static std::vector<double> timeouts;
    static int requests;

    static SyncGroupCalls calls() {
        // Starts from the real call table and replaces four entries, so whatever else the table
        // holds stays as channelAccessSyncGroupCalls() gives it.
        SyncGroupCalls c = channelAccessSyncGroupCalls();
        c.arrayGet = [](CA_SYNC_GID, chtype, unsigned long, chid, void*) { return ++requests, ECA_NORMAL; };
        c.arrayPut = [](CA_SYNC_GID, chtype, unsigned long, chid, const void*) { return ++requests, ECA_NORMAL; };
        c.block = [](CA_SYNC_GID, ca_real t) {
            // The timeout is recorded before the script is consulted, so a block beyond the end of
            // the script still shows up in timeouts although it succeeds.
            timeouts.push_back(t);
            if (answers.empty()) return ECA_NORMAL;
            const int a = answers.front();
            answers.pop_front();
            return a;
        };
        c.reset = [](CA_SYNC_GID) { return ECA_NORMAL; };
        return c;
    }
};
std::deque<int> ScriptedBlock::answers;
std::vector<double> ScriptedBlock::timeouts;
int ScriptedBlock::requests = 0;

// Swaps the group calls for the scripted ones around each test. Because sg, PVGroupV and the
// registries are process-wide, a test that leaves them changed would affect the next one, so
// TearDown puts back the saved calls and empties the definitions before the base class finishes.
class ZelkGroupTest : public pelmoTest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // The calls must be saved before the next line overwrites them. Tests may replace single
        // entries of sg afterwards, since TearDown restores the whole table.
        saved = ConduitGroup::sg;
        ConduitGroup::sg = ScriptedBlock::calls();
        ScriptedBlock::answers.clear();
        ScriptedBlock::timeouts.clear();
        ScriptedBlock::requests = 0;
    }
    void TearDown() override {
        ConduitGroup::sg = saved;
        PVGroupV.clear();
        RegistryTest::TearDown();
    }

    /// A connected, readable and writable double scalar as the connection handler leaves it.
    static unsigned int connectedDouble(const std::string& name) {
        const unsigned int h = insertRecord(name.c_str());
        modifyRecord(h, [h](Conduit& c) {
            c.channelRegalia.channelID = reinterpret_cast<chid>(static_cast<std::uintptr_t>(0x1000 + h));
            c.channelRegalia.setDataType(DBF_DOUBLE);
            c.channelRegalia.setNelem(1);
            c.channelRegalia.setConnectFlag(true);
            c.channelRegalia.setZelkConnectionState(IZELK_CS_CONN);
            c.channelRegalia.accessRead = 1;
            c.channelRegalia.accessWrite = 1;
            // The casts bring both request records to their common base pointer, which a braced
            // list in a range-for needs in order to have one element type.
            for (ChannelRequestMetaData* m : {static_cast<ChannelRequestMetaData*>(&c.channelRequestMetaData),
                                              static_cast<ChannelRequestMetaData*>(&c.channelRequestMetaDataClient)}) {
                m->setNelem(1);
                m->setDataType(DBF_DOUBLE);
                m->setDbrDataType(DBR_TIME_DOUBLE);
            }
            c.channelRequestMetaPrimitive.setNelem(1);
            c.channelRequestMetaPrimitive.setDataType(DBF_DOUBLE);
            c.channelRequestMetaPrimitive.setDbrDataType(DBR_DOUBLE);
        });
        // The buffers are sized once type and element count are in the record. A test that later
        // raises the count, as the four-element case does, has to apply the sizing again.
        modifyRecord(h, change_dataBufferSize_TIME(DBR_TIME_DOUBLE));
        modifyRecord(h, change_dataBufferSize_PRIMITIVE(DBR_DOUBLE));
        return h;
    }

    /// Defines `name` over the given members and opens it by hand: records connected, the group
    /// record in the registry with their handles.
    unsigned int openGroup(const char* name, const std::vector<std::string>& names) {
        EXPECT_EQ(z.groupDefine(name, names), ECA_NORMAL);
        unsigned int* handles = new unsigned int[names.size() + 1];
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Handles are stored in the order of the names, so mHandle[i] and pvdata[i] speak of
            // the same channel. Tests depend on this when they change a record through
            // memberHandle and then look at the member with the same index.
            handles[i] = connectedDouble(names[i]);
        }
        // The group gets its handle on construction, and the copy inserted in gs is found under
        // that same handle, which is why g.groupHandle can be returned after the insertion.
        ConduitGroup g(name, nullptr, 5, static_cast<unsigned int>(names.size()), handles);
        RegistryLock lock;
        gs.insert(g);
        return g.groupHandle;
    }

    // Installs one policy for either the put or the get side of an open group; gh must be in gs,
    // for the found iterator is used directly. The timeout and its default both start at t, so a
    // test can tell a restored timeout from a lengthened one: with t 5 and delta 2, a value of 7
    // or 9 afterwards means the longer timeout was kept.
    static void setPolicy(unsigned int gh, bool put, double t, double delta, unsigned short n, bool sg = true) {
        ChannelTimeoutPolicy p;
        p.setTimeout(t);
        p.setDefaultTimeout(t);
        p.setDeltaTimeout(delta);
        p.setNtries(n);
        p.setSelfGoverningTimeout(sg);
        RegistryLock lock;
        auto it = gs.get<by_groupHandle>().find(gh);
        if (put) {
            // Records in the registry are const through their iterators, so the policy goes in
            // through modify with a change functor.
            gs.get<by_groupHandle>().modify(it, change_channelTimeoutPolicySGPut(p));
        } else {
            gs.get<by_groupHandle>().modify(it, change_channelTimeoutPolicySGGet(p));
        }
    }
    // Returns a copy made while the lock is held, so the caller can examine it after the lock is
    // gone.
    static ChannelTimeoutPolicy policy(unsigned int gh, bool put) {
        RegistryLock lock;
        const ConduitGroup& g = *gs.get<by_groupHandle>().find(gh);
        return put ? g.getChannelTimeoutPolicySGPut() : g.getChannelTimeoutPolicySGGet();
    }
    // Takes the registry lock itself. Some tests call it while already holding a RegistryLock, so
    // that lock has to allow nesting within one thread.
    static unsigned int memberHandle(unsigned int gh, unsigned int i) {
        RegistryLock lock;
        return gs.get<by_groupHandle>().find(gh)->mHandle[i];
    }

    ZELK z;
    SyncGroupCalls saved{};
};

/// Lines of `text` in order, to check that each expected line occurs after the one before.
bool inOrder(const std::string& text, const std::vector<std::string>& lines) {
    std::string::size_type at = 0;
    for (const std::string& l : lines) {
        // The newline is part of the search, so l has to reach the end of a printed line but may
        // start in its middle. A search for "tries=2" therefore does not accept "tries=21".
        at = text.find(l + "\n", at);
        if (at == std::string::npos) return false;
        // Stops at the newline just matched, so the next search starts behind this text, and a
        // line listed twice has to be printed twice.
        at += l.size();
    }
    return true;
}

// Runs each policy through a scripted series of blocks. With timeout 5, delta 2 and 2 tries,
// answers of 80, 80, 80 give blocks of 5, 7 and 9 seconds; the tries are then used up, the timeout
// returns to 5 and self-governing is switched off. With 80, 80, 1 the third block serves, and 9
// stays as the group's timeout. The bounded case starts at 15 with 3 tries: the last change is
// printed as 21 seconds, but the block receives 20.
TEST_F(ZelkGroupTest, SelfGoverningRetryLengthensTheGroupTimeoutAndGivesUpAtItsTries) {
    struct Case {
        const char* name;
        bool put;
        double t0, delta;
        unsigned short tries;
        bool selfGoverning;
        // Answers for successive blocks, where 80 is ECA_TIMEOUT and 1 is success. A retry needs
        // an answer of its own here, because an exhausted script answers with success.
        std::deque<int> blocks;
        int status;
        std::vector<double> blockTimeouts;
        double after;  // the group's timeout afterwards
        bool selfGoverningAfter;
        // Line endings expected in this order. An empty list means that no timeout change may be
        // printed at all.
        std::vector<std::string> lines;
    } cases[] = {
        {"get gives up", false, 5, 2, 2, true, {80, 80, 80}, 80, {5, 7, 9}, 5, false,
         {"ENABLING AUTO- CORRECTIVE PROCEDURE: zelkGroup//<LINE>//groupGet( _groupHandle,  &pvgroup)", "Changing SG GET timeout from: 5 to: 7 seconds",
          "Changing SG GET timeout from: 7 to: 9 seconds", "No of(additional) tries=2",
          "is the MAXIMUM allowed as configured through SGTimeoutPolicy! ",
          "SETTING SELF-GOVERNING TIMEOUT FOR SG GET OPERATIONS FOR THIS CHANNEL TO FALSE",
          "RESTORING TIMEOUT TO ORIGINAL SG GET VALUE OF: 5 SECONDS "}},
        {"get keeps what served", false, 5, 2, 2, true, {80, 80, 1}, 1, {5, 7, 9}, 9, true,
         {"No of(additional) tries=2", "Changed SG GET from intitial 5 to: 9 seconds"}},
        {"get printed beyond the bound", false, 15, 2, 3, true, {80, 80, 80, 80}, 80, {15, 17, 19, 20}, 15, false,
         {"Changing SG GET timeout from: 19 to: 21 seconds", "No of(additional) tries=3"}},
        {"get without self-governing", false, 5, 2, 2, false, {80}, 80, {5}, 5, false, {}},
        {"put gives up", true, 5, 2, 2, true, {80, 80, 80}, 80, {5, 7, 9}, 5, false,
         {"Changing SG PUT timeout from: 5 to: 7 seconds", "Changing SG PUT timeout from: 7 to: 9 seconds",
          "SETTING SELF-GOVERNING TIMEOUT FOR SG PUT OPERATIONS FOR THIS CHANNEL TO FALSE",
          "RESTORING TIMEOUT TO ORIGINAL SG PUT VALUE OF: 5 SECONDS "}},
        {"put keeps what served", true, 5, 2, 2, true, {80, 1}, 1, {5, 7}, 7, true,
         {"Changed SG PUT from intitial 5 to: 7 seconds after 1 sg_put calls "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registries and definitions are emptied per case because each case defines and opens the
        // same group name again.
        resetRegistries();
        PVGroupV.clear();
        const unsigned int gh = openGroup("G", {"g:A", "g:B"});
        setPolicy(gh, c.put, c.t0, c.delta, c.tries, c.selfGoverning);
        ScriptedBlock::answers = c.blocks;
        ScriptedBlock::timeouts.clear();
        PVGroup pg;
        // Attaching comes first, since it gives pg its members; before that npv and pvdata have
        // nothing to fill. An ASSERT inside the lambda leaves just the lambda, not the test.
        captureStdout([&] { ASSERT_EQ(z.groupAttach(gh, pg), IZELK_NORMAL); });
        for (unsigned int i = 0; i < pg.npv; ++i) {
            // The values matter to the put cases; the get cases run with them too, so that both
            // kinds share one path.
            pg.pvdata[i].dataType = ZELK_DOUBLE;
            pg.pvdata[i].val[0].d = 1.5;
        }
        const std::string out = captureStdout([&] { EXPECT_EQ(c.put ? z.groupSet(gh, pg) : z.groupGet(gh, pg), c.status); });
        EXPECT_EQ(pg.statusGroup, c.status);
        EXPECT_EQ(ScriptedBlock::timeouts, c.blockTimeouts);
        const ChannelTimeoutPolicy p = policy(gh, c.put);
        EXPECT_DOUBLE_EQ(p.getTimeout(), c.after);
        EXPECT_EQ(p.getSelfGoverningTimeout(), c.selfGoverningAfter);
        // The numbers in the zelkGroup headers are masked to <LINE> first, which keeps the
        // expected text independent of where the implementation prints from.
        EXPECT_TRUE(inOrder(pelmoTest::maskLineNumbers(out, {"zelkGroup"}), c.lines)) << out;
        if (c.lines.empty()) {
            EXPECT_EQ(out.find("Changing SG"), std::string::npos) << out;
        }
        // Each member's request went out; a read that still timed out landed none of them.
        const int member = !c.put && c.status == ECA_TIMEOUT ? ECA_TIMEOUT : IZELK_NORMAL;
        for (unsigned int i = 0; i < pg.npv; ++i) {
            EXPECT_EQ(pg.pvdata[i].status, member);
            // The status must reach the registry record as well as the caller's PVGroup, as the
            // two are written separately and can be read separately.
            EXPECT_EQ(pelmoTest::record(memberHandle(gh, i)).status, member);
        }
    }
}

// Gives each of four members a different reason not to be read and checks which one the group
// reports. Index order decides: member 0 is skipped by its rule, member 1 supplies
// EZELK_NORDACCESS, and the connection and handle failures behind it do not replace that. Each
// member still keeps its own status.
TEST_F(ZelkGroupTest, MemberStatusesFoldIntoTheGroupStatusInIndexOrder) {
    const unsigned int gh = openGroup("G", {"g:A", "g:B", "g:C", "g:D"});
    PVGroup pg;
    captureStdout([&] { ASSERT_EQ(z.groupAttach(gh, pg), IZELK_NORMAL); });
    pg.pvdata[0].rule = false;                                          // left out, never the group's
    modifyRecord(memberHandle(gh, 1), change_accessRead(0));           // unreadable: the first failure
    modifyRecord(memberHandle(gh, 2), [](Conduit& c) { c.channelRegalia.setConnectFlag(false); });
    {
        RegistryLock lock;
        // The buffers are freed while the record is still in the registry, because after the erase
        // there is no record left to reach them through.
        cs.modify(cs.get<by_handle>().find(memberHandle(gh, 3)), free_dataBuffers());
        cs.erase(memberHandle(gh, 3));  // closed outside the group: not folded in
    }
    CHECK_CONSISTENCY_CA_STATE = false;  // no channel to ask about the disconnected one
    std::string out = captureStdout([&] { EXPECT_EQ(z.groupGet(gh, pg), EZELK_NORDACCESS); });
    CHECK_CONSISTENCY_CA_STATE = true;
    // No member was fit to be read, so no request went out. The count of 2 further down therefore
    // belongs to the second read alone.
    EXPECT_EQ(ScriptedBlock::requests, 0);
    std::vector<int> statuses;
    for (unsigned int i = 0; i < pg.npv; ++i) statuses.push_back(pg.pvdata[i].status);
    EXPECT_EQ(statuses, (std::vector<int>{IZELK_RULE_FALSE, EZELK_NORDACCESS, IZELK_CA_OP_CONN_DOWN, EZELK_INVALID_HANDLE}));
    EXPECT_NE(out.find("Invalid handle = " + std::to_string(memberHandle(gh, 3)) + " for groupMember [3] "),
              std::string::npos);
    EXPECT_EQ(pelmoTest::record(memberHandle(gh, 1)).status, EZELK_NORDACCESS);

    // Rule false alone: that member is left out and the group succeeds.
    modifyRecord(memberHandle(gh, 1), change_accessRead(1));
    // Members 1 and 2 are made readable again, while member 3 still has no record. The next read
    // succeeds because its npv of 3 stops before that member.
    modifyRecord(memberHandle(gh, 2), [](Conduit& c) { c.channelRegalia.setConnectFlag(true); });
    PVGroup two;
    two = pg;
    two.npv = 3;  // fewer than the group's members: the smaller count, after the mismatch lines
    out = captureStdout([&] { EXPECT_EQ(z.groupGet(gh, two), IZELK_NORMAL); });
    EXPECT_TRUE(inOrder(out, {"A MISMATCH IN THE NUMBER OF GROUP MEMBERS DETECTED ",
                              "CLIENT (pvgroup.npv) CLAIMS 3 CONDUITGROUP OBJECT CLAIMS 4",
                              "TAKING SMALLER OF THE TWO NUMBERS "}))
        << out;
    EXPECT_EQ(ScriptedBlock::requests, 2);
    EXPECT_EQ(two.pvdata[0].status, IZELK_RULE_FALSE);
    EXPECT_EQ(two.pvdata[1].status, IZELK_NORMAL);

    // The PVGroup still carries gh, so the mismatch is what gets reported, even though no group is
    // open under gh + 1.
    EXPECT_EQ(z.groupGet(gh + 1, two), EZELK_PVGROUP_GROUPHANDLE_MISMATCH);
}

TEST_F(ZelkGroupTest, ReadMembersHoldTheRepliesOfTheAttemptThatServedAsTheirRecordsDo) {
    // Each reply carries its attempt and its channel; the first block times out, the retry serves.
    static int attempt;
    // These are static so that the captureless lambdas below can use them. Static values outlive
    // the test body, hence the explicit reset before use.
    static std::vector<chtype> types;
    attempt = 1;
    types.clear();
    ConduitGroup::sg.arrayGet = [](CA_SYNC_GID, chtype t, unsigned long, chid ch, void* v) {
        types.push_back(t);
        // Encodes where a reply came from: for handle 3, attempt 1 gives 103 and attempt 2 gives
        // 203. A value left over from the timed-out attempt would therefore be off by 100.
        const double x = 100.0 * attempt + static_cast<double>(reinterpret_cast<std::uintptr_t>(ch) & 0xff);
        if (t == DBR_TIME_DOUBLE) {
            dbr_time_double* r = static_cast<dbr_time_double*>(v);
            r->status = 3;
            r->severity = 1;
            r->stamp.secPastEpoch = 1000u + static_cast<unsigned int>(attempt);
            r->stamp.nsec = 1000000001u;  // no time: kept with 0 nanoseconds
            r->value = x;
        } else if (t == DBR_STS_DOUBLE) {
            dbr_sts_double* r = static_cast<dbr_sts_double*>(v);
            r->status = 4;
            r->severity = 2;
            r->value = x;
        }
        return ECA_NORMAL;
    };
    // The attempt number rises after each block, so requests sent before a block carry the number
    // of that attempt. The first block times out and later ones succeed. This test sets no policy,
    // so the retry relies on the one the group starts with.
    ConduitGroup::sg.block = [](CA_SYNC_GID, ca_real) { return attempt++ == 1 ? ECA_TIMEOUT : ECA_NORMAL; };
    const unsigned int gh = openGroup("G", {"g:A", "g:B", "g:C"});
    PVGroup pg;
    captureStdout([&] { ASSERT_EQ(z.groupAttach(gh, pg), IZELK_NORMAL); });
    pg.pvdata[1].hasTS = false;  // alarm only: the status class
    modifyRecord(memberHandle(gh, 2), [](Conduit& c) {  // a verification that failed before
        c.channelRequestStatusGet.setPreRequestStatus(EZELK_NORDACCESS);
    });
    captureStdout([&] { ASSERT_EQ(z.groupGet(gh, pg), IZELK_NORMAL); });
    // Three members times two attempts. This has to be an ASSERT, because the next check steps
    // three entries into the vector.
    ASSERT_EQ(types.size(), 6u);
    EXPECT_EQ(std::vector<chtype>(types.begin() + 3, types.end()),
              (std::vector<chtype>{DBR_TIME_DOUBLE, DBR_STS_DOUBLE, DBR_TIME_DOUBLE}));
    for (unsigned int i = 0; i < pg.npv; ++i) {
        SCOPED_TRACE(i);
        const unsigned int h = memberHandle(gh, i);
        const PVDataHolder& m = pg.pvdata[i];
        const bool sts = i == 1;
        EXPECT_EQ(m.status, IZELK_NORMAL);
        // 200 marks the second attempt, the one that served, and the low byte of the channel id
        // shows that the reply landed in the right member.
        EXPECT_DOUBLE_EQ(m.val[0].d, 200.0 + ((0x1000 + h) & 0xff));
        EXPECT_EQ(m.alarmStatus, sts ? 4 : 3);
        EXPECT_EQ(m.alarmSeverity, sts ? 2 : 1);
        // Member 1 was read in the status class, which has no time stamp, so its seconds are 0.
        // The others hold 1000 plus attempt 2.
        EXPECT_EQ(m.ts.secPastEpoch, sts ? 0u : 1002u);
        EXPECT_EQ(m.ts.nsec, 0u);
        // Held while c refers directly into the registry; the reference is good only as long as
        // the record is not changed or removed.
        RegistryLock lock;
        const Conduit& c = *cs.find(h);
        // The buffer has to be read through the structure of the class that was requested, sdblval
        // for status and tdblval for time, since the value lies behind a different header in each.
        EXPECT_DOUBLE_EQ(sts ? c.dataBuffer->sdblval.value : c.dataBuffer->tdblval.value, m.val[0].d);
        EXPECT_EQ(c.status, IZELK_NORMAL);
        EXPECT_EQ(c.alarmStatus, m.alarmStatus);
        EXPECT_EQ(c.alarmSeverity, m.alarmSeverity);
        EXPECT_EQ(c.ts.secPastEpoch, m.ts.secPastEpoch);
        EXPECT_EQ(c.ts.nsec, 0u);
        EXPECT_EQ(c.channelRequestMetaData.zelkDbrType, sts ? ZELKNUM::DBR_STS : ZELKNUM::DBR_TIME);
        // The earlier EZELK_NORDACCESS planted in member 2 must have been replaced by this read,
        // not carried along.
        EXPECT_EQ(c.channelRequestStatusGet.preRequestStatus, ECA_NORMAL);
    }

    // The time class again, on a read served at once.
    pg.pvdata[1].hasTS = true;
    // Cleared so that the list holds this read alone: three entries mean one attempt. The attempt
    // counter stands at 3 by now, which gives the 1003 seconds and the 300 in the value.
    types.clear();
    captureStdout([&] { ASSERT_EQ(z.groupGet(gh, pg), IZELK_NORMAL); });
    EXPECT_EQ(types, (std::vector<chtype>{DBR_TIME_DOUBLE, DBR_TIME_DOUBLE, DBR_TIME_DOUBLE}));
    EXPECT_EQ(pg.pvdata[1].ts.secPastEpoch, 1003u);
    EXPECT_DOUBLE_EQ(pg.pvdata[1].val[0].d, 300.0 + ((0x1000 + memberHandle(gh, 1)) & 0xff));
    EXPECT_EQ(pelmoTest::record(memberHandle(gh, 1)).channelRequestMetaData.zelkDbrType, ZELKNUM::DBR_TIME);
}

// A text that is not a number drops its own member from the put, while the others are still sent
// and the group reports the conversion failure. It also checks that an element count lowered or
// raised for one put does not stay in the record.
TEST_F(ZelkGroupTest, GroupSetLeavesOutValuesThatDoNotConvertAndRestoresCounts) {
    const unsigned int gh = openGroup("G", {"g:A", "g:B", "g:C"});
    PVGroup pg;
    captureStdout([&] { ASSERT_EQ(z.groupAttach(gh, pg), IZELK_NORMAL); });
    const unsigned int wide = memberHandle(gh, 2);
    modifyRecord(wide, [](Conduit& c) { c.channelRegalia.setNelem(4); });  // a four-element channel
    modifyRecord(wide, change_dataBufferSize_PRIMITIVE(DBR_DOUBLE));
    for (unsigned int i = 0; i < pg.npv; ++i) {
        // The channels are doubles, so these texts have to be converted before they can be sent;
        // "2.5" converts and ends up as 2.5 in the put buffer.
        pg.pvdata[i].dataType = ZELK_STRING;
        std::strcpy(pg.pvdata[i].val[0].str, "2.5");
    }
    std::strcpy(pg.pvdata[1].val[0].str, "not a number");
    pg.pvdata[2].nelem = 3;  // more than the member holds: its one element only
    const std::string out = captureStdout([&] { EXPECT_EQ(z.groupSet(gh, pg), EZELK_NO_CONVERT); });
    EXPECT_EQ(ScriptedBlock::requests, 2);  // members 0 and 2
    EXPECT_EQ(pg.pvdata[0].status, IZELK_NORMAL);
    EXPECT_EQ(pg.pvdata[1].status, EZELK_NO_CONVERT);
    EXPECT_NE(out.find("CHANNEL: g:B"), std::string::npos) << out;
    EXPECT_EQ(pelmoTest::record(wide).channelRequestMetaDataClient.nelem, 1u);  // restored
    EXPECT_EQ(pelmoTest::record(memberHandle(gh, 1)).status, EZELK_NO_CONVERT);
    {
        RegistryLock lock;
        EXPECT_DOUBLE_EQ(cs.find(memberHandle(gh, 0))->putBuffer->doubleval, 2.5);
    }

    PVGroup empty;
    EXPECT_NE(captureStdout([&] { EXPECT_EQ(z.groupSet(gh, empty), EZELK_EMPTY_GROUP); }).find("EZELK_EMPTY_GROUP"),
              std::string::npos);
    // Now the PVGroup names another group than the one addressed, which is refused as a mismatch.
    // In the last call both handles agree on gh + 7, so the refusal comes from no such group being
    // open.
    pg.groupHandle = gh + 7;
    EXPECT_NE(captureStdout([&] { EXPECT_EQ(z.groupSet(gh, pg), EZELK_PVGROUP_GROUPHANDLE_MISMATCH); })
                  .find("groupSet operation NOT attempted. Client clarification required! "),
              std::string::npos);
    EXPECT_EQ(z.groupSet(gh + 7, pg), EZELK_INVALID_GROUP_HANDLE);
}

TEST_F(ZelkGroupTest, FetchSharesTheDefinitionAndUnknownGroupsAreRefused) {
    const unsigned int gh = openGroup("G", {"g:A"});
    PVGroup pg;
    EXPECT_EQ(z.groupFetch(gh, pg), IZELK_NORMAL);
    EXPECT_EQ(pg.groupHandle, gh);
    // The same pointer, not an equal copy: a change made through pg.pvdata is a change to the
    // definition in PVGroupV.
    EXPECT_EQ(pg.pvdata.get(), PVGroupV[0].pvdata.get());
    PVGroup none;
    const std::string out = captureStdout([&] {
        EXPECT_EQ(z.groupFetch(gh + 1, none), EZELK_UNKNOWN_GROUP);
        EXPECT_EQ(z.groupAttach(gh + 1, none), EZELK_UNKNOWN_GROUP);
        std::vector<double> v;
        std::vector<int> s;
        EXPECT_EQ(z.groupGetScalar(gh + 1, v, s), EZELK_UNKNOWN_GROUP);
        // A refused scalar read appends nothing, so the caller's vectors stay as they were.
        EXPECT_TRUE(v.empty());
    });
    EXPECT_NE(out.find("EZELK_UNKNOWN_GROUP"), std::string::npos);

    // A record that claims members but has no member array is attached, or refused, never read.
    PVGroup hollow;
    hollow.npv = 3;
    hollow.groupHandle = gh;
    // Set and get treat the hollow record differently. Set has no values to send and refuses it;
    // get attaches the group first, which replaces the claimed 3 members by the actual 1.
    captureStdout([&] { EXPECT_EQ(z.groupSet(gh, hollow), EZELK_EMPTY_GROUP); });
    captureStdout([&] { EXPECT_EQ(z.groupGet(gh, hollow), IZELK_NORMAL); });
    EXPECT_EQ(hollow.npv, 1u);
}

TEST_F(ZelkGroupTest, ScalarReadsAppendOneValueAndStatusPerMember) {
    const unsigned int gh = openGroup("G", {"g:A", "g:B", "g:C"});
    std::vector<double> v;
    std::vector<int> s;
    captureStdout([&] {
        // The vectors are not emptied between calls: 3 members read twice give 6 entries. A caller
        // wanting the latest read alone has to clear them.
        EXPECT_EQ(z.groupGetScalar(gh, v, s), IZELK_NORMAL);
        EXPECT_EQ(z.groupGetScalar(gh, v, s), IZELK_NORMAL);
    });
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(s, std::vector<int>(6, IZELK_NORMAL));
    PVGroup pg;
    captureStdout([&] { z.groupFetch(gh, pg); });
    EXPECT_FALSE(pg.pvdata[0].hasTS);  // the plain request, left in the definition
    EXPECT_FALSE(pg.pvdata[0].hasAlarm);
    short a[3] = {};
    int st[3] = {};
    captureStdout([&] { EXPECT_EQ(z.groupGetScalar(gh, a, st), IZELK_NORMAL); });
    // st starts as zeros and IZELK_NORMAL is 1, so this shows that the array form reached the last
    // member.
    EXPECT_EQ(st[2], IZELK_NORMAL);
}

// Starts monitors on a group whose middle member has no record. Statuses and policies are counted
// over the members that do have one, so positions shift: statuses has 2 entries for 3 members, and
// mp[1] goes to member 2. Stopping must then remove the waiting policy again.
TEST_F(ZelkGroupTest, MonitorsSkipMembersWithoutRecordsAndCountSharedChannelsTwice) {
    const unsigned int gh = openGroup("G", {"g:A", "g:B", "g:C"});
    // Not connected: the monitors wait for the connection, so nothing reaches channel access.
    for (unsigned int i = 0; i < 3; ++i) {
        modifyRecord(memberHandle(gh, i), [](Conduit& c) { c.channelRegalia.setConnectFlag(false); });
    }
    {
        RegistryLock lock;
        cs.modify(cs.find(memberHandle(gh, 1)), free_dataBuffers());
        cs.erase(memberHandle(gh, 1));
    }
    std::vector<MonitorPolicy> mp(3);
    std::vector<int> statuses;
    int st = 0;
    const std::string out = captureStdout([&] { st = z.groupMonitorStart(gh, statuses, mp); });
    EXPECT_EQ(st, IZELK_MONITOR_DELAYED_AS_CONN_DOWN) << out;
    EXPECT_EQ(statuses.size(), 2u);
    EXPECT_NE(out.find("Invalid handle = " + std::to_string(memberHandle(gh, 1)) + " for groupMember [1] "),
              std::string::npos);
    // A monitor started on a disconnected channel is kept in the record's waiting list, so that is
    // where the policy can be found.
    const std::vector<MonitorPolicy> waiting = pelmoTest::record(memberHandle(gh, 2)).mpInWaitingV;
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].getID(), mp[1].getID());  // the second policy went to the second valid member

    const std::string stopped = captureStdout([&] { st = z.groupMonitorStop(gh, statuses); });
    EXPECT_EQ(st, IZELK_NORMAL) << stopped;
    EXPECT_TRUE(pelmoTest::record(memberHandle(gh, 2)).mpInWaitingV.empty());

    std::vector<unsigned int> ids;
    EXPECT_EQ(z.groupMonitorStart(gh + 1, statuses, ids), EZELK_INVALID_GROUP_HANDLE);
    EXPECT_EQ(z.groupMonitorStop(gh + 1, statuses), EZELK_INVALID_GROUP_HANDLE);
}

// Five members refer to one record, and each start adds another waiting monitor to it. Four are
// accepted and the fifth exceeds the limit per channel, so waiting monitors count toward the
// limit. The group reports the delayed start of the earlier members, not the last one's failure,
// and ids has an entry for the refused member too.
TEST_F(ZelkGroupTest, MembersSharingOneChannelStartItsMonitorsOnceEach) {
    EXPECT_EQ(z.groupDefine("S", std::vector<std::string>(5, "g:same")), ECA_NORMAL);
    const unsigned int h = connectedDouble("g:same");
    modifyRecord(h, [](Conduit& c) { c.channelRegalia.setConnectFlag(false); });
    unsigned int* handles = new unsigned int[5]{h, h, h, h, h};
    ConduitGroup g("S", nullptr, 5, 5, handles);
    {
        RegistryLock lock;
        gs.insert(g);
    }
    std::vector<int> statuses;
    std::vector<unsigned int> ids;
    int st = 0;
    const std::string out = captureStdout([&] { st = z.groupMonitorStart(g.groupHandle, statuses, ids); });
    EXPECT_EQ(st, IZELK_MONITOR_DELAYED_AS_CONN_DOWN) << out;
    const int waits = IZELK_MONITOR_DELAYED_AS_CONN_DOWN;  // started when the channel connects
    EXPECT_EQ(statuses, (std::vector<int>{waits, waits, waits, waits, EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED}));
    EXPECT_EQ(ids.size(), 5u);
}

}  // namespace
