// The channel record's own channel-access requests against the test IOC, with the library's
// completion and monitor handlers storing into the real registry. The records are set up here as
// the connection handler sets them up at a connection (descriptions and buffers).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "global.h"
#include "iocHarness.h"
#include "methodCallbacks.h"
#include "registryFixture.h"
#include "tsanWithoutLockOrder.h"

using pelmoTest::modifyRecord;
using pelmoTest::record;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

class ConduitLive : public pelmoTest::RegistryTest {
protected:
    // One context for the executable, with one channel that holds the circuit open: a circuit
    // torn down on its own thread (last channel cleared) upsets ThreadSanitizer's thread table.
    static void SetUpTestSuite() {
        ASSERT_EQ(ECA_NORMAL, ca_context_create(ca_enable_preemptive_callback));
        ASSERT_EQ(ECA_NORMAL, ca_create_channel("pelmoTest:string", nullptr, nullptr, CA_PRIORITY_DEFAULT, &keeper_));
        ASSERT_EQ(ECA_NORMAL, ca_pend_io(10.0));
    }
    static void TearDownTestSuite() {
        ca_clear_channel(keeper_);
        ca_context_destroy();
    }
    void SetUp() override {
        pelmoTest::RegistryTest::SetUp();
        ASSERT_NE(ca_current_context(), nullptr);
    }
    void TearDown() override {
        // Channels first, outside the registry lock: clearing waits for running callbacks.
        for (chid id : channels_) {
            ca_clear_channel(id);
        }
        ca_pend_io(1.0);
        pelmoTest::RegistryTest::TearDown();
    }

    static chid keeper_;

    /// A record for `name` with its channel connected and its descriptions and buffers as the
    /// connection handler leaves them (value request of the TIME class).
    unsigned int open(const char* name) {
        Conduit c(name, ca_current_context(), ChannelRequestPolicy(), ChannelRequestPolicy(),
                  ChannelGetActionWhenMonitorPolicy(), false);
        const unsigned int h = c.handle;
        {
            RegistryLock lock;
            cs.insert(c);
        }
        chid id = nullptr;
        EXPECT_EQ(ECA_NORMAL, ca_create_channel(name, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)),
                                                CA_PRIORITY_DEFAULT, &id));
        EXPECT_EQ(ECA_NORMAL, ca_pend_io(10.0)) << name;
        channels_.push_back(id);
        const long t = ca_field_type(id);
        const unsigned int n = static_cast<unsigned int>(ca_element_count(id));
        modifyRecord(h, change_channelID(id));
        modifyRecord(h, [id, t, n](Conduit& r) {
            r.channelRegalia.setConnectFlag(true);
            r.channelRegalia.setDataType(t);
            r.channelRegalia.setNelem(n);
            r.channelRegalia.setZelkConnectionState(IZELK_CS_CONN);
            r.channelRequestMetaData.setNelem(n);
            r.channelRequestMetaData.setDataType(t);
            r.channelRequestMetaData.setDbrDataType(t + DBR_TIME_STRING);
            r.channelRequestMetaCtrl.setNelem(n <= MAX_NELEM_FOR_CTRL_BUFFER ? n : 1);
            r.channelRequestMetaCtrl.setDataType(t);
            r.channelRequestMetaCtrl.setDbrDataType(t + DBR_CTRL_STRING);
            r.channelRequestMetaPrimitive.setNelem(n);
            r.channelRequestMetaPrimitive.setDataType(t);
            r.channelRequestMetaPrimitive.setDbrDataType(t);
        });
        modifyRecord(h, change_dataBufferSize_PRIMITIVE(t));
        modifyRecord(h, change_dataBufferSize_TIME(t + DBR_TIME_STRING));
        modifyRecord(h, change_dataBufferSize_CTRL(t + DBR_CTRL_STRING));
        return h;
    }

    /// Marks a request kind pending, issues it on a copy of the record (outside the lock) and
    /// waits for the completion handler's mark.
    bool issueAndWait(unsigned int h, ChannelRequestStatus Conduit::*field, int (*issue)(const Conduit&)) {
        modifyRecord(h, [field](Conduit& c) { (c.*field).setCallbackKind(true, false); });
        const Conduit copy = record(h);
        if (issue(copy) != ECA_NORMAL || ca_flush_io() != ECA_NORMAL) {
            return false;
        }
        return waitFor([&] { return (record(h).*field).getCallbackProgressKind() == ZELKNUM::COMPLETE; }, 5000ms);
    }

    bool getValue(unsigned int h) {
        return issueAndWait(h, &Conduit::channelRequestStatusGet,
                            [](const Conduit& c) { return c.getWithCallback(CALLBACK_ZELK::handlerGet); });
    }

    PVDataHolder fill(unsigned int h, unsigned int n = 1) {
        PVDataHolder pvd(n);
        RegistryLock lock;
        cs.get<by_handle>().find(h)->getPVDataHolder(pvd);
        return pvd;
    }

    std::vector<chid> channels_;
};

chid ConduitLive::keeper_ = nullptr;

TEST_F(ConduitLive, GetWithCallbackDeliversTheValueIntoTheRecord) {
    const unsigned int h = open("pelmoTest:double");
    ASSERT_TRUE(getValue(h));
    const PVDataHolder pvd = fill(h);
    EXPECT_DOUBLE_EQ(pvd.val[0].d, 3.25);
    EXPECT_EQ(pvd.dbrDataType, DBR_TIME_DOUBLE);
    EXPECT_EQ(pvd.status, ECA_NORMAL);
    EXPECT_NE(pvd.ts.secPastEpoch, 0u);
    EXPECT_TRUE(record(h).hasNewData);

    const unsigned int w = open("pelmoTest:wfLong");
    ASSERT_TRUE(getValue(w));
    const PVDataHolder wf = fill(w, 10);
    EXPECT_EQ(wf.nelem, 10u);
    EXPECT_EQ(wf.val[0].l, 100000);
}

TEST_F(ConduitLive, PutRoundTripThroughThePutBuffer) {
    const unsigned int h = open("pelmoTest:setpoint");
    modifyRecord(h, [](Conduit& c) { c.putBuffer->doubleval = 12.5; });
    ASSERT_TRUE(issueAndWait(h, &Conduit::channelRequestStatusPut,
                             [](const Conduit& c) { return c.putWithCallback(CALLBACK_ZELK::handlerPut); }));
    ASSERT_TRUE(getValue(h));
    EXPECT_DOUBLE_EQ(fill(h).val[0].d, 12.5);

    // A put without callback, completed by a pend with a bound.
    modifyRecord(h, [](Conduit& c) { c.putBuffer->doubleval = -4.0; });
    EXPECT_EQ(ECA_NORMAL, record(h).put());
    EXPECT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    ASSERT_TRUE(waitFor(
        [&] {
            getValue(h);
            return fill(h).val[0].d == -4.0;
        },
        5000ms));
}

TEST_F(ConduitLive, ControlGetGivesPrecisionAndUnits) {
    const unsigned int h = open("pelmoTest:double");
    ASSERT_TRUE(issueAndWait(h, &Conduit::channelRequestStatusGetCtrl,
                             [](const Conduit& c) { return c.getCtrlWithCallback(CALLBACK_ZELK::handlerGetCtrl); }));
    PVCtrlHolder pvc;
    {
        // Buffers are read under the lock, as every reader of a registry record reads them.
        RegistryLock lock;
        const Conduit& c = *cs.get<by_handle>().find(h);
        EXPECT_EQ(c.getPrecision(), 3);
        EXPECT_EQ(c.getUnits(), "mA");
        c.getPVCtrlHolder(pvc);
    }
    EXPECT_DOUBLE_EQ(pvc.upperDispLimit.d, 100.0);
    EXPECT_DOUBLE_EQ(pvc.upperCtrlLimit.d, 90.0);

    const unsigned int l = open("pelmoTest:long");
    ASSERT_TRUE(issueAndWait(l, &Conduit::channelRequestStatusGetCtrl,
                             [](const Conduit& r) { return r.getCtrlWithCallback(CALLBACK_ZELK::handlerGetCtrl); }));
    RegistryLock lock;
    EXPECT_EQ(cs.get<by_handle>().find(l)->getUnits(), "counts");
}

TEST_F(ConduitLive, ClassNameAndAlarmAcknowledgeGetsAtConnection) {
    const unsigned int h = open("pelmoTest:double");
    modifyRecord(h, [](Conduit& c) { c.channelRequestMetaSTSACK.setNelem(1); });
    modifyRecord(h, change_dataBufferSize_STSACK());
    ASSERT_TRUE(issueAndWait(h, &Conduit::channelRequestStatusGetClassName, [](const Conduit& c) {
        return c.getClassNameWithCallback(CALLBACK_ZELK::handlerGetClassName);
    }));
    ASSERT_TRUE(issueAndWait(h, &Conduit::channelRequestStatusGetSTSACK, [](const Conduit& c) {
        return c.getSTSACKWithCallback(CALLBACK_ZELK::handlerGetSTSACK);
    }));
    RegistryLock lock;
    const Conduit& c = *cs.get<by_handle>().find(h);
    EXPECT_STREQ(c.getClassName(), "ao");
    EXPECT_STREQ(c.stsackBuffer->sstrval.value, "3.250");
}

TEST_F(ConduitLive, PlainGetsLandInABlockOfTheirOwnAndGrowTheRecordsBuffer) {
    // The control buffer of a 1000-element channel holds one element, while a prepared control
    // get asks for 256: the reply lands whole, and the record's buffer grows to hold it.
    const unsigned int w = open("pelmoTest:wf1000");
    modifyRecord(w, [](Conduit& c) { c.channelRequestMetaCtrl.setNelem(256); });
    ASSERT_EQ(record(w).channelRequestMetaCtrl.byteSize, dbr_size_n(DBR_CTRL_DOUBLE, 1));
    ASSERT_EQ(ECA_NORMAL, record(w).getCtrl());
    EXPECT_EQ(ECA_NORMAL, record(w).pendGetCtrl(10.0));
    {
        PVCtrlHolder pvc(256);
        RegistryLock lock;
        cs.get<by_handle>().find(w)->getPVCtrlHolder(pvc);
        EXPECT_EQ(pvc.nelem, 256u);
    }
    EXPECT_EQ(record(w).channelRequestMetaCtrl.byteSize, dbr_size_n(DBR_CTRL_DOUBLE, 256));
    EXPECT_EQ(record(w).landingGetCtrl.block, nullptr);

    // A data buffer left at its old size by a failed allocation, under a request for all ten;
    // several channels under one pend, each reply landed after it.
    const unsigned int d = open("pelmoTest:wfDouble");
    const unsigned int l = open("pelmoTest:long");
    modifyRecord(d, [](Conduit& c) {
        std::free(c.dataBuffer);
        c.dataBuffer = zelkBuffers::allocate(dbr_size_n(DBR_TIME_DOUBLE, 1));
        c.channelRequestMetaData.setByteSize(dbr_size_n(DBR_TIME_DOUBLE, 1));
        std::free(c.putBuffer);
        c.putBuffer = zelkBuffers::allocate(dbr_size_n(DBR_DOUBLE, 1));
        c.channelRequestMetaPrimitive.setByteSize(dbr_size_n(DBR_DOUBLE, 1));
    });
    ASSERT_EQ(record(d).channelRequestMetaData.nelem, 10u);
    ASSERT_EQ(ECA_NORMAL, record(d).get());
    ASSERT_EQ(ECA_NORMAL, record(l).get());
    const int pend = ca_pend_io(10.0);
    EXPECT_EQ(ECA_NORMAL, record(d).landGet(pend));
    EXPECT_EQ(ECA_NORMAL, record(l).landGet(pend));
    const PVDataHolder pvd = fill(d, 10);
    EXPECT_EQ(pvd.nelem, 10u);
    EXPECT_DOUBLE_EQ(pvd.val[0].d, 1.25);
    EXPECT_DOUBLE_EQ(pvd.val[3].d, 5.0);
    EXPECT_NE(pvd.ts.secPastEpoch, 0u);  // a TIME request: the stamp came with it
    EXPECT_EQ(fill(l).val[0].l, record(l).dataBuffer->tlngval.value);
    EXPECT_TRUE(record(d).hasNewData);
    // A put is never cut short: one that its buffer cannot hold is refused.
    EXPECT_EQ(ECA_ALLOCMEM, record(d).put());
    EXPECT_EQ(ECA_ALLOCMEM, record(d).putWithCallback(CALLBACK_ZELK::handlerPut));
    // A count the channel does not have is refused before anything is allocated for it.
    modifyRecord(d, [](Conduit& c) { c.channelRequestMetaData.setNelem(11); });
    EXPECT_EQ(ECA_BADCOUNT, record(d).get());
}

// Under the sanitizer build a reply written into a freed buffer is a use-after-free report from
// a channel-access thread. The IOC is paused so that the reply is still in flight while the
// record's buffer is replaced, as an event that outgrows it (a monitor's) replaces it.
TEST_F(ConduitLive, PlainGetReplyInFlightNeverLandsInAReplacedBuffer_PausesIoc) {
    const struct {
        const char* name;
        bool ctrl;
        long growType;
        long growCount;
    } rows[] = {
        {"pelmoTest:wfDouble", false, DBR_TIME_DOUBLE, 10},
        {"pelmoTest:wf1000", true, DBR_CTRL_DOUBLE, 1000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const unsigned int h = open(r.name);
        if (!r.ctrl) {
            modifyRecord(h, [](Conduit& c) {
                std::free(c.dataBuffer);
                c.dataBuffer = zelkBuffers::allocate(dbr_size_n(DBR_TIME_DOUBLE, 1));
                c.channelRequestMetaData.setByteSize(dbr_size_n(DBR_TIME_DOUBLE, 1));
                c.channelRequestMetaData.setNelem(4);
            });
        }
        auto issue = [&] { return r.ctrl ? record(h).getCtrl() : record(h).get(); };
        auto pend = [&](double t) { return r.ctrl ? record(h).pendGetCtrl(t) : record(h).pendGet(t); };
        auto landing = [&] { return r.ctrl ? record(h).landingGetCtrl : record(h).landingGet; };

        pelmoTest::TestIoc::instance().pause();
        ASSERT_EQ(ECA_NORMAL, issue());
        EXPECT_EQ(ECA_TIMEOUT, pend(0.3));
        // Timed out: the block is kept, unread, for the reply still to come.
        EXPECT_EQ(landing().block, nullptr);
        EXPECT_EQ(record(h).landingsRetired.size(), 1u);
        pelmoTest::DbrEvent grow(r.growType, r.growCount, ECA_NORMAL, h);
        pelmoTest::captureStdout([&] { modifyRecord(h, change_eventHandlerArgs(grow.args)); });
        ASSERT_GT(r.ctrl ? record(h).channelRequestMetaCtrl.byteSize : record(h).channelRequestMetaData.byteSize,
                  dbr_size_n(r.growType, 1));
        pelmoTest::TestIoc::instance().resume();

        ASSERT_EQ(ECA_NORMAL, issue());
        EXPECT_EQ(ECA_NORMAL, pend(10.0));
        EXPECT_EQ(landing().block, nullptr);
        if (r.ctrl) {
            PVCtrlHolder pvc;
            RegistryLock lock;
            cs.get<by_handle>().find(h)->getPVCtrlHolder(pvc);
            EXPECT_EQ(pvc.alarmSeverity, SEV_INVALID);  // the never-processed waveform's, not the growing event's
        } else {
            const PVDataHolder pvd = fill(h, 4);
            EXPECT_EQ(pvd.nelem, 4u);
            EXPECT_DOUBLE_EQ(pvd.val[1].d, 2.5);
        }
    }
}

// A completion that reports a failure ends the request complete, with the failure kept.
TEST_F(ConduitLive, PutRefusedByTheServerEndsCompleteWithItsFailure) {
    const unsigned int h = open("pelmoTest:putDisabled");
    modifyRecord(h, [](Conduit& c) { c.putBuffer->doubleval = 8.0; });
    pelmoTest::captureStdout([&] {
        ASSERT_TRUE(issueAndWait(h, &Conduit::channelRequestStatusPut,
                                 [](const Conduit& c) { return c.putWithCallback(CALLBACK_ZELK::handlerPut); }));
    });
    const Conduit c = record(h);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackStatus(), ECA_PUTFAIL);
    EXPECT_EQ(c.status, ECA_PUTFAIL);
    ASSERT_TRUE(getValue(h));
    EXPECT_DOUBLE_EQ(fill(h).val[0].d, 3.0);
    EXPECT_EQ(record(h).channelRequestStatusGet.getCallbackStatus(), ECA_NORMAL);
}

TEST_F(ConduitLive, PutCutOffByTheIocDyingEndsCompleteWithTheDisconnection_KillsIoc) {
    // A put to this record completes 1.5 s after it is processed: the IOC is killed before.
    const unsigned int h = open("pelmoTest:slow");
    modifyRecord(h, [](Conduit& c) { c.putBuffer->doubleval = 1.5; });
    modifyRecord(h, [](Conduit& c) { c.channelRequestStatusPut.setCallbackKind(true, false); });
    ASSERT_EQ(ECA_NORMAL, record(h).putWithCallback(CALLBACK_ZELK::handlerPut));
    ASSERT_EQ(ECA_NORMAL, ca_flush_io());
    pelmoTest::captureStdout([&] {
        pelmoTest::TestIoc::instance().kill();
        EXPECT_TRUE(waitFor(
            [&] { return record(h).channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::COMPLETE; },
            20000ms));
    });
    pelmoTest::TestIoc::instance().start();
    const Conduit c = record(h);
    EXPECT_EQ(c.channelRequestStatusPut.getCallbackStatus(), ECA_DISCONN);
    EXPECT_EQ(c.status, ECA_DISCONN);
    // The IOC is back for the tests that follow: the channels reconnect on their own.
    ASSERT_TRUE(waitFor([] { return ca_state(keeper_) == cs_conn; }, 30000ms));
}

TEST_F(ConduitLive, MonitorStartSubscribesAndMonitorStopClears) {
    const unsigned int h = open("pelmoTest:counter");
    MonitorPolicy mp;
    mp.setUserArgs(reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)));
    mp.setZelkDbrType(ZELKNUM::DBR_TIME);
    mp.setDataType(-1);  // unresolved: monitorStart takes the native type
    ASSERT_EQ(mp.getDbrDataType(), -1);
    const Conduit copy = record(h);
    ASSERT_EQ(ECA_NORMAL, copy.monitorStart(mp));
    ASSERT_NE(mp.getEventID(), nullptr);
    EXPECT_EQ(mp.getDbrDataType(), DBR_TIME_DOUBLE);
    modifyRecord(h, change_monitorPolicyInsert(mp));
    ASSERT_EQ(ECA_NORMAL, ca_flush_io());

    // Events arrive on channel-access threads while this thread reads the record under the lock.
    double first = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            first = fill(h).val[0].d;
            return first > 0;
        },
        5000ms));
    ASSERT_TRUE(waitFor([&] { return fill(h).val[0].d >= first + 3; }, 5000ms));
    EXPECT_EQ(record(h).dbrDataType, DBR_TIME_DOUBLE);

    EXPECT_EQ(ECA_NORMAL, copy.monitorStop(mp.getEventID()));
    modifyRecord(h, change_monitorPolicyErase(mp.getID()));
    ASSERT_EQ(ECA_NORMAL, ca_flush_io());
    std::this_thread::sleep_for(300ms);  // events already queued may still land
    modifyRecord(h, change_hasNewData(false));
    const double stopped = fill(h).val[0].d;
    std::this_thread::sleep_for(500ms);  // five scan periods
    EXPECT_DOUBLE_EQ(fill(h).val[0].d, stopped);
    EXPECT_FALSE(record(h).hasNewData);
    EXPECT_TRUE(record(h).mpV.empty());
}

// The record an event lands in is the one whose handle is its channel's user value, whatever the
// subscription's own argument says: the channel's handle, another open record's handle (whose
// channel is another one), a handle no record has, or none (a monitor asked for before its
// channel connected subscribes without one).
TEST_F(ConduitLive, MonitorEventLandsInItsChannelsRecordWhateverTheSubscriptionsArgument) {
    auto asArg = [](std::uintptr_t v) { return reinterpret_cast<void*>(v); };
    const struct {
        const char* what;
        bool otherRecord;
        std::uintptr_t arg;  // when not another record's handle; 0 stands for the channel's own
    } rows[] = {{"the channel's own handle", false, 0},
                {"another record's handle", true, 0},
                {"a handle no record has", false, 0x7ffffff0u},
                {"no argument", false, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const unsigned int h = open("pelmoTest:counter");
        const unsigned int other = open("pelmoTest:double");
        modifyRecord(other, change_hasNewData(false));
        const Conduit before = record(other);
        const std::string bufferBefore(reinterpret_cast<const char*>(before.dataBuffer), sizeof(dbr_time_double));
        MonitorPolicy mp;
        void* arg = r.otherRecord ? asArg(other) : r.arg == 0 ? asArg(h) : r.arg == 1 ? nullptr : asArg(r.arg);
        mp.setUserArgs(arg);
        mp.setZelkDbrType(ZELKNUM::DBR_TIME);
        mp.setDataType(DBF_DOUBLE);
        const Conduit copy = record(h);
        ASSERT_EQ(ECA_NORMAL, copy.monitorStart(mp));
        ASSERT_EQ(ECA_NORMAL, ca_flush_io());

        double first = -1;
        ASSERT_TRUE(waitFor(
            [&] {
                first = fill(h).val[0].d;
                return first > 0;
            },
            5000ms));
        ASSERT_TRUE(waitFor([&] { return fill(h).val[0].d >= first + 2; }, 5000ms));
        const PVDataHolder got = fill(h);
        EXPECT_EQ(record(h).dbrDataType, DBR_TIME_DOUBLE);
        EXPECT_GT(got.getEpicsTimeStamp().secPastEpoch, 0u);  // the stamp came with the value
        EXPECT_EQ(got.getAlarmStatus(), 0);
        EXPECT_EQ(copy.monitorStop(mp.getEventID()), ECA_NORMAL);
        ASSERT_EQ(ECA_NORMAL, ca_flush_io());

        const Conduit after = record(other);
        EXPECT_FALSE(after.hasNewData);
        EXPECT_EQ(after.status, before.status);
        EXPECT_EQ(after.dbrDataType, before.dbrDataType);
        EXPECT_EQ(after.channelRequestMetaData.nelem, before.channelRequestMetaData.nelem);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.dataBuffer), sizeof(dbr_time_double)), bufferBefore);
    }
}

TEST_F(ConduitLive, MonitorEventsForAnErasedRecordChangeNothing) {
    const unsigned int h = open("pelmoTest:counter");
    MonitorPolicy mp;
    mp.setUserArgs(reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)));
    mp.setDataType(DBF_DOUBLE);
    const Conduit copy = record(h);
    ASSERT_EQ(ECA_NORMAL, copy.monitorStart(mp));
    ASSERT_EQ(ECA_NORMAL, ca_flush_io());
    ASSERT_TRUE(waitFor([&] { return fill(h).val[0].d > 0; }, 5000ms));
    // Close the record while its monitor still runs: events now name an unknown handle.
    const std::string out = pelmoTest::captureStdout([&] {
        {
            RegistryLock lock;
            auto it = cs.get<by_handle>().find(h);
            cs.get<by_handle>().modify(it, free_dataBuffers());
            cs.get<by_handle>().erase(it);
        }
        std::this_thread::sleep_for(300ms);
        copy.monitorStop(mp.getEventID());
        ca_flush_io();
    });
    EXPECT_NE(out.find(" Internal ZELK ERROR! Unknown Handle! handle=" + std::to_string(h)), std::string::npos);
    EXPECT_TRUE(cs.empty());
}

}  // namespace
