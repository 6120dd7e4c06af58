// Disconnection and reconnection through the connection handler: the test KILLS the IOC and
// RESTARTS it with a database in which one waveform has grown. It leaves the IOC running (with
// that database) at its end. A reconnection takes about ten seconds here, so everything that
// needs a kill and a restart is checked in this one test.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "testEnv.h"

using pelmoTest::modifyRecord;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

std::string grownDatabase() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/live/")) + "/ioc/pelmoConnect.db";
}

std::atomic<int> gEvents{0};
void countingHandler(struct event_handler_args args) {
    if (args.status == ECA_NORMAL) {
        ++gEvents;
    }
}

struct Buffers {
    db_access_val* put;
    db_access_val* ctrl;
    db_access_val* data;
    db_access_val* stsack;
};

Buffers buffersOf(unsigned int h) {
    const Conduit c = record(h);
    return Buffers{c.putBuffer, c.ctrlBuffer, c.dataBuffer, c.stsackBuffer};
}

TEST(ConnectReconnect, IocKillAndRestartReleasesWaitersReusesBuffersAndResumesMonitors) {
    Connect zc;
    unsigned int hDouble = 0, hWf = 0, hGrow = 0, hCounter = 0;
    ASSERT_EQ(ECA_NORMAL, zc.open("pelmoTest:double", hDouble));
    ASSERT_EQ(ECA_NORMAL, zc.open("pelmoTest:wf1000", hWf));
    ASSERT_EQ(ECA_NORMAL, zc.open("pelmoTest:wfDouble", hGrow));
    ASSERT_EQ(ECA_NORMAL, zc.open("pelmoTest:counter", hCounter));
    for (unsigned int h : {hDouble, hWf, hGrow, hCounter}) {
        ASSERT_TRUE(zc.isChannelConnected(h));
    }
    ASSERT_EQ(10u, record(hGrow).channelRegalia.nelem);
    MonitorPolicy counting;
    counting.setHandler(countingHandler);
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(hCounter, counting));
    ASSERT_TRUE(waitFor([] { return gEvents.load() >= 2; }, 3s));

    // What the caller set after the first connection survives reconnections.
    modifyRecord(hWf, [](Conduit& c) { c.channelRequestMetaDataClient.nelem = 10; });
    const Buffers before = buffersOf(hDouble);
    const Buffers beforeWf = buffersOf(hWf);
    const unsigned int grownDataBytes = record(hGrow).channelRequestMetaData.byteSize;

    // A caller waiting for a get and a put on the double.
    modifyRecord(hDouble, [](Conduit& c) {
        c.channelRequestStatusGet.setCallbackKind(true, false);
        c.channelRequestStatusPut.setCallbackKind(true, false);
    });

    // --- the IOC goes away ---------------------------------------------------------------------
    TestIoc::instance().kill();
    ASSERT_TRUE(waitFor([&] { return !zc.isChannelConnected(hDouble); }, 10s));
    ASSERT_TRUE(waitFor([&] { return !zc.isChannelConnected(hCounter); }, 10s));
    Conduit down = record(hDouble);
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, down.status);
    EXPECT_EQ(IZELK_CS_DISCONN, down.channelRegalia.zelkConnectionState);
    EXPECT_EQ(CA_OP_CONN_DOWN, down.channelRegalia.connectionState);
    EXPECT_EQ(ZELKNUM::COMPLETE, down.channelRequestStatusGet.callbackProgressKind);
    EXPECT_EQ(ZELKNUM::COMPLETE, down.channelRequestStatusPut.callbackProgressKind);
    EXPECT_EQ(before.data, down.dataBuffer);  // buffers and descriptions stay while down
    EXPECT_EQ(1u, down.channelRequestMetaData.nelem);
    EXPECT_FALSE(zc.allChannelsConnected());
    EXPECT_TRUE(zc.initCallbackComplete(&hDouble, 1));  // disconnected channels are skipped

    // A monitor asked for now waits for the connection; one ever-connected channel gets its
    // native count and type at once.
    unsigned int waitingId = 0;
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(hDouble, waitingId));
    ASSERT_EQ(1u, record(hDouble).mpInWaitingV.size());
    EXPECT_EQ(1u, record(hDouble).mpInWaitingV[0].getNelem());

    // --- it comes back, with pelmoTest:wfDouble grown to 200 elements --------------------------
    pelmoTest::setEnv("PELMO_IOC_DB", grownDatabase().c_str());
    bool back = false;
    const std::string out = pelmoTest::captureStdout([&] {
        TestIoc::instance().start();
        back = waitFor(
            [&] {
                return zc.isChannelConnected(hDouble) && zc.isChannelConnected(hWf) && zc.isChannelConnected(hGrow) &&
                       zc.isChannelConnected(hCounter) && zc.initCallbackComplete(&hGrow, 1) &&
                       zc.initCallbackComplete(&hDouble, 1) && zc.initCallbackComplete(&hWf, 1);
            },
            60s);
    });
    ASSERT_TRUE(back) << out;

    // Same counts: every buffer kept, nothing printed about them.
    const Buffers after = buffersOf(hDouble);
    EXPECT_EQ(before.put, after.put);
    EXPECT_EQ(before.ctrl, after.ctrl);
    EXPECT_EQ(before.data, after.data);
    EXPECT_EQ(before.stsack, after.stsack);
    const Buffers afterWf = buffersOf(hWf);
    EXPECT_EQ(beforeWf.put, afterWf.put);
    EXPECT_EQ(beforeWf.data, afterWf.data);
    EXPECT_EQ(beforeWf.ctrl, afterWf.ctrl);
    EXPECT_EQ(std::string::npos, out.find("for channel pelmoTest:double ")) << out;
    EXPECT_EQ(std::string::npos, out.find("for channel pelmoTest:wf1000 ")) << out;
    EXPECT_EQ(10u, record(hWf).channelRequestMetaDataClient.nelem);
    EXPECT_EQ(1000u, record(hWf).channelRequestMetaData.nelem);

    // The grown waveform: put, control and data buffers reallocated with their messages.
    const Conduit grown = record(hGrow);
    EXPECT_EQ(200u, grown.channelRegalia.nelem);
    EXPECT_EQ(dbr_size_n(DBR_TIME_DOUBLE, 200), grown.channelRequestMetaData.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_CTRL_DOUBLE, 200), grown.channelRequestMetaCtrl.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_DOUBLE, 200), grown.channelRequestMetaPrimitive.byteSize);
    for (const char* line : {"putBuffer already exists= ", "Freeing and reallocating putBuffer",
                             "ctrlBuffer already exists= ", "Freeing and reallocating ctrlBuffer",
                             "dataBuffer already exists= ", "Freeing and reallocating dataBuffer"}) {
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    }
    EXPECT_NE(std::string::npos,
              out.find(std::to_string(dbr_size_n(DBR_TIME_DOUBLE, 200)) + " VERSUS " + std::to_string(grownDataBytes)))
        << out;
    PVDataHolder pvd(200);
    {
        RegistryLock lock;
        cs.get<by_handle>().find(hGrow)->getPVDataHolder(pvd);
    }
    EXPECT_DOUBLE_EQ(3.75, pvd.val[2].d);

    // The monitor that waited is active; the counter's monitor delivers again, subscribed once.
    const Conduit d = record(hDouble);
    EXPECT_TRUE(d.mpInWaitingV.empty());
    ASSERT_EQ(1u, d.mpV.size());
    EXPECT_EQ(waitingId, d.mpV[0].getID());
    EXPECT_EQ(1u, record(hCounter).mpV.size());
    std::this_thread::sleep_for(500ms);
    const int from = gEvents.load();
    std::this_thread::sleep_for(1000ms);
    const int perSecond = gEvents.load() - from;
    EXPECT_GE(perSecond, 5);
    EXPECT_LE(perSecond, 15);  // a second subscription would double the rate

    EXPECT_EQ(ECA_NORMAL, zc.terminate());
    EXPECT_TRUE(cs.empty());
}

}  // namespace
