// The connection manager against the test IOC: opening (single, alias, lists, deferred), what the
// connection handler leaves in a record, access rights, monitors, closing and stopping, bad input.
// The IOC keeps running throughout; the kill and restart cases live in connectReconnectTest.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "iocHarness.h"
#include "registryFixture.h"

using pelmoTest::record;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

#if defined(__SANITIZE_THREAD__)
/// Under ThreadSanitizer a circuit must not be torn down from its own thread: the EPICS thread
/// library then detaches a thread that the sanitizer has already seen joined, and the sanitizer
/// stops the process. A channel outside the registry keeps the circuit of the current context.
ca_client_context* heldIn = nullptr;
void holdCircuit() {
    ca_client_context* current = ca_current_context();
    if (current == nullptr || current == heldIn) {
        return;
    }
    chid holder = nullptr;
    // The priority of the library's channels: each priority has a circuit of its own.
    ca_create_channel("pelmoTest:string", nullptr, nullptr, CA_PRIORITY_MAX, &holder);
    ca_pend_io(5.0);
    heldIn = current;
}
#else
void holdCircuit() {}
#endif

/// One Connect per test; everything it opened is closed and the numbering reset afterwards.
class ConnectLive : public ::testing::Test {
protected:
    void TearDown() override {
        holdCircuit();
        zc.terminate();
        EXPECT_TRUE(cs.empty());
    }

    unsigned int open(const char* name) {
        unsigned int h = 0;
        EXPECT_EQ(ECA_NORMAL, zc.open(name, h)) << name;
        EXPECT_NE(0u, h) << name;
        return h;
    }

    /// The record's value as a value record, filled under the lock as every reader does.
    static PVDataHolder value(unsigned int h, unsigned int n = 1) {
        PVDataHolder pvd(n);
        RegistryLock lock;
        auto it = cs.get<by_handle>().find(h);
        if (it != cs.get<by_handle>().end()) {
            it->getPVDataHolder(pvd);
        }
        return pvd;
    }

    static bool connectionRequestsDone(Connect& c, unsigned int h) { return c.initCallbackComplete(&h, 1); }

    Connect zc;
};

// --- opening -----------------------------------------------------------------------------------

TEST_F(ConnectLive, FirstOpenCreatesPreemptiveContextAndSameNameGivesOneRecord) {
    const unsigned int h = open("pelmoTest:double");
    ASSERT_NE(nullptr, ca_current_context());
    EXPECT_EQ(1, ca_preemtive_callback_is_enabled());

    EXPECT_EQ(h, open("pelmoTest:double"));
    EXPECT_EQ(h, open("   pelmoTest:double  "));
    EXPECT_EQ(1u, cs.size());

    unsigned int ha = 0;
    EXPECT_EQ(ECA_NORMAL, zc.open("pelmoTest:long", "  longAlias ", ha));
    EXPECT_EQ("longAlias", record(ha).pvAlias);
    EXPECT_EQ(ha, open("longAlias"));
    EXPECT_EQ(2u, cs.size());
}

TEST_F(ConnectLive, OpenNeverReturnsBeforeTheFirstValueArrived) {
    // The first get is marked pending in the step that shows the channel connected; a late mark
    // would let open return early, or overwrite the completion and make it wait the full 0.4 s.
    // Another channel keeps the circuit: a channel created while the circuit of the last one
    // closed shuts down joins the dying circuit and connects only after a new search.
    open("pelmoTest:long");
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const Clock::time_point t0 = Clock::now();
        const unsigned int h = open("pelmoTest:double");
        const double took = secondsSince(t0);
        const Conduit c = record(h);
        ASSERT_TRUE(c.channelRegalia.connectFlag);
        ASSERT_EQ(ZELKNUM::COMPLETE, c.channelRequestStatusGet.callbackProgressKind);
        const PVDataHolder pvd = value(h);
        EXPECT_DOUBLE_EQ(3.25, pvd.val[0].d);
        EXPECT_EQ(0, pvd.alarmSeverity);
        EXPECT_NE(0u, pvd.ts.secPastEpoch);
        EXPECT_LT(took, 0.4);
        ASSERT_EQ(ECA_NORMAL, zc.close(h));
    }
}

TEST_F(ConnectLive, UnservedNameReturnsAfterOpenTimeoutNotConnected) {
    const Clock::time_point t0 = Clock::now();
    const unsigned int h = open("pelmoTest:noSuchRecord");
    const double took = secondsSince(t0);
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 1.5);
    const Conduit c = record(h);
    EXPECT_FALSE(c.channelRegalia.connectFlag);
    EXPECT_EQ(IZELK_CS_NEVER_CONN, c.channelRegalia.zelkConnectionState);
    EXPECT_NE(nullptr, c.channelRegalia.channelID);
    EXPECT_FALSE(zc.isChannelConnected(h));
}

TEST_F(ConnectLive, DeferredOpensConnectInOneWaitAndRestoreThePolicy) {
    zc.channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_PEND_EVENT);
    zc.openPrepare();
    EXPECT_EQ(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT, zc.channelOpenPolicy.getWhenToFlushSendBuffer());
    const char* names[] = {"pelmoTest:long", "pelmoTest:string", "pelmoTest:wf256"};
    std::vector<unsigned int> hs;
    const Clock::time_point t0 = Clock::now();
    for (const char* n : names) {
        hs.push_back(open(n));
    }
    EXPECT_LT(secondsSince(t0), 0.2);  // queued only
    EXPECT_EQ(ECA_NORMAL, zc.openNow());
    for (unsigned int h : hs) {
        EXPECT_TRUE(zc.isChannelConnected(h));
    }
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zc.channelOpenPolicy.getWhenToFlushSendBuffer());
    EXPECT_EQ(ZELKNUM::WITH_POLL, zc.channelOpenPolicy.getFlushSendBufferKind());
    EXPECT_DOUBLE_EQ(0.4, zc.channelOpenPolicy.getTimeout());
}

TEST_F(ConnectLive, ListOpenOfThousandNamesWaitsOnce) {
    // 1000 distinct names: a few served, the rest not. One wait for the whole list, not one each.
    std::vector<std::string> names = {"pelmoTest:double", "pelmoTest:long", "pelmoTest:counter"};
    for (int i = names.size(); i < 1000; ++i) {
        names.push_back("pelmoTest:absent" + std::to_string(i));
    }
    std::vector<unsigned int> hs;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ECA_NORMAL, zc.open(names, hs));
    const double took = secondsSince(t0);
    ASSERT_EQ(1000u, hs.size());
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(1000u, cs.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(zc.isChannelConnected(hs[i])) << names[i];
    }
    EXPECT_FALSE(zc.isChannelConnected(hs[999]));
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zc.channelOpenPolicy.getWhenToFlushSendBuffer());

    // An empty list still flushes and restores the policy.
    zc.channelOpenPolicy.setFlushSendBufferKind(ZELKNUM::WITH_PEND_IO);
    std::vector<std::string> none;
    EXPECT_EQ(ECA_NORMAL, zc.open(none, hs));
    EXPECT_TRUE(hs.empty());
    EXPECT_EQ(ZELKNUM::WITH_POLL, zc.channelOpenPolicy.getFlushSendBufferKind());
}

// --- what the connection handler leaves in a record ----------------------------------------------

struct ShapeCase {
    const char* name;
    unsigned int n;
    unsigned int nCtrl;
    ZELKNUM::ChannelRequestDataTypePolicyKind kind;
    double timeout;
    const char* className;
};

TEST_F(ConnectLive, ConnectionSizesBuffersAndDescribesRequestsByElementCount) {
    const ShapeCase cases[] = {
        {"pelmoTest:double", 1, 1, ZELKNUM::NATIVE_DATATYPE, 0.4, "ao"},
        {"pelmoTest:wf256", 256, 256, ZELKNUM::LOWEST_DATATYPE, 5.0, "waveform"},
        {"pelmoTest:wf1000", 1000, 1, ZELKNUM::LOWEST_DATATYPE, 5.0, "waveform"},
    };
    for (const ShapeCase& k : cases) {
        SCOPED_TRACE(k.name);
        const unsigned int h = open(k.name);
        ASSERT_TRUE(waitFor([&] { return connectionRequestsDone(zc, h); }, 5s));
        const Conduit c = record(h);
        const ChannelRegalia& r = c.channelRegalia;
        EXPECT_EQ(IZELK_CS_CONN, r.zelkConnectionState);
        EXPECT_EQ(CA_OP_CONN_UP, r.connectionState);
        EXPECT_EQ(DBF_DOUBLE, r.dataType);
        EXPECT_EQ(k.n, r.nelem);
        EXPECT_STREQ(k.className, r.className);
        EXPECT_NE(std::string::npos, std::string(r.hostName).find(std::to_string(pelmoTest::TestIoc::instance().port())))
            << r.hostName;

        EXPECT_EQ(k.n, c.channelRequestMetaData.nelem);
        EXPECT_EQ(DBR_TIME_DOUBLE, c.channelRequestMetaData.dbrDataType);
        EXPECT_EQ(k.n, c.channelRequestMetaDataClient.nelem);
        EXPECT_EQ(DBR_TIME_DOUBLE, c.channelRequestMetaDataClient.dbrDataType);
        EXPECT_EQ(k.nCtrl, c.channelRequestMetaCtrl.nelem);
        EXPECT_EQ(DBR_CTRL_DOUBLE, c.channelRequestMetaCtrl.dbrDataType);
        EXPECT_EQ(k.n, c.channelRequestMetaCtrlClient.nelem);
        EXPECT_EQ(1u, c.channelRequestMetaSTSACK.nelem);
        EXPECT_EQ(DBR_STSACK_STRING, c.channelRequestMetaSTSACK.dbrDataType);
        EXPECT_EQ(k.n, c.channelRequestMetaPrimitive.nelem);
        EXPECT_EQ(DBR_DOUBLE, c.channelRequestMetaPrimitive.dbrDataType);

        EXPECT_EQ(dbr_size_n(DBR_TIME_DOUBLE, k.n), c.channelRequestMetaData.byteSize);
        EXPECT_EQ(dbr_size_n(DBR_CTRL_DOUBLE, k.nCtrl), c.channelRequestMetaCtrl.byteSize);
        EXPECT_EQ(dbr_size_n(DBR_DOUBLE, k.n), c.channelRequestMetaPrimitive.byteSize);
        EXPECT_EQ(dbr_size_n(DBR_STSACK_STRING, 1), c.channelRequestMetaSTSACK.byteSize);
        EXPECT_NE(nullptr, c.dataBuffer);
        EXPECT_NE(nullptr, c.ctrlBuffer);
        EXPECT_NE(nullptr, c.putBuffer);
        EXPECT_NE(nullptr, c.stsackBuffer);

        EXPECT_EQ(k.kind, c.channelRequestDataTypePolicy.getRequestKind());
        EXPECT_DOUBLE_EQ(k.timeout, c.channelTimeoutPolicyGet.getTimeout());
        EXPECT_DOUBLE_EQ(k.timeout, c.channelTimeoutPolicyPut.getTimeout());
        EXPECT_DOUBLE_EQ(k.timeout, c.channelTimeoutPolicyGet.getDefaultTimeout());
        for (const ChannelRequestStatus* s : {&c.channelRequestStatusGet, &c.channelRequestStatusGetCtrl,
                                              &c.channelRequestStatusGetSTSACK, &c.channelRequestStatusGetClassName}) {
            EXPECT_EQ(ZELKNUM::COMPLETE, s->callbackProgressKind);
        }
        EXPECT_EQ(ECA_NORMAL, c.channelRequestStatusGetCtrl.requestStatus);
    }
    // The control get of the scalar brought its limits and units.
    const unsigned int h = open("pelmoTest:double");
    short precision = 0;
    std::string units;
    {
        RegistryLock lock;
        auto it = cs.get<by_handle>().find(h);
        precision = it->getPrecision();
        units = it->getUnits();
    }
    EXPECT_EQ(3, precision);
    EXPECT_EQ("mA", units);
}

TEST_F(ConnectLive, ReadOnlyRecordShowsReadWithoutWrite) {
    const unsigned int ro = open("pelmoTest:readonly");
    const unsigned int rw = open("pelmoTest:double");
    EXPECT_TRUE(zc.getReadAccess(ro));
    EXPECT_FALSE(zc.getWriteAccess(ro));
    EXPECT_TRUE(zc.getReadAccess(rw));
    EXPECT_TRUE(zc.getWriteAccess(rw));
    ChannelRegalia info;
    EXPECT_EQ(ECA_NORMAL, zc.getChannelInfo(ro, info));
    EXPECT_EQ(1, info.accessRead);
    EXPECT_EQ(0, info.accessWrite);
    EXPECT_TRUE(zc.allChannelsConnected());
}

// --- monitors ------------------------------------------------------------------------------------

std::atomic<int> gEvents{0};
void countingHandler(struct event_handler_args args) {
    if (args.status == ECA_NORMAL) {
        ++gEvents;
    }
}

TEST_F(ConnectLive, FourMonitorsPerChannelAndTheFifthIsRefused) {
    const unsigned int h = open("pelmoTest:counter");
    std::vector<unsigned int> ids(4);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string notice =
            pelmoTest::captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.monitorStart(h, ids[i])); });
        EXPECT_GE(ids[i], MONITOR_ID_BASE + 1);
        // From the third monitor on the start succeeds with a notice naming the count.
        const std::string expected = i < 2 ? std::string()
                                           : "HEY DUDE - YOU NOW HAVE " + std::to_string(i + 1) +
                                                 " MONITORS \nfor channel pelmoTest:counter with handle " +
                                                 std::to_string(h) + "\n";
        EXPECT_EQ(expected, notice) << i;
    }
    unsigned int fifth = 0;
    std::string out = pelmoTest::captureStdout([&] {
        EXPECT_EQ(EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED, zc.monitorStart(h, fifth));
    });
    EXPECT_NE(std::string::npos, out.find(" HEY DUDE, YOU ALREADY HAVE 4 MONITORS ON THIS CHANNEL "));
    EXPECT_NE(std::string::npos, out.find(" I AM NOT GOING TO START ANOTHER ONE FOR YOU!! "));
    EXPECT_EQ(0u, fifth);
    EXPECT_EQ(4u, record(h).mpV.size());

    // The same description twice is refused.
    MonitorPolicy mp;
    mp.setNelem(10);  // more than the channel has: the channel's count is subscribed
    ASSERT_EQ(ECA_NORMAL, zc.monitorStop(h, ids[0]));
    pelmoTest::captureStdout([&] { ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, mp)); });
    EXPECT_EQ(1u, mp.getNelem());
    EXPECT_EQ(1u, record(h).mpV.back().getNelem());
    out = pelmoTest::captureStdout([&] { EXPECT_EQ(EZELK_NULLEVID, zc.monitorStart(h, mp)); });
    EXPECT_NE(std::string::npos, out.find("MONITOR POLICY OBJECT ALREADY IN USE!! "));

    // Events land in the record: the counter's value moves on.
    const double first = value(h).val[0].d;
    EXPECT_TRUE(waitFor([&] { return value(h).val[0].d > first + 1; }, 3s));

    // Stop by id, by handle, then all.
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h, mp));
    EXPECT_EQ(EZELK_NULLEVID, zc.monitorStop(h, mp));
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h));
    EXPECT_TRUE(record(h).mpV.empty());
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h));
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop());
}

TEST_F(ConnectLive, NoEventAfterStopReturns) {
    const unsigned int h = open("pelmoTest:counter");
    MonitorPolicy mp;
    mp.setHandler(countingHandler);
    gEvents = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, mp));
    ASSERT_TRUE(waitFor([] { return gEvents.load() >= 3; }, 3s));
    ASSERT_EQ(ECA_NORMAL, zc.monitorStop(h, mp.getID()));
    const int atStop = gEvents.load();
    std::this_thread::sleep_for(400ms);  // the counter counts every 0.1 s
    EXPECT_EQ(atStop, gEvents.load());
}

TEST_F(ConnectLive, WaitingMonitorStartsAtConnectionWithNativeCountAndType) {
    zc.openPrepare();
    const unsigned int h = open("pelmoTest:wf256");
    ASSERT_FALSE(zc.isChannelConnected(h));
    MonitorPolicy mp;  // count 0, native type requested
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(h, mp));
    EXPECT_EQ(1u, record(h).mpInWaitingV.size());

    // A waiting monitor stopped by id: gone, and no subscription follows at the connection.
    MonitorPolicy stopped;
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(h, stopped));
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h, stopped.getID()));

    zc.openNow();
    ASSERT_TRUE(waitFor([&] { return record(h).mpV.size() == 1; }, 5s));
    const Conduit c = record(h);
    EXPECT_TRUE(c.mpInWaitingV.empty());
    const MonitorPolicy& active = c.mpV[0];
    EXPECT_EQ(mp.getID(), active.getID());
    EXPECT_EQ(256u, active.getNelem());
    EXPECT_EQ(DBF_DOUBLE, active.getDataType());
    EXPECT_EQ(DBR_TIME_DOUBLE, active.getDbrDataType());
    EXPECT_NE(nullptr, active.getEventID());
    EXPECT_EQ(ECA_NORMAL, active.getStatus());
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h, mp.getID()));
}

TEST_F(ConnectLive, BatchOfDefaultStartsKeepsOrderAndFlushesOnce) {
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    std::vector<unsigned int> handles = {a, 987654, b};
    std::vector<int> statuses;
    std::vector<unsigned int> ids;
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStart(handles, statuses, ids));
    EXPECT_EQ((std::vector<int>{ECA_NORMAL, EZELK_INVALID_HANDLE, ECA_NORMAL}), statuses);
    ASSERT_EQ(3u, ids.size());
    EXPECT_NE(0u, ids[0]);
    EXPECT_EQ(0u, ids[1]);
    EXPECT_NE(0u, ids[2]);
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zc.channelMonitorPolicy.getWhenToFlushSendBuffer());
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStop(handles, statuses));
    EXPECT_EQ((std::vector<int>{ECA_NORMAL, EZELK_INVALID_HANDLE, ECA_NORMAL}), statuses);

    // The forms without statuses subscribe and clear the same way.
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStart(handles.data(), 3));
    EXPECT_EQ(1u, record(a).mpV.size());
    EXPECT_NE(nullptr, record(b).mpV.at(0).getEventID());
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStop(handles.data(), 3));
    EXPECT_TRUE(record(a).mpV.empty());
    EXPECT_TRUE(record(b).mpV.empty());
    EXPECT_EQ(ECA_NORMAL, zc.monitorStart(a));
    EXPECT_EQ(ECA_NORMAL, zc.monitorStart(b));
    EXPECT_EQ(ECA_NORMAL, zc.monitorStopAll());
    EXPECT_TRUE(record(a).mpV.empty());
    EXPECT_TRUE(record(b).mpV.empty());
}

// --- closing and stopping -----------------------------------------------------------------------------

TEST_F(ConnectLive, CloseByListKeepsTheRestAndTreatsEachHandleOnce) {
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    const unsigned int c = open("pelmoTest:string");
    unsigned int list[] = {a, a, 777777, c, a};
    EXPECT_EQ(ECA_NORMAL, zc.closeChannels(list, 5));
    EXPECT_EQ(1u, cs.size());
    EXPECT_EQ(b, cs.begin()->handle);
    EXPECT_TRUE(zc.isChannelConnected(b));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.close(a));

    // The vector form, one handle, and every channel of the context.
    const unsigned int d = open("pelmoTest:double");
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelsV({d, d}));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.close(d));
    EXPECT_EQ(ECA_NORMAL, zc.closeChannel(b));
    EXPECT_TRUE(cs.empty());
    open("pelmoTest:double");
    open("pelmoTest:long");
    EXPECT_EQ(ECA_NORMAL, zc.close());
    EXPECT_TRUE(cs.empty());
}

TEST_F(ConnectLive, KeepHandleCloseAndReopenUnderTheSameHandle) {
    const unsigned int h = open("pelmoTest:double");
    unsigned int id1 = 0, id2 = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, id1));
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, id2));
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelKeepHandle(h));
    Conduit c = record(h);
    EXPECT_EQ(IZELK_CS_CLOSED, c.status);
    EXPECT_EQ(IZELK_CS_CLOSED, c.channelRegalia.zelkConnectionState);
    EXPECT_FALSE(c.channelRegalia.connectFlag);
    EXPECT_EQ(nullptr, c.channelRegalia.channelID);
    EXPECT_TRUE(c.mpV.empty());
    EXPECT_EQ(ZELKNUM::COMPLETE, c.channelRequestStatusGet.callbackProgressKind);
    EXPECT_EQ(h, zc.handleHelper.getHandleFromPV("pelmoTest:double"));
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelKeepHandle(h));  // no channel: nothing changes

    unsigned int list[] = {h};
    EXPECT_EQ(ECA_NORMAL, zc.openChannelsWithHandles(list, 1));
    ASSERT_TRUE(waitFor([&] { return zc.isChannelConnected(h); }, 5s));
    c = record(h);
    EXPECT_EQ(IZELK_CS_CONN, c.channelRegalia.zelkConnectionState);
    EXPECT_EQ(1u, cs.size());
    EXPECT_DOUBLE_EQ(3.25, value(h).val[0].d);

    // A record whose channel is alive is not given a second one.
    const chid before = record(h).channelRegalia.channelID;
    EXPECT_EQ(ECA_NORMAL, zc.openChannelsWithHandles(list, 1));
    EXPECT_EQ(before, record(h).channelRegalia.channelID);

    // The list form marks every listed record closed.
    const unsigned int g = open("pelmoTest:long");
    unsigned int both[] = {g, h, g};
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelsKeepHandles(both, 3));
    EXPECT_EQ(IZELK_CS_CLOSED, record(g).status);
    EXPECT_EQ(IZELK_CS_CLOSED, record(h).status);

    // The vector forms, and reconnect: a new channel under the same handle, its monitors stopped.
    EXPECT_EQ(ECA_NORMAL, zc.openChannelsWithHandlesV({h, g}));
    ASSERT_TRUE(waitFor([&] { return zc.isChannelConnected(h) && zc.isChannelConnected(g); }, 5s));
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, id));
    EXPECT_EQ(ECA_NORMAL, zc.reconnect({h}));
    ASSERT_TRUE(waitFor([&] { return zc.isChannelConnected(h) && connectionRequestsDone(zc, h); }, 5s));
    EXPECT_TRUE(record(h).mpV.empty());
    EXPECT_EQ(2u, cs.size());
    EXPECT_DOUBLE_EQ(3.25, value(h).val[0].d);
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelsKeepHandlesV({g}));
    EXPECT_EQ(IZELK_CS_CLOSED, record(g).status);
    EXPECT_EQ(ECA_NORMAL, zc.closeHandlesV({g, h}));
    EXPECT_TRUE(cs.empty());
}

TEST_F(ConnectLive, TerminateResetsNumberingAndNoCallbackReachesARecordAfterIt) {
    open("pelmoTest:double");
    const unsigned int h = open("pelmoTest:counter");
    MonitorPolicy mp;
    mp.setHandler(countingHandler);
    gEvents = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, mp));
    ASSERT_TRUE(waitFor([] { return gEvents.load() >= 2; }, 3s));
    EXPECT_EQ(ECA_NORMAL, zc.terminate());
    EXPECT_TRUE(cs.empty());
    const int atTerminate = gEvents.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(atTerminate, gEvents.load());

    EXPECT_EQ(1u, open("pelmoTest:double"));
    unsigned int id = 0;
    EXPECT_EQ(ECA_NORMAL, zc.monitorStart(1, id));
    EXPECT_EQ(MONITOR_ID_BASE + 1, id);
    EXPECT_NE(nullptr, ca_current_context());  // the context stays
}

TEST_F(ConnectLive, HandleStillInUseIsReplacedByTheLowestFreeOne) {
    {
        RegistryLock lock;
        Conduit::handleNext = 9;
    }
    const unsigned int taken = pelmoTest::insertRecord("dev:holder");  // handle 10, no channel
    ASSERT_EQ(10u, taken);
    {
        RegistryLock lock;
        Conduit::handleNext = 9;
    }
    unsigned int h = 0;
    const std::string out = pelmoTest::captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.open("pelmoTest:double", h)); });
    // The position line holds the unit and the line only; the signature follows on its own line.
    EXPECT_EQ(0u, pelmoTest::maskLineNumbers(out, {"connect"})
                      .find("connect:<LINE>\nConnect::createHandle()\nHANDLE ALREADY IN USE! \n"
                            "ISSUING NEW HANDLE FOR PV= pelmoTest:double\nNext free handle is 1\n"))
        << out;
    EXPECT_EQ(1u, h);
    EXPECT_TRUE(zc.isChannelConnected(h));
}

/// The four lines of ZELKStatus::report for `code`.
std::string reportOf(int code) {
    ZELKStatus st;
    const std::string rule = "------------------------------------\n";
    return rule + st.code(code) + "\n" + st.message(code) + "\n" + rule;
}

TEST_F(ConnectLive, FailedChannelCreationPrintsItsBlockAndKeepsTheStatusInTheRecord) {
    open("pelmoTest:long");  // a current context: a create without one would make an implicit one
    const unsigned int h = pelmoTest::insertRecord("dev:unnamed");
    chid pCh = nullptr;
    int st = ECA_NORMAL;
    const std::string out = pelmoTest::captureStdout([&] { st = zc.createChannel(h, "", pCh); });
    ASSERT_NE(ECA_NORMAL, st);
    EXPECT_EQ(nullptr, pCh);
    EXPECT_EQ("connect:<LINE>\nConnect::createChannel(unsigned int handle, const char * pv, chid &pCh)\n"
              " ca_create_channel failed: \n" +
                  reportOf(st),
              pelmoTest::maskLineNumbers(out, {"connect"}));
    EXPECT_EQ(st, record(h).status);
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.createChannel(987654, "pelmoTest:long", pCh));
}

TEST_F(ConnectLive, InitOnAThreadWithANonPreemptiveContextWarnsAndAnswersTheCode) {
    int st = ECA_NORMAL;
    std::string out;
    std::thread t([&] {
        ASSERT_EQ(ECA_NORMAL, ca_context_create(ca_disable_preemptive_callback));
        Connect c;
        out = pelmoTest::captureStdout([&] { st = c.init(); });
        ca_context_destroy();
    });
    t.join();
    EXPECT_EQ(ECA_NOTTHREADED, st);
    const std::string signature = "Connect::init(ca_preemptive_callback_select)\n";
    EXPECT_EQ("connect:<LINE>\n" + signature + reportOf(ECA_NOTTHREADED) + "connect:<LINE>\n" + signature +
                  "WARNING: ECA_NOTTHREADED \n" + reportOf(ECA_NOTTHREADED),
              pelmoTest::maskLineNumbers(out, {"connect"}));
}

TEST_F(ConnectLive, TerminatingTheContextReleasesItsChannelsAndTheNextOpenMakesAnother) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "destroying a context tears its circuits down from their own threads (see holdCircuit)";
#endif
    const unsigned int a = open("pelmoTest:double");
    open("pelmoTest:long");
    ca_client_context* first = ca_current_context();
    ASSERT_NE(nullptr, first);
    // A record of this context without a channel stays; the ones with channels go.
    {
        RegistryLock lock;
        Conduit c("dev:noChannel", first, ChannelRequestPolicy(), ChannelRequestPolicy(),
                  ChannelGetActionWhenMonitorPolicy(), false);
        cs.insert(c);
    }
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(a, id));
    const std::string out = pelmoTest::captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.terminate(first)); });
    EXPECT_NE(std::string::npos, out.find("Channel Access Resources Released\n"));
    EXPECT_EQ(nullptr, ca_current_context());
    ASSERT_EQ(1u, cs.size());
    EXPECT_EQ("dev:noChannel", cs.begin()->pv);
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannels());
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.close(a));
    pelmoTest::clearRegistries();

    EXPECT_EQ(ECA_NORMAL, zc.init());  // a context exists afterwards
    ASSERT_NE(nullptr, ca_current_context());
    const unsigned int b = open("pelmoTest:double");
    EXPECT_TRUE(zc.isChannelConnected(b));
    EXPECT_EQ(1, ca_preemtive_callback_is_enabled());
}

TEST_F(ConnectLive, RecordOfAnotherContextIsClearedBeforeItIsRemoved) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "destroying a context tears its circuits down from their own threads (see holdCircuit)";
#endif
    open("pelmoTest:long");
    // A second context, made and left by another thread, with a monitored channel in it.
    Connect other;
    unsigned int h = 0;
    ca_client_context* otherContext = nullptr;
    MonitorPolicy mp;
    mp.setHandler(countingHandler);
    gEvents = 0;
    std::thread maker([&] {
        other.open("pelmoTest:counter", h);
        other.monitorStart(h, mp);
        otherContext = ca_current_context();
    });
    maker.join();
    ASSERT_NE(nullptr, otherContext);
    ASSERT_NE(ca_current_context(), otherContext);
    ASSERT_TRUE(waitFor([] { return gEvents.load() >= 2; }, 3s));

    // close keeps a record of another context; the list close removes it, clearing its channel
    // first: otherwise its callbacks would go on into whichever record takes the handle next.
    EXPECT_EQ(EZELK_WRONG_CA_CONTEXT, zc.close(h));
    EXPECT_TRUE(zc.isChannelConnected(h));
    unsigned int list[] = {h};
    EXPECT_EQ(ECA_NORMAL, zc.closeChannels(list, 1));
    EXPECT_EQ(cs.get<by_handle>().end(), cs.get<by_handle>().find(h));
    const int atClose = gEvents.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(atClose, gEvents.load());

    std::thread destroyer([&] {
        ca_attach_context(otherContext);
        ca_context_destroy();
    });
    destroyer.join();

    // A record made without a context is removed by close, which answers 1006.
    const unsigned int orphan = pelmoTest::insertRecord("dev:orphan");
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.close(orphan));
    EXPECT_EQ(cs.get<by_handle>().end(), cs.get<by_handle>().find(orphan));
}

TEST_F(ConnectLive, PulseIdMonitorWaitsForItsChannelAndSwitchesTheFeatureOn) {
    VX_WITH_PULSE_ID = false;
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorPulseID());
    EXPECT_TRUE(VX_WITH_PULSE_ID);
    const unsigned int h = zc.handleHelper.getHandleFromPV(VX_PULSE_ID_PV);
    ASSERT_NE(0u, h);
    const Conduit c = record(h);
    ASSERT_EQ(1u, c.mpInWaitingV.size());
    EXPECT_EQ(DBR_TIME_DOUBLE, c.mpInWaitingV[0].getDbrDataType());
    EXPECT_EQ(7u, c.mpInWaitingV[0].getMask());
    EXPECT_EQ(ECA_NORMAL, zc.monitorStopPulseID());
    EXPECT_TRUE(record(h).mpInWaitingV.empty());
    VX_WITH_PULSE_ID = false;
}

// --- bad input ------------------------------------------------------------------------------------

TEST_F(ConnectLive, UnknownHandlesAreRefusedWith1017) {
    const unsigned int unknown = 424242;
    ChannelRegalia info;
    unsigned int id = 0;
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.close(unknown));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.closeHandle(unknown));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.closeChannelKeepHandle(unknown));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.getChannelInfo(unknown, info));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStart(unknown, id));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStop(unknown));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStop(unknown, 4096u));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStopWithID(unknown, 4096u));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStart(unknown));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.closeChannel(unknown));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.setPVAlias(unknown, "x"));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.printStatus(unknown, ECA_NORMAL));
}

TEST_F(ConnectLive, OverLongNameIsRefusedAndClosesNothing) {
    const unsigned int keep = open("pelmoTest:double");
    // 59 characters of an existing name's prefix plus more: cut, it would open another channel.
    const std::string longName = "pelmoTest:double" + std::string(60, 'x');
    unsigned int h = keep;
    try {
        zc.open(longName.c_str(), h);
        ADD_FAILURE() << "no exception";
    } catch (ZELKException_open& e) {
        EXPECT_EQ(ECA_BADSTR, e.pvEx.statusCode);
        EXPECT_EQ(0, std::strncmp(e.what(), "ZELKException_open,empty,0,186,", 31)) << e.what();
    }
    EXPECT_EQ(0u, h);
    EXPECT_EQ(1u, cs.size());
    EXPECT_TRUE(zc.isChannelConnected(keep));

    // Exactly 59 characters is a channel name.
    const std::string name59 = "pelmoTest:" + std::string(49, 'y');
    unsigned int h59 = 0;
    EXPECT_EQ(ECA_NORMAL, zc.open(name59.c_str(), h59));
    EXPECT_EQ(name59, record(h59).pv);
}

TEST_F(ConnectLive, EmptyAndBlankNamesOpenOneRecordNamedIsEmpty) {
    // The name trimming makes an empty or all-blank name the text "isEmpty"; no server has it.
    const unsigned int h = open("");
    EXPECT_EQ(h, open("    "));
    EXPECT_EQ(1u, cs.size());
    EXPECT_EQ("isEmpty", record(h).pv);
    EXPECT_FALSE(zc.isChannelConnected(h));

    // No name at all is refused before a record is made.
    unsigned int none = 77;
    try {
        zc.open(static_cast<const char*>(nullptr), none);
        ADD_FAILURE() << "no exception";
    } catch (ZELKException_open& e) {
        EXPECT_EQ(ECA_BADSTR, e.pvEx.statusCode);
    }
    EXPECT_EQ(0u, none);
    EXPECT_EQ(1u, cs.size());
}

TEST_F(ConnectLive, AliasOfAnotherChannelIsRefused) {
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    EXPECT_EQ(ECA_NORMAL, zc.setPVAlias(a, "  first  "));
    EXPECT_THROW(zc.setPVAlias(b, "first"), ZELKException_open);
    try {
        zc.setPVAlias(b, "pelmoTest:double");
        ADD_FAILURE() << "no exception";
    } catch (ZELKException_open& e) {
        EXPECT_EQ(EZELK_PVALIAS_INVALID, e.pvEx.statusCode);
    }
    EXPECT_EQ(ECA_NORMAL, zc.setPVAlias(b, "pelmoTest:long"));  // its own name
    EXPECT_EQ("first", record(a).pvAlias);
}

// --- the connection-time requests reach the server -----------------------------------------------

/// Other traffic at a channel's connection, ahead of the library's handler: a request of its own,
/// flushed, wakes channel access's send thread, which sends it and is done with the new channel
/// before the handler has issued anything. (In a burst of connections the other channels' traffic
/// does the same.)
void handlerAfterOtherTraffic(struct connection_handler_args args) {
    if (args.op == CA_OP_CONN_UP) {
        ca_array_get_callback(DBR_DOUBLE, 1, args.chid, [](struct event_handler_args) {}, nullptr);
        ca_flush_io();
        std::this_thread::sleep_for(200ms);
    }
    ChannelCreatePolicy::callbackHandlerCreate(args);
}

TEST_F(ConnectLive, ConnectionTimeGetsAreSentWhenTheSendThreadIsDoneWithTheChannel) {
    zc.channelCreatePolicy.setHandler(handlerAfterOtherTraffic);
    const unsigned int h = open("pelmoTest:double");
    // No call of this thread sends anything meanwhile: the gets go out only if their issuer sends
    // them, else they wait for the circuit's idle echo, half a minute away.
    EXPECT_TRUE(waitFor([&] { return connectionRequestsDone(zc, h); }, 10s));
    EXPECT_STREQ("ao", record(h).channelRegalia.className);
}

}  // namespace
