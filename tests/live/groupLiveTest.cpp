// Groups against the test IOC: opening, reading and writing through channel access's synchronous
// groups, the group status of unserved, unreadable and disconnected members, a paused IOC (the
// group times out and no late reply lands afterwards), a killed and restarted IOC, close-all.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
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

TEST_F(GroupLive, ReadMembersEndWithTheNamesAFullFillGivesWhateverNamesTheyCameWith) {
    const unsigned int gh = open("G", {"pelmoTest:double", "pelmoTest:long", "pelmoTest:string", "pelmoTest:enum16"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 4, true); }, 10s));
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    std::strcpy(pg.pvdata[0].pv, "pelmoTest:other");  // another name
    pg.pvdata[1].device[3] = '\0';                    // the device cut short
    std::strcpy(pg.pvdata[2].attrib, "stringy");       // a longer attribute
    pg.pvdata[3].pvAlias[std::strlen(pg.pvdata[3].pvAlias) + 1] = 'x';  // past the terminator: kept
    std::vector<PVDataHolder> expected(4);
    for (unsigned int i = 0; i < 4; ++i) {
        expected[i] = pg.pvdata[i];
        RegistryLock lock;
        cs.get<by_handle>().find(member(gh, i))->getPVDataHolder(expected[i]);
    }
    ASSERT_EQ(read(gh, pg), IZELK_NORMAL);
    for (unsigned int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const PVDataHolder& m = pg.pvdata[i];
        EXPECT_EQ(std::memcmp(m.pv, expected[i].pv, sizeof m.pv), 0);
        EXPECT_EQ(std::memcmp(m.pvAlias, expected[i].pvAlias, sizeof m.pvAlias), 0);
        EXPECT_EQ(std::memcmp(m.device, expected[i].device, sizeof m.device), 0);
        EXPECT_EQ(std::memcmp(m.attrib, expected[i].attrib, sizeof m.attrib), 0);
    }
    EXPECT_STREQ(pg.pvdata[0].pv, "pelmoTest:double");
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
    EXPECT_EQ(pg.pvdata[0].status, ECA_TIMEOUT);  // its request went out, and no reply landed
    EXPECT_EQ(pg.pvdata[1].status, ECA_TIMEOUT);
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
    unsigned int enumMember = member(gh, 2);  // its states come with the connection's control get
    ASSERT_TRUE(waitFor([&] { return z.initCallbackComplete(&enumMember, 1); }, 10s));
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

// The put is sent by a replaced channel-access call that first regrows the member's put buffer
// (freeing the old one), as a reconnection may while the group is being issued; what it sends must
// still be the value set (under the sanitizer build, reading the freed buffer is a report).
TEST_F(GroupLive, GroupPutIsSentFromMemoryARegrownPutBufferDoesNotFree) {
    static unsigned int regrown = 0;
    static double seen = 0;
    struct RegrowingPut {
        RegrowingPut() : saved(ConduitGroup::sg) {
            ConduitGroup::sg.arrayPut = [](CA_SYNC_GID id, chtype type, unsigned long count, chid channel,
                                          const void* value) {
                {
                    RegistryLock lock;
                    auto& idx = cs.get<by_handle>();
                    idx.modify(idx.find(regrown), [](Conduit& c) {
                        c.channelRequestMetaPrimitive.byteSize = 0;  // too small: the sizing frees and reallocates
                        change_dataBufferSize_PRIMITIVE(c.channelRegalia.dataType)(c);
                    });
                }
                std::memcpy(&seen, value, sizeof seen);
                return channelAccessSyncGroupCalls().arrayPut(id, type, count, channel, value);
            };
        }
        ~RegrowingPut() { ConduitGroup::sg = saved; }
        SyncGroupCalls saved;
    };

    const unsigned int gh = open("S", {"pelmoTest:setpoint"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 1, true); }, 10s));
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    regrown = member(gh, 0);
    pg.pvdata[0].dataType = ZELK_DOUBLE;
    pg.pvdata[0].val[0].d = 31.5;
    seen = 0;
    int st = 0;
    {
        RegrowingPut replaced;
        const std::string out = captureStdout([&] { st = z.groupSet(gh, pg); });
        EXPECT_EQ(st, IZELK_NORMAL) << out;
    }
    EXPECT_EQ(seen, 31.5);
    PVDataHolder back;
    captureStdout([&] { z.get(regrown, back); });
    EXPECT_DOUBLE_EQ(back.getAsDouble(0), 31.5);
}

// The names are also open outside the group, one of them twice in it, one never served: the
// batch answers must be the lookups one by one, messages included, and a member closed outside
// the group must give 0 as the lookup does.
TEST_F(GroupLive, MemberHandlesAndEnumTestsInOneGoAnswerAsOneByOne) {
    unsigned int alone[3] = {};
    const char* standalone[] = {"pelmoTest:enum16", "pelmoTest:double", "pelmoTest:wfDouble"};
    captureStdout([&] {
        for (int k = 0; k < 3; ++k) z.open(standalone[k], alone[k]);
    });
    const unsigned int gh = open("G", {"pelmoTest:enum16", "pelmoTest:double", "pelmoTest:wfDouble", kUnserved,
                                       " pelmoTest:double", "pelmoTest:long"});
    ASSERT_TRUE(waitFor([&] { return connected(gh, 3, true) && z.handleHelper.isChannelConnected(alone[2]); }, 10s));
    PVGroup pg;
    captureStdout([&] { z.groupAttach(gh, pg); });
    const unsigned int n = pg.npv;
    ASSERT_EQ(n, 6u);

    auto both = [&](const char* when) {
        std::vector<const char*> names;
        std::vector<unsigned int> one;
        for (unsigned int j = 0; j < n; ++j) {
            names.push_back(pg.pvdata[j].getPVName());
            one.push_back(z.handleHelper.getHandleFromPVWithinGroup(names.back(), gh));
        }
        std::vector<unsigned int> batch(n, 77);
        z.handleHelper.getHandlesFromPVsWithinGroup(names.data(), n, gh, batch.data());
        EXPECT_EQ(batch, one) << when;
        return batch;
    };
    const std::vector<unsigned int> handles = both("all open");
    for (unsigned int j = 0; j < 3; ++j) {
        EXPECT_EQ(handles[j], member(gh, j));
        EXPECT_NE(handles[j], alone[j]);
    }
    EXPECT_EQ(handles[4], handles[1]);  // the equal names share the first handle

    // Every kind of handle, each asked twice from the same record state: the batch must leave the
    // control cache counts and print as the questions one by one do.
    std::vector<unsigned int> asked(handles);
    asked.insert(asked.end(), {alone[0], alone[1], alone[2], 0u, 99999u});
    const unsigned int wf = handles[2];
    auto ctrlCacheCounts = [&] {
        std::vector<unsigned int> v;
        RegistryLock lock;
        for (unsigned int h : asked) {
            auto it = cs.get<by_handle>().find(h);
            v.push_back(it == cs.get<by_handle>().end() ? 0 : it->channelRequestMetaCtrl.nelemCache);
        }
        return v;
    };
    std::vector<char> single;
    captureStdout([&] { z.handleHelper.setNelemToRetrieveFromCtrlCache(wf, 2); });
    const std::string singleOut = captureStdout([&] {
        for (unsigned int h : asked) single.push_back(z.handleHelper.isEnum(h));
    });
    const std::vector<unsigned int> singleCounts = ctrlCacheCounts();
    captureStdout([&] { z.handleHelper.setNelemToRetrieveFromCtrlCache(wf, 2); });
    std::unique_ptr<bool[]> answers(new bool[asked.size()]);
    std::unique_ptr<bool[]> decided(new bool[asked.size()]);
    const std::string batchOut = captureStdout([&] {
        z.handleHelper.isEnum(asked.data(), static_cast<unsigned int>(asked.size()), answers.get(), decided.get());
        for (std::size_t k = 0; k < asked.size(); ++k) {
            if (!decided[k]) {
                answers[k] = z.handleHelper.isEnum(asked[k]);  // as the gateway asks, at its position
            }
        }
    });
    EXPECT_EQ(batchOut, singleOut);
    EXPECT_EQ(ctrlCacheCounts(), singleCounts);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        EXPECT_EQ(answers[k], single[k] != 0) << "handle " << asked[k];
    }
    EXPECT_TRUE(answers[0]);  // the enumeration member
    EXPECT_FALSE(answers[1]);

    captureStdout([&] { EXPECT_EQ(z.closeChannel(handles[5]), ECA_NORMAL); });
    const std::vector<unsigned int> after = both("one member closed outside the group");
    EXPECT_EQ(after[5], 0u);
    EXPECT_EQ(after[1], handles[1]);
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

namespace {

/// Per member the holder and the group's arrays, and per record its status, request statuses and
/// request descriptions.
std::string membersText(unsigned int gh, const PVGroup& pg) {
    std::ostringstream o;
    RegistryLock lock;
    const ConduitGroup& g = *gs.get<by_groupHandle>().find(gh);
    for (unsigned int i = 0; i < pg.npv; ++i) {
        const PVDataHolder& m = pg.pvdata[i];
        o << i << ": " << m.status << " " << m.dataType << " " << m.dbrDataType << " " << m.nelem << " "
          << m.alarmStatus << " " << m.alarmSeverity << " " << (m.ts.secPastEpoch != 0) << " " << m.pv << " | "
          << g.mStatus[i] << " " << g.mRule[i];
        auto it = cs.get<by_handle>().find(g.mHandle[i]);
        if (it == cs.get<by_handle>().end()) {
            o << " | no record\n";
            continue;
        }
        const Conduit& c = *it;
        for (const ChannelRequestStatus* s : {&c.channelRequestStatusGet, &c.channelRequestStatusPut}) {
            o << " | " << s->preRequestStatus << " " << s->requestStatus << " " << s->callbackStatus << " "
              << s->callbackProgressKind;
        }
        for (const ChannelRequestMetaData* d : {static_cast<const ChannelRequestMetaData*>(&c.channelRequestMetaData),
                                                static_cast<const ChannelRequestMetaData*>(&c.channelRequestMetaDataClient),
                                                static_cast<const ChannelRequestMetaData*>(&c.channelRequestMetaPrimitive)}) {
            o << " | " << d->dataType << " " << d->dbrDataType << " " << d->nelem << " " << d->offset << " "
              << d->zelkDbrType;
        }
        o << " | " << c.status << " " << c.channelRegalia.connectFlag << "\n";
    }
    return o.str();
}

}  // namespace

TEST_F(GroupLive, GroupGetAndSetOverMixedMembersLeaveEachMembersRecordAndLines) {
    const std::vector<std::string> names = {"pelmoTest:double", "pelmoTest:wfDouble", "pelmoTest:noread", kUnserved,
                                            "pelmoTest:long",   "pelmoTest:string",   "pelmoTest:enum16",
                                            "pelmoTest:double", "pelmoTest:counter",  "pelmoTest:readonly",
                                            "pelmoTest:major"};
    std::vector<std::vector<int>> statuses;  // per call, each member's
    auto keepStatuses = [&](const PVGroup& pg) {
        statuses.emplace_back();
        for (unsigned int i = 0; i < pg.npv; ++i) {
            statuses.back().push_back(pg.pvdata[i].status);
        }
    };
    auto run = [&] {
        const unsigned int gh = open("G", names);
        EXPECT_TRUE(waitFor(
            [&] {
                for (unsigned int i : {0u, 1u, 2u, 4u, 5u, 6u, 8u, 9u, 10u}) {
                    RegistryLock lock;
                    auto it = cs.get<by_handle>().find(member(gh, i));
                    if (it == cs.get<by_handle>().end() || !it->channelRegalia.connectFlag) return false;
                }
                return true;
            },
            10s));
        PVGroup pg;
        captureStdout([&] { z.groupAttach(gh, pg); });
        std::ostringstream o;
        pg.pvdata[1].nelem = 3;       // the client count changes, with its lines
        pg.pvdata[4].rule = false;    // left out
        pelmoTest::modifyRecord(member(gh, 8), [](Conduit& c) {  // its preparation changes the request
            c.channelRequestDataTypePolicy.setRequestKind(ZELKNUM::LOWEST_DATATYPE);
        });
        pelmoTest::modifyRecord(member(gh, 5), [](Conduit& c) {  // the consistency check corrects it
            c.channelRegalia.setConnectFlag(false);
        });
        captureStdout([&] { EXPECT_EQ(z.closeChannel(member(gh, 10)), ECA_NORMAL); });  // closed outside
        for (int k = 0; k < 2; ++k) {
            int st = 0;
            const std::string out = captureStdout([&] { st = z.groupGet(gh, pg); });
            o << "get " << st << " " << pg.statusGroup << "\n" << out << membersText(gh, pg);
            keepStatuses(pg);
        }
        // Every value read written back (the waveform left out, so the IOC keeps its values).
        pg.pvdata[1].rule = false;
        pg.pvdata[0].nelem = 2;  // more than the member holds: its count goes back afterwards
        int st = 0;
        const std::string out = captureStdout([&] { st = z.groupSet(gh, pg); });
        o << "set " << st << " " << pg.statusGroup << "\n" << out << membersText(gh, pg);
        keepStatuses(pg);
        captureStdout([&] { z.terminate(); });
        return o.str();
    };
    const std::string single = run();
    // each member's own outcome, as its single request gives it: no read access, never
    // connected, rule false, down (the consistency check), closed outside the group; the set adds
    // no write access and the waveform left out
    const std::vector<int> got = {IZELK_NORMAL, IZELK_NORMAL, EZELK_NORDACCESS, IZELK_CS_NEVER_CONN,
                                  IZELK_RULE_FALSE, IZELK_CA_OP_CONN_DOWN, IZELK_NORMAL, IZELK_NORMAL,
                                  IZELK_NORMAL, IZELK_NORMAL, EZELK_INVALID_HANDLE};
    const std::vector<int> set = {IZELK_NORMAL, IZELK_RULE_FALSE, EZELK_NOWTACCESS, IZELK_CS_NEVER_CONN,
                                  IZELK_RULE_FALSE, IZELK_CA_OP_CONN_DOWN, IZELK_NORMAL, IZELK_NORMAL,
                                  IZELK_NORMAL, EZELK_NOWTACCESS, EZELK_INVALID_HANDLE};
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], got);
    EXPECT_EQ(statuses[1], got);  // the second get finds everything prepared
    EXPECT_EQ(statuses[2], set);
    EXPECT_NE(single.find("get " + std::to_string(EZELK_NORDACCESS) + " "), std::string::npos) << single;
    EXPECT_NE(single.find("set " + std::to_string(EZELK_NOWTACCESS) + " "), std::string::npos) << single;
    EXPECT_NE(single.find("i.e., From: 10 To: 3"), std::string::npos) << single;
    EXPECT_NE(single.find("CHANNEL: pelmoTest:noread"), std::string::npos) << single;
    EXPECT_NE(single.find("for groupMember [10] "), std::string::npos) << single;
}
