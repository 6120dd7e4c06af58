// Groups against the test IOC: opening, reading and writing through channel access's synchronous
// groups, the group status of unserved, unreadable and disconnected members, a paused IOC (the
// group times out and no late reply lands afterwards), a killed and restarted IOC, close-all.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "zelk.h"

using pelmoTest::captureStdout;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

const char* const kUnserved = "pelmoTest:nowhere";

class GroupLive : public ::testing::Test {
protected:
    void TearDown() override {
        captureStdout([&] { z.terminate(); });
        EXPECT_TRUE(cs.empty());
        EXPECT_TRUE(gs.empty());
    }

    unsigned int open(const char* group, std::vector<std::string> members) {
        EXPECT_EQ(z.groupDefine(group, members), ECA_NORMAL);
        unsigned int gh = 0;
        captureStdout([&] { EXPECT_EQ(z.groupOpen(group, gh), ECA_NORMAL); });
        return gh;
    }
    static unsigned int member(unsigned int gh, unsigned int i) {
        RegistryLock lock;
        return gs.get<by_groupHandle>().find(gh)->mHandle[i];
    }
    static bool connected(unsigned int gh, unsigned int n, bool want) {
        for (unsigned int i = 0; i < n; ++i) {
            RegistryLock lock;
            auto it = cs.get<by_handle>().find(member(gh, i));
            if (it == cs.get<by_handle>().end() || it->channelRegalia.connectFlag != want) return false;
        }
        return true;
    }
    static void setGetTimeout(unsigned int gh, double t, double delta, unsigned short tries) {
        ChannelTimeoutPolicy p;
        p.setTimeout(t);
        p.setDefaultTimeout(t);
        p.setDeltaTimeout(delta);
        p.setNtries(tries);
        RegistryLock lock;
        auto& idx = gs.get<by_groupHandle>();
        idx.modify(idx.find(gh), change_channelTimeoutPolicySGGet(p));
    }
    int read(unsigned int gh, PVGroup& pg, std::string* out = nullptr) {
        int st = 0;
        const std::string text = captureStdout([&] { st = z.groupGet(gh, pg); });
        if (out) *out = text;
        return st;
    }

    ZELK z;
};

TEST_F(GroupLive, AttachedReadFillsServedMembersAndTheUnservedNameIsTheGroupStatus) {
    const unsigned int gh =
        open("G", {"pelmoTest:double", "pelmoTest:wfDouble", "pelmoTest:string", "pelmoTest:enum16", kUnserved});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 4, true); }, 10s));

    PVGroup fresh;  // attached by the read itself: the state of the unserved member, nothing read
    EXPECT_EQ(read(gh, fresh), IZELK_CS_NEVER_CONN);

    PVGroup pg;
    captureStdout([&] { EXPECT_EQ(z.groupAttach(gh, pg), IZELK_CS_NEVER_CONN); });
    std::string out;
    EXPECT_EQ(read(gh, pg, &out), IZELK_CS_NEVER_CONN) << out;
    for (unsigned int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pg.pvdata[i].status, IZELK_NORMAL);
        EXPECT_NE(pg.pvdata[i].ts.secPastEpoch, 0u);
        EXPECT_EQ(pg.pvdata[i].alarmSeverity >= 0, true);
    }
    EXPECT_DOUBLE_EQ(pg.pvdata[0].getAsDouble(0), 3.25);
    EXPECT_EQ(pg.pvdata[1].nelem, 10u);
    EXPECT_DOUBLE_EQ(pg.pvdata[1].getAsDouble(1), 2.5);
    EXPECT_EQ(pg.pvdata[2].getAsString(0), "hello pelmo");
    EXPECT_EQ(pg.pvdata[3].getAsString(0), "two");
    EXPECT_EQ(pg.pvdata[4].status, IZELK_CS_NEVER_CONN);
    EXPECT_NE(out.find("CHANNEL: pelmoTest:nowhere"), std::string::npos) << out;

    // The scalar form: one value and one status per member, the enumeration as its state text.
    std::vector<std::string> texts;
    std::vector<int> statuses;
    captureStdout([&] { EXPECT_EQ(z.groupGetScalar(gh, texts, statuses), IZELK_CS_NEVER_CONN); });
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[3], "two");
    std::vector<unsigned short> states;
    captureStdout([&] { z.groupGetScalar(gh, states, statuses); });
    EXPECT_EQ(states[3], 2);
}

TEST_F(GroupLive, RuleFalseAndUnreadableMembersAreLeftOutInIndexOrder) {
    const unsigned int gh = open("G", {"pelmoTest:noread", "pelmoTest:double", "pelmoTest:long", kUnserved});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 3, true); }, 10s));
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    std::string out;
    EXPECT_EQ(read(gh, pg, &out), EZELK_NORDACCESS) << out;  // before the unserved member's 600
    EXPECT_EQ(pg.pvdata[1].status, IZELK_NORMAL);
    EXPECT_EQ(pg.pvdata[3].status, IZELK_CS_NEVER_CONN);

    pg.pvdata[0].rule = false;  // the unreadable one is still verified, so its code stands
    pg.pvdata[2].rule = false;
    EXPECT_EQ(read(gh, pg), EZELK_NORDACCESS);
    EXPECT_EQ(pg.pvdata[2].status, IZELK_RULE_FALSE);
    EXPECT_EQ(pg.pvdata[1].status, IZELK_NORMAL);
}

TEST_F(GroupLive, PausedIocTimesOutAndNoLateReplyLandsAfterResume) {
    const unsigned int gh = open("G", {"pelmoTest:double", "pelmoTest:long"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 2, true); }, 10s));
    setGetTimeout(gh, 0.3, 0.1, 1);
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });

    pelmoTest::TestIoc::instance().pause();
    std::string out;
    EXPECT_EQ(read(gh, pg, &out), ECA_TIMEOUT);
    EXPECT_NE(out.find("No of(additional) tries=1"), std::string::npos) << out;
    EXPECT_EQ(pg.pvdata[0].status, IZELK_NORMAL);  // its request went out
    EXPECT_EQ(pg.pvdata[1].status, IZELK_NORMAL);
    {
        RegistryLock lock;
        cs.find(member(gh, 0))->dataBuffer->tdblval.value = -999.0;
    }

    // The string form falls back to a fresh get per member: still one entry per member.
    std::vector<std::string> texts = {"left", "by", "caller"};
    std::vector<int> statuses;
    out = captureStdout([&] { z.groupGetScalar(gh, texts, statuses); });
    EXPECT_NE(out.find("SG TIMEOUT OCCURRED. REVERTING TO ASYNCHRNOUS GET"), std::string::npos) << out;
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(statuses.size(), 2u);

    pelmoTest::TestIoc::instance().resume();
    std::this_thread::sleep_for(1500ms);  // any late reply would have landed by now
    {
        RegistryLock lock;
        EXPECT_DOUBLE_EQ(cs.find(member(gh, 0))->dataBuffer->tdblval.value, -999.0);
    }
    setGetTimeout(gh, 5.0, 2.0, 2);
    EXPECT_EQ(read(gh, pg), IZELK_NORMAL);
    EXPECT_DOUBLE_EQ(pg.pvdata[0].getAsDouble(0), 3.25);
}

// Under the sanitizer build a reply written into a freed buffer is a use-after-free report from
// a channel-access thread. The IOC is paused until the group is blocking, an event that outgrows
// the member's buffer (a monitor's) replaces it, and only then does the reply come.
TEST_F(GroupLive, ReplyInFlightNeverLandsInABufferAMonitorReplaced_PausesIoc) {
    static std::atomic<bool> blocking{false};
    struct BlockSeen {
        BlockSeen() : saved(ConduitGroup::sg) {
            blocking = false;
            ConduitGroup::sg.block = [](CA_SYNC_GID id, ca_real t) {
                blocking = true;
                return channelAccessSyncGroupCalls().block(id, t);
            };
        }
        ~BlockSeen() { ConduitGroup::sg = saved; }
        SyncGroupCalls saved;
    } seen;

    const unsigned int gh = open("G", {"pelmoTest:wfDouble"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 1, true); }, 10s));
    setGetTimeout(gh, 20.0, 0.1, 1);
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    const unsigned int h = member(gh, 0);

    pelmoTest::TestIoc::instance().pause();
    std::thread monitor([h] {
        if (waitFor([] { return blocking.load(); }, 10s)) {
            std::this_thread::sleep_for(200ms);  // the request is out and waiting on the IOC
            pelmoTest::DbrEvent grow(DBR_TIME_DOUBLE, 40, ECA_NORMAL, h);
            RegistryLock lock;
            auto& idx = cs.get<by_handle>();
            idx.modify(idx.find(h), change_eventHandlerArgs(grow.args));
        }
        pelmoTest::TestIoc::instance().resume();
    });
    std::string out;
    const int st = read(gh, pg, &out);
    monitor.join();
    ASSERT_TRUE(blocking.load());
    EXPECT_NE(out.find("CHANGE OF BUFFER SIZE"), std::string::npos) << out;  // the buffer was replaced
    EXPECT_EQ(st, IZELK_NORMAL) << out;
    EXPECT_EQ(pg.pvdata[0].status, IZELK_NORMAL);
    EXPECT_DOUBLE_EQ(pg.pvdata[0].getAsDouble(1), 2.5);
    EXPECT_DOUBLE_EQ(pg.pvdata[0].getAsDouble(3), 5.0);
    EXPECT_NE(pg.pvdata[0].ts.secPastEpoch, 0u);
}

TEST_F(GroupLive, KilledIocFoldsTheDisconnectAndTheRestartedIocIsReadAgain) {
    const unsigned int gh = open("G", {"pelmoTest:double", "pelmoTest:long"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 2, true); }, 10s));
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    EXPECT_EQ(read(gh, pg), IZELK_NORMAL);

    pelmoTest::TestIoc::instance().kill();
    ASSERT_TRUE(waitFor([&] { return connected(gh, 2, false); }, 60s));
    EXPECT_EQ(read(gh, pg), IZELK_CA_OP_CONN_DOWN);
    EXPECT_EQ(pg.pvdata[1].status, IZELK_CA_OP_CONN_DOWN);

    pelmoTest::TestIoc::instance().start();
    ASSERT_TRUE(waitFor([&] { return connected(gh, 2, true); }, 60s));
    EXPECT_EQ(read(gh, pg), IZELK_NORMAL);
    EXPECT_EQ(pg.pvdata[1].getAsLong(0), 123456);
}

TEST_F(GroupLive, GroupSetWritesEveryMemberLeavesOutAnUnknownStateAndRestoresCounts) {
    const unsigned int gh = open("S", {"pelmoTest:setpoint", "pelmoTest:wfFloat", "pelmoTest:enum2"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 3, true); }, 10s));
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    const unsigned int wf = member(gh, 1);
    const unsigned int native = z.handleHelper.getNelemClient(wf);
    ASSERT_GT(native, 3u);

    pg.pvdata[0].dataType = ZELK_DOUBLE;
    pg.pvdata[0].val[0].d = 4.5;
    pg.pvdata[1].dataType = ZELK_DOUBLE;
    pg.pvdata[1].nelem = 3;
    for (int i = 0; i < 3; ++i) pg.pvdata[1].val[i].d = 10.5 + i;
    PVDataHolder before;
    captureStdout([&] { z.get(member(gh, 2), before); });
    pg.pvdata[2].dataType = ZELK_STRING;
    std::strcpy(pg.pvdata[2].val[0].str, "no such state");

    std::string out;
    int st = 0;
    out = captureStdout([&] { st = z.groupSet(gh, pg); });
    EXPECT_NE(st, IZELK_NORMAL) << out;
    EXPECT_EQ(pg.statusGroup, st);
    EXPECT_EQ(pg.pvdata[2].status, st);
    EXPECT_EQ(pg.pvdata[0].status, IZELK_NORMAL);
    EXPECT_EQ(z.handleHelper.getNelemClient(wf), native);  // restored after the put

    PVDataHolder a, b(native), c;
    captureStdout([&] {
        z.get(member(gh, 0), a);
        z.get(wf, b);
        z.get(member(gh, 2), c);
    });
    EXPECT_DOUBLE_EQ(a.getAsDouble(0), 4.5);
    EXPECT_DOUBLE_EQ(b.getAsDouble(0), 10.5);
    EXPECT_DOUBLE_EQ(b.getAsDouble(2), 12.5);
    EXPECT_EQ(c.getAsString(0), before.getAsString(0));
}

TEST_F(GroupLive, CloseAllEmptiesTheListsAndGroupNumberingStartsAgain) {
    const unsigned int first = open("G", {"pelmoTest:double"});
    open("H", {"pelmoTest:long"});
    EXPECT_EQ(first, 1u);
    captureStdout([&] { EXPECT_EQ(z.terminate(), ECA_NORMAL); });
    EXPECT_TRUE(PVGroupV.empty());
    EXPECT_TRUE(gs.empty());
    EXPECT_TRUE(cs.empty());
    EXPECT_EQ(open("G", {"pelmoTest:double"}), 1u);
    PVGroup pg;
    EXPECT_EQ(read(1, pg), IZELK_NORMAL);
}

}  // namespace
