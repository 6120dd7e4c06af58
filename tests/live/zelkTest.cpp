// The facade's core against the test IOC: the facade object, element-count narrowing, blocking
// gets and control gets into value records, cache reads after monitor events, non-blocking and
// multi-channel gets, and writes from value records of every type. Tests that pause the IOC say so
// and resume it before they end.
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
#include "zelkLiveFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::record;
using pelmoTest::waitFor;
using pelmoTest::TestIoc;
using namespace std::chrono_literals;

namespace {

// Adds a timeout helper to the shared live fixture. Tests that stop the IOC call it first, because
// a get that has to fail would otherwise run through the channel's normal timeout and retries.
class ZelkLive : public pelmoTest::ZelkLiveFixture {
protected:
    /// A short get timeout without retries, so a paused IOC costs a fraction of a second.
    void quickTimeouts(unsigned int h) {
        // The policy belongs to one handle and to gets alone, so the channel must be open before
        // this is called, and its put timeout stays as it was. With 0.3 s and no retries, a get
        // gives up after a single wait.
        ChannelTimeoutPolicy p;
        p.setTimeout(0.3);
        p.setNtries(0);
        zelk.policyHelper.setChannelTimeoutPolicyGet(h, p);
    }
};

// A plain TEST, because nothing here needs a server. The registry must be empty at the start, or
// the second check of cs would say nothing about the constructor.
TEST(ZelkObject, BuildingTakesNoHandleAndTouchesNoRegistry) {
    ASSERT_TRUE(cs.empty());
    // Read before the facade is built, so a constructor that consumed a handle would show up as a
    // difference.
    const unsigned int before = Conduit::handleNext;
    ZELK z;
    EXPECT_EQ(before, Conduit::handleNext);
    EXPECT_TRUE(cs.empty());
    EXPECT_EQ(ZELKNUM::DBR_NONE, z.vectorDbrType);
    EXPECT_EQ(ZELKNUM::NON_BLOCKING, z.channelRequestPolicyMasterPut.getWaitKind());
    EXPECT_EQ(ZELKNUM::WITH_CALLBACK_DEFAULT, z.channelRequestPolicyMasterPut.getMethodKind());
    // A plain Connect holds WAIT where ZELK holds NON_BLOCKING, so the non-blocking put is a
    // setting of the facade and not a shared default. Code that uses Connect directly gets waiting
    // puts.
    Connect plain;
    EXPECT_EQ(ZELKNUM::WAIT, plain.channelRequestPolicyMasterPut.getWaitKind());
}

TEST_F(ZelkLive, FirstChannelGetsHandleOneWithNonBlockingPutAndBlockingGet) {
    const unsigned int h = open("pelmoTest:double");
    EXPECT_EQ(1u, h);
    // Held by value, so the checks below look at one snapshot of the record, whatever callbacks do
    // to it in the meantime.
    const Conduit c = record(h);
    EXPECT_EQ(ZELKNUM::NON_BLOCKING, c.channelRequestPolicyPut.getWaitKind());
    EXPECT_EQ(ZELKNUM::WITH_CALLBACK_DEFAULT, c.channelRequestPolicyPut.getMethodKind());
    EXPECT_EQ(ZELKNUM::WAIT, c.channelRequestPolicyGet.getWaitKind());
}

TEST_F(ZelkLive, NarrowingToOneElementIsUndoneByThePreviousCount) {
    const unsigned int wf = open("pelmoTest:wf1000");
    const unsigned int scalar = open("pelmoTest:double");
    // A channel that already asks for one element answers 1 and stays at 1, so callers need no
    // special case for scalars.
    EXPECT_EQ(1u, zelk.setNelemToOne(scalar));
    EXPECT_EQ(1u, zelk.handleHelper.getNelemClient(scalar));

    ASSERT_EQ(1000u, zelk.handleHelper.getNelemClient(wf));
    // The caller has to keep the returned count, since it is what undoes the narrowing: 1000 comes
    // back here, the client count drops to 1, and passing 1000 to setNelemToPrevious raises it
    // again.
    const unsigned int previous = zelk.setNelemToOne(wf);
    EXPECT_EQ(1000u, previous);
    EXPECT_EQ(1u, zelk.handleHelper.getNelemClient(wf));
    EXPECT_EQ(1000u, zelk.setNelemToPrevious(wf, previous));
    EXPECT_EQ(1000u, zelk.handleHelper.getNelemClient(wf));
    // beyond the native count: the native count, silently
    std::string out = captureStdout([&] { EXPECT_EQ(1000u, zelk.setNelemToPrevious(wf, 5000)); });
    EXPECT_EQ("", out);

    // Zero signals that nothing was set: an unknown handle gives it, and so does the cache variant
    // on a valid handle when the previous count passed in is 0.
    EXPECT_EQ(0u, zelk.setNelemToOne(99999));
    EXPECT_EQ(0u, zelk.setNelemToPrevious(99999, 0));
    EXPECT_EQ(0u, zelk.setNelemToRetrieveFromCacheToPrevious(wf, 0));
}

TEST_F(ZelkLive, CacheCountIsNarrowedWheneverItsRawValueIsNotOne) {
    const unsigned int wf = open("pelmoTest:wf1000");
    // A request of one element with a raw cache count of 1000: the bounded count reads 1, the
    // raw count is what a cache read takes.
    pelmoTest::modifyRecord(wf, [](Conduit& c) {
        // The two counts are written straight into the record to make them disagree. The bounded
        // count is the smaller of 1 and 1000, so a test on that count alone would find 1 and skip
        // the narrowing.
        c.channelRequestMetaData.nelem = 1;
        c.channelRequestMetaData.nelemCache = 1000;
    });
    // The result is the bounded count and not the raw 1000 that gets overwritten, so the change
    // shows only in the record itself.
    EXPECT_EQ(1u, zelk.setNelemToRetrieveFromCacheToOne(wf));
    EXPECT_EQ(1u, record(wf).channelRequestMetaData.nelemCache);
}

// One row pairs the holder's two flags with the request they must produce. When both are set the
// time class is expected, because DBR_TIME structures carry status and severity as well as the
// stamp.
struct GetClassCase {
    bool hasAlarm;
    bool hasTS;
    ZELKNUM::DBR_TYPE cls;
    chtype requested;  // for the native double
};

TEST_F(ZelkLive, GetIntoValueRecordAsksForTheClassOfTheHoldersFlags) {
    const GetClassCase cases[] = {
        {false, false, ZELKNUM::DBR_PRIMITIVE, DBR_DOUBLE},
        {true, false, ZELKNUM::DBR_STS, DBR_STS_DOUBLE},
        {false, true, ZELKNUM::DBR_TIME, DBR_TIME_DOUBLE},
        {true, true, ZELKNUM::DBR_TIME, DBR_TIME_DOUBLE},
    };
    for (const GetClassCase& k : cases) {
        SCOPED_TRACE(std::to_string(k.hasAlarm) + "/" + std::to_string(k.hasTS));
        zelk.terminate();  // a fresh record: a request's class never drops back
        const unsigned int h = open("pelmoTest:major");
        PVDataHolder pvd;
        // The flags have to be set before the get, which picks the request class from them.
        pvd.hasAlarm = k.hasAlarm;
        pvd.hasTS = k.hasTS;
        ASSERT_EQ(ECA_NORMAL, zelk.get(h, pvd));
        EXPECT_EQ(ECA_NORMAL, pvd.status);
        EXPECT_DOUBLE_EQ(95.0, pvd.val[0].d);
        const Conduit c = record(h);
        EXPECT_EQ(k.cls, c.channelRequestMetaDataClient.zelkDbrType);
        EXPECT_EQ(k.requested, c.channelRequestMetaDataClient.dbrDataType);
        EXPECT_EQ(ECA_NORMAL, c.status);
        // Severity is expected with the time stamp flag alone too: for {false, true} the request
        // is DBR_TIME_DOUBLE, which brings the alarm fields along. The primitive request has none,
        // so nothing is checked for it.
        if (k.hasAlarm || k.hasTS) {
            EXPECT_EQ(SEV_MAJOR, pvd.alarmSeverity);
        }
        if (k.hasTS) {
            EXPECT_NE(0u, pvd.ts.secPastEpoch);
        }
    }
}

TEST_F(ZelkLive, GetByNameFindsTheOpenChannelAndRefusesNamesThatCannotOpen) {
    const unsigned int h = open("pelmoTest:long");
    PVDataHolder pvd;
    ASSERT_EQ(ECA_NORMAL, zelk.get("pelmoTest:long", pvd));
    EXPECT_EQ(123456, pvd.val[0].l);
    // One record after an open and a get by name shows that the name was matched to the existing
    // channel and no second one was created.
    EXPECT_EQ(1u, cs.size());
    EXPECT_EQ(h, zelk.handleHelper.getHandleFromPV("pelmoTest:long"));

    PVDataHolder untouched;
    // 4242 is a marker: if it survives, the call was refused before it wrote to the holder. An
    // unknown handle behaves differently and does store its error in the holder, as the next test
    // shows.
    untouched.status = 4242;
    const std::string tooLong(80, 'x');
    EXPECT_NE(ECA_NORMAL, zelk.get(tooLong.c_str(), untouched));
    EXPECT_EQ(4242, untouched.status);
    EXPECT_EQ(EZELK_BADSTR, zelk.get(static_cast<const char*>(nullptr), untouched));
    EXPECT_EQ(4242, untouched.status);
}

// Both gets return EZELK_INVALID_HANDLE and also store it in the holder, so a caller can test
// either. They differ in printing: the value get reports without being asked, the control get once
// setInvalidHandle(true) is in force.
TEST_F(ZelkLive, UnknownHandleGetAlwaysReportsControlGetOnlyUnderThePolicy) {
    PVDataHolder pvd;
    std::string out = captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(777u, pvd)); });
    EXPECT_EQ(EZELK_INVALID_HANDLE, pvd.status);
    // The match covers the message number and the whole signature line, so rewording the printed
    // signature breaks this check even if the behaviour stays the same.
    EXPECT_NE(std::string::npos, out.find("zelk:1005\nZELK::get(unsigned int handle, PVDataHolder & pvd)\n")) << out;

    PVCtrlHolder pvc;
    out = captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.getCtrl(777u, pvc)); });
    EXPECT_EQ("", out);
    EXPECT_EQ(EZELK_INVALID_HANDLE, pvc.status);
    zelk.printErrorPolicy.setInvalidHandle(true);
    out = captureStdout([&] { zelk.getCtrl(777u, pvc); });
    EXPECT_NE(std::string::npos, out.find("zelk:1361")) << out;
}

TEST_F(ZelkLive, ControlGetDeliversLimitsUnitsPrecisionAndStates) {
    const unsigned int d = open("pelmoTest:double");
    PVCtrlHolder pvc;
    ASSERT_EQ(ECA_NORMAL, zelk.getCtrl(d, pvc));
    EXPECT_STREQ("mA", pvc.units);
    EXPECT_EQ(3, pvc.precision);
    EXPECT_DOUBLE_EQ(100.0, pvc.upperDispLimit.d);
    EXPECT_DOUBLE_EQ(90.0, pvc.upperCtrlLimit.d);
    EXPECT_DOUBLE_EQ(80.0, pvc.upperAlarmLimit.d);
    EXPECT_DOUBLE_EQ(60.0, pvc.upperWarningLimit.d);

    PVCtrlHolder states;
    // No open() comes before this call, so the get by name has to create the channel itself. Cache
    // reads by name do not do that.
    ASSERT_EQ(ECA_NORMAL, zelk.getCtrl("pelmoTest:enum16", states));
    EXPECT_EQ(16, states.noStr);
    // Sixteen states have indices 0 to 15, so the last one shows that the copy does not stop
    // short.
    EXPECT_STREQ("fifteen", states.strs[15]);

    // a holder count of 0 asks for one element
    const unsigned int wf = open("pelmoTest:wfDouble");
    // Both the constructor argument and nelem are zero, yet the request recorded below is for 1
    // element and the get succeeds.
    PVCtrlHolder one(0);
    one.nelem = 0;
    ASSERT_EQ(ECA_NORMAL, zelk.getCtrl(wf, one));
    EXPECT_EQ(1u, record(wf).channelRequestMetaCtrlClient.nelem);
}

TEST_F(ZelkLive, PlainControlGetOfALongArrayStaysWithinTheControlBuffer) {
    const unsigned int wf = open("pelmoTest:wf1000");
    ChannelRequestPolicy plain(ZELKNUM::WITHOUT_CALLBACK);
    // Only the control-get policy of this one record is replaced, which sends the request down the
    // path without a callback. Its ordinary get and put policies are untouched.
    pelmoTest::modifyRecord(wf, [&](Conduit& c) { c.channelRequestPolicyGetCtrl = plain; });
    PVCtrlHolder pvc(1000);
    EXPECT_EQ(ECA_NORMAL, zelk.getCtrl(wf, pvc));
    // The count in the holder may come back lower than the 1000 asked for, so loops over the
    // result must run to pvc.nelem and not to the requested size.
    EXPECT_LE(pvc.nelem, MAX_NELEM_FOR_CTRL_BUFFER);
}

TEST_F(ZelkLive, PausedIocGetTimesOutWithThePreviousValueAndNoDataMarks) {
    const unsigned int h = open("pelmoTest:long");
    quickTimeouts(h);
    PVDataHolder first;
    // Loads 123456 into the record while the server still answers. Without this get there would be
    // no previous value for the timed-out one to hand back.
    ASSERT_EQ(ECA_NORMAL, zelk.get(h, first));
    TestIoc::instance().pause();
    PVDataHolder pvd;
    captureStdout([&] { EXPECT_EQ(EZELK_TIMEOUT, zelk.get(h, pvd)); });
    TestIoc::instance().resume();
    EXPECT_EQ(EZELK_TIMEOUT, pvd.status);
    EXPECT_EQ(123456, pvd.val[0].l);
    // The old value is delivered, but the alarm fields are -1 and the stamp is zero, so a stale
    // number cannot pass for a fresh reading even if the caller overlooks the status.
    EXPECT_EQ(-1, pvd.alarmStatus);
    EXPECT_EQ(-1, pvd.alarmSeverity);
    EXPECT_EQ(0u, pvd.ts.secPastEpoch);
    EXPECT_EQ(0u, pvd.ts.nsec);
}

TEST_F(ZelkLive, CacheReadsFollowMonitorEvents) {
    const unsigned int h = open("pelmoTest:counter");
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(h, id));
    double first = -1;
    ASSERT_EQ(ECA_NORMAL, zelk.getCache(h, first));
    // No get is issued in this loop, so a growing value can only come from monitor events.
    // Resetting now to -1 on each pass keeps a failed read from satisfying the condition.
    ASSERT_TRUE(waitFor(
        [&] {
            double now = -1;
            return zelk.getCache(h, now) == ECA_NORMAL && now > first;
        },
        5000ms));

    PVDataHolder pvd;
    EXPECT_EQ(ECA_NORMAL, zelk.getCache(h, pvd));
    EXPECT_GT(pvd.val[0].d, first);

    // Both alarm fields start at 5 so that the 0 expected in asv must have been written by the
    // call.
    dbr_short_t as = 5, asv = 5;
    epicsTimeStamp ts = {};
    long asLong = 0;
    dbr_long_t l = -1;
    EXPECT_EQ(ECA_NORMAL, zelk.getCache("pelmoTest:counter", l, as, asv, ts));
    asLong = l;
    // The earlier double is cut to a whole number before comparing: a first value of 7.9 counts as
    // 7, so a conversion that drops the fraction still passes.
    EXPECT_GE(asLong, static_cast<long>(first));
    EXPECT_EQ(0, asv);
    EXPECT_NE(0u, ts.secPastEpoch);

    std::string text = "unchanged";
    EXPECT_EQ(ECA_NORMAL, zelk.getCache("pelmoTest:counter", text));
    EXPECT_FALSE(text.empty());
    // A failed read empties a std::string, so the text must be neither empty nor the starting word
    // to prove that a value arrived.
    EXPECT_NE("unchanged", text);
}

TEST_F(ZelkLive, ByNameCacheReadsOpenNothingAndEmptyTheFailedString) {
    std::string text = "keep";
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.getCache("pelmoTest:string", text));
    EXPECT_EQ("", text);
    // The fixed-size form keeps its old contents on failure, whereas the std::string form above is
    // emptied. Callers of this form must check the status before using the text.
    dbr_string_t cell = "cell";
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.getCache(4242u, cell));
    EXPECT_STREQ("cell", cell);
    EXPECT_TRUE(cs.empty());
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.resetCallbackGet(4242u));
}

TEST_F(ZelkLive, FailedPutDoesNotMarkTheCachedValueBad) {
    const unsigned int h = open("pelmoTest:double");
    PVDataHolder pvd;
    ASSERT_EQ(ECA_NORMAL, zelk.get(h, pvd));
    // Puts the record in the state a refused put leaves behind, without needing a server that
    // refuses one.
    pelmoTest::modifyRecord(h, [](Conduit& c) { c.status = ECA_PUTFAIL; });
    PVDataHolder cached;
    EXPECT_EQ(ECA_NORMAL, zelk.getCache(h, cached));
    EXPECT_EQ(ECA_NORMAL, cached.status);
    // The cache read also resets the record's status, so code that wants the result of a put has
    // to fetch it before reading the cache. A lost connection is not cleared this way: there the
    // read passes the status on.
    EXPECT_EQ(ECA_NORMAL, record(h).status);
    EXPECT_DOUBLE_EQ(pvd.val[0].d, cached.val[0].d);
}

TEST_F(ZelkLive, PausedIocCacheWaitGivesUpWith704AndTheTimeoutInTheRecord) {
    const unsigned int h = open("pelmoTest:long");
    quickTimeouts(h);
    // Under GET_CACHE_WAIT a cache read first waits for a get still in flight. The server is
    // paused before that get is issued, so its answer cannot arrive early and the wait has to run
    // out.
    zelk.policyHelper.setChannelGetCacheWaitPolicy(h, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_WAIT));
    TestIoc::instance().pause();
    ASSERT_EQ(ECA_NORMAL, zelk.get(h));  // issued, not waited for
    PVDataHolder pvd;
    std::string out;
    // Two codes describe one failure: the return value says that an earlier callback is still
    // awaited, while the holder and the record say EZELK_TIMEOUT.
    out = captureStdout([&] { EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, zelk.getCache(h, pvd)); });
    EXPECT_EQ(EZELK_TIMEOUT, pvd.status);
    // before the resume: the late completion then lands as usual
    EXPECT_EQ(EZELK_TIMEOUT, record(h).status);
    // Giving up also takes back the pending mark, so the record no longer claims a get in flight.
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusGet.callbackProgressKind);
    TestIoc::instance().resume();
}

TEST_F(ZelkLive, PausedIocCacheWaitThatSucceedsOnARetryKeepsTheLongerTimeout) {
    const unsigned int h = open("pelmoTest:long");
    zelk.policyHelper.setChannelGetCacheWaitPolicy(h, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_WAIT));
    TestIoc::instance().pause();
    ASSERT_EQ(ECA_NORMAL, zelk.get(h));
    // Channel Access requests sit in the client's send buffer until it is flushed. Sending this
    // one now means the wait below is for the server's answer alone.
    ca_flush_io();
    // resumed during the first retry (0.4 s, then 2.4 s)
    std::thread resumer([] {
        // The delay must fall inside the first retry. The first wait ends at about 0.4 s and the
        // retry lasts until about 2.8 s, so a resume at 1 s leaves room on both sides. Changing
        // the default timeout or the retry step means choosing a new delay.
        std::this_thread::sleep_for(1000ms);
        TestIoc::instance().resume();
    });
    PVDataHolder pvd;
    const std::string out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.getCache(h, pvd)); });
    // A std::thread that is still joinable when destroyed ends the program, so the join comes
    // before anything else.
    resumer.join();
    EXPECT_EQ(123456, pvd.val[0].l);
    EXPECT_NE(std::string::npos, out.find("No of additional ca_pend_io tries=1")) << out;
    ChannelTimeoutPolicy p;
    zelk.policyHelper.getChannelTimeoutPolicyGet(h, p);
    // The timeout that finally worked replaces the channel's old one, 2.4 s instead of 0.4 s, so
    // one slow answer lengthens later waits on this channel too.
    EXPECT_DOUBLE_EQ(2.4, p.getTimeout());
    EXPECT_TRUE(p.getSelfGoverningTimeout());
}

TEST_F(ZelkLive, KilledIocReadsReportTheLostConnectionAndKeepTheLastValue) {
    const unsigned int h[] = {open("pelmoTest:long"), open("pelmoTest:double")};
    PVDataHolder warm[2];
    ASSERT_EQ(ECA_NORMAL, zelk.get(h, 2, warm));
    // Unlike a pause, which leaves the connection up and makes gets time out, a kill drops it. The
    // wait that follows is needed because the client notices the loss only after a while.
    TestIoc::instance().kill();
    ASSERT_TRUE(waitFor([&] { return !zelk.isChannelConnected(h[0]) && !zelk.isChannelConnected(h[1]); }, 10000ms));

    PVDataHolder pvd;
    // verification finds the connection down before the read does
    std::string out = captureStdout([&] { EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, zelk.getCacheNoWait(h[0], pvd)); });
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, pvd.status);
    EXPECT_EQ(123456, pvd.val[0].l);
    // without a check the cache read copies the record as it is, its status included
    PVDataHolder copy;
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, zelk.getCache(h[0], copy));
    EXPECT_EQ(123456, copy.val[0].l);
    // the typed cache reads keep the last value and say the same
    dbr_long_t typed = -1;
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, zelk.getCache(h[0], typed));
    EXPECT_EQ(123456, typed);
    dbr_string_t text = {};
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, zelk.getCache(h[0], text));
    EXPECT_STREQ("123456", text);

    PVDataHolder many[2];
    out = captureStdout([&] { EXPECT_NE(ECA_NORMAL, zelk.get(h, 2, many)); });
    for (const PVDataHolder& p : many) {
        EXPECT_NE(ECA_NORMAL, p.status);
    }
    // A get that fails on a dead connection must not leave the record marked pending, since no
    // completion would come to clear it.
    EXPECT_NE(ZELKNUM::PENDING, record(h[0]).channelRequestStatusGet.callbackProgressKind);
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, zelk.get(h[1], pvd));
    EXPECT_EQ(-1, pvd.alarmSeverity);

    TestIoc::instance().start();
    // The same handles are used again with no new open(), so the channels have to reconnect by
    // themselves. The get is then repeated until both values arrive.
    ASSERT_TRUE(waitFor([&] { return zelk.initCallbackComplete(const_cast<unsigned int*>(h), 2); }, 20000ms));
    EXPECT_TRUE(waitFor([&] { return zelk.get(h, 2, many) == ECA_NORMAL; }, 10000ms));
}

TEST_F(ZelkLive, MonitoredChannelUnderGetFromCacheIsReadFromTheCacheWhenTheMonitorHasTimeStamps) {
    const unsigned int h = open("pelmoTest:counter");
    // The policy lets a get on a monitored channel be answered from the cache, but the default
    // holder wants time stamps. Whether the cache will do therefore depends on the class the
    // monitor delivers.
    zelk.policyHelper.setChannelGetActionWhenMonitorPolicy(h, ChannelGetActionWhenMonitorPolicy(ZELKNUM::GET_FROM_CACHE));
    MonitorPolicy timeMonitor;
    timeMonitor.setDataType(DBF_DOUBLE);
    timeMonitor.setZelkDbrType(ZELKNUM::DBR_TIME);
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(h, timeMonitor));
    PVDataHolder pvd;
    std::string out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.get(h, pvd)); });
    // Silence is the evidence here: when the cache cannot serve the request, message 930 is
    // printed, as in the second half.
    EXPECT_EQ("", out);

    MonitorPolicy stsMonitor;
    stsMonitor.setDataType(DBF_DOUBLE);
    // DBR_STS events carry alarm data but no time stamp, so the facade says so and does a real
    // get. The caller still receives ECA_NORMAL.
    stsMonitor.setZelkDbrType(ZELKNUM::DBR_STS);
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(h, stsMonitor));
    out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.get(h, pvd)); });
    EXPECT_NE(std::string::npos, out.find("zelk:930")) << out;
    EXPECT_NE(std::string::npos, out.find("WE WILL THEREFORE ATTEMPT A GET WITH DRB_TIME (RATHER THAN FROM CACHE)"));
}

TEST_F(ZelkLive, MultiChannelGetFillsEveryRecordAndNamesTheFirstFailure) {
    // The unknown handle sits between valid ones to show that a failure at index 1 does not keep
    // indices 2 and 3 from being filled.
    const unsigned int h[] = {open("pelmoTest:double"), 9999u, open("pelmoTest:long"), open("pelmoTest:string")};
    PVDataHolder pvd[4];
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(h, 4, pvd));
    EXPECT_EQ(ECA_NORMAL, pvd[0].status);
    EXPECT_EQ(EZELK_INVALID_HANDLE, pvd[1].status);
    EXPECT_EQ(ECA_NORMAL, pvd[2].status);
    EXPECT_EQ(123456, pvd[2].val[0].l);
    EXPECT_STREQ("hello pelmo", pvd[3].val[0].str);
    EXPECT_NE(0u, pvd[3].ts.secPastEpoch);
    EXPECT_EQ(ZELKNUM::DBR_TIME, record(h[0]).channelRequestMetaDataClient.zelkDbrType);

    PVDataHolder none[1];
    // A count of zero is success with nothing to do, whereas a null array with a count of 2 is an
    // error.
    EXPECT_EQ(ECA_NORMAL, zelk.get(h, 0, none));
    EXPECT_EQ(EZELK_NODATA, zelk.get(static_cast<const unsigned int*>(nullptr), 2, none));
}

TEST_F(ZelkLive, MultiChannelGetCarriesAFailedCompletionIntoItsHolderTheRecordAndTheResult) {
    const unsigned int text = open("pelmoTest:notANumber");
    const unsigned int h[] = {open("pelmoTest:double"), text, open("pelmoTest:long")};
    PVDataHolder warm[3];
    // Succeeds with the channel's own type, so the failure further down can be put down to the
    // changed request.
    ASSERT_EQ(ECA_NORMAL, zelk.get(h, 3, warm));
    // asked for as a number, the server cannot read the text: the get completes with ECA_GETFAIL
    pelmoTest::modifyRecord(text, [](Conduit& c) {
        // The two fields must agree: DBR_TIME_DOUBLE is the time-class request for DBF_DOUBLE.
        c.channelRequestMetaData.dataType = DBF_DOUBLE;
        c.channelRequestMetaData.dbrDataType = DBR_TIME_DOUBLE;
    });
    PVDataHolder pvd[3];
    captureStdout([&] { EXPECT_EQ(ECA_GETFAIL, zelk.get(h, 3, pvd)); });
    EXPECT_EQ(ECA_NORMAL, pvd[0].status);
    EXPECT_EQ(ECA_GETFAIL, pvd[1].status);
    EXPECT_EQ(ECA_NORMAL, pvd[2].status);
    EXPECT_EQ(123456, pvd[2].val[0].l);
    EXPECT_EQ(ECA_GETFAIL, record(text).status);
    EXPECT_EQ(ECA_NORMAL, record(h[0]).status);
}

TEST_F(ZelkLive, PausedIocMultiChannelGetMarksTheTimedOutRecordAndKeepsItsValue) {
    const unsigned int h[] = {open("pelmoTest:long"), open("pelmoTest:double")};
    for (unsigned int x : h) {
        quickTimeouts(x);
    }
    PVDataHolder warm[2];
    ASSERT_EQ(ECA_NORMAL, zelk.get(h, 2, warm));
    TestIoc::instance().pause();
    PVDataHolder pvd[2];
    captureStdout([&] { EXPECT_EQ(EZELK_TIMEOUT, zelk.get(h, 2, pvd)); });
    TestIoc::instance().resume();
    for (const PVDataHolder& p : pvd) {
        EXPECT_EQ(EZELK_TIMEOUT, p.status);
    }
    EXPECT_EQ(123456, pvd[0].val[0].l);
}

TEST_F(ZelkLive, BundledWaitReportsDuplicatesAndLeavesTheCallersArrayInOrder) {
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    // With a opened first this is {2, 1, 2} for handles 1 and 2, both unsorted and repeated.
    // Sorting or removing duplicates in the caller's own array would therefore be visible.
    unsigned int handles[] = {b, a, b};
    std::vector<int> statusV;
    ASSERT_EQ(ECA_NORMAL, zelk.get(handles, 3, statusV));
    ASSERT_EQ(3u, statusV.size());
    std::vector<int> vRB;
    std::string out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zelk.waitForBundledEvents(handles, 3, vRB)); });
    EXPECT_NE(std::string::npos,
              out.find("Removed 1 duplicate handles from the given 3; bundleResponse in waitForManyGetEvents will "
                       "return with reduced length: 2"))
        << out;
    EXPECT_EQ(b, handles[0]);
    EXPECT_EQ(a, handles[1]);
    EXPECT_EQ(b, handles[2]);
    // The message speaks of a reduced length of 2, yet the caller gets one response per entry it
    // passed, three in all, with the duplicate answered like its twin.
    EXPECT_EQ(std::vector<int>({1, 1, 1}), vRB);

    // vRB still holds three entries from the call before, so an empty vector shows that a zero
    // count clears old results.
    EXPECT_EQ(ECA_NORMAL, zelk.waitForBundledEvents(handles, 0, vRB));
    EXPECT_TRUE(vRB.empty());
}

TEST_F(ZelkLive, ManyChannelStatusFormIssuesNothingForAMonitoredChannel) {
    const unsigned int m = open("pelmoTest:counter");
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(m, id));
    const unsigned int handles[] = {m, 31337u};
    int statuses[2] = {0, 0};
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.get(handles, 2, statuses));
    EXPECT_EQ(ECA_NORMAL, statuses[0]);
    EXPECT_EQ(EZELK_INVALID_HANDLE, statuses[1]);
    // Status 0 reads ECA_NORMAL although no request went out: the monitor already keeps this
    // channel's cache current, and a pending mark would betray a needless get.
    EXPECT_NE(ZELKNUM::PENDING, record(m).channelRequestStatusGet.callbackProgressKind);
}

TEST_F(ZelkLive, ControlDataOfManyChannels) {
    const unsigned int h[] = {open("pelmoTest:double"), open("pelmoTest:long")};
    PVCtrlHolder pvc[2];
    EXPECT_EQ(ECA_NORMAL, zelk.getCtrl(h, 2, pvc));
    EXPECT_STREQ("mA", pvc[0].units);
    EXPECT_STREQ("counts", pvc[1].units);
    PVCtrlHolder none[1];
    EXPECT_EQ(ECA_NORMAL, zelk.getCtrl(h, 0, none));
}

/// A value record holding one value of a given type.
PVDataHolder holding(ZELK_DATATYPE t, double number, const char* text = nullptr) {
    PVDataHolder pvd;
    pvd.dataType = t;
    ZELK_DATATYPE_UNION& u = pvd.val[0];
    // The member written must be the one dataType names, as readers of the union go by that tag.
    // Text is needed for ZELK_STRING and ignored for the other types; types not listed are stored
    // as a double.
    switch (t) {
    case ZELK_STRING:
        // Copies at most 39 characters of the 40-byte field and fills the rest of those 39 bytes
        // with zeros when the text is shorter.
        std::strncpy(u.str, text, MAX_STRING_SIZE - 1);
        break;
    case ZELK_SHORT:
        u.s = static_cast<dbr_short_t>(number);
        break;
    case ZELK_FLOAT:
        u.f = static_cast<dbr_float_t>(number);
        break;
    case ZELK_ENUM:
        u.us = static_cast<dbr_enum_t>(number);
        break;
    case ZELK_CHAR:
        u.ch = static_cast<dbr_char_t>(number);
        break;
    case ZELK_LONG:
        u.l = static_cast<dbr_long_t>(number);
        break;
    default:
        u.d = number;
        break;
    }
    return pvd;
}

// Each row uses either number or text, as type decides: ZELK_STRING takes text and leaves number
// at 0, the others pass a null text.
struct WriteCase {
    const char* channel;
    ZELK_DATATYPE type;
    double number;
    const char* text;
    const char* expected;  // caget -t
};

TEST_F(ZelkLive, WritesFromValueRecordsOfEveryTypeReachTheChannel) {
    // The numbers are picked to expose a wrong width: 70000 does not fit in 16 bits and 200 does
    // not fit in a signed char. Successive rows for one channel expect different texts, so the
    // result of the row before cannot pass for the current one.
    const WriteCase cases[] = {
        {"pelmoTest:setpoint", ZELK_DOUBLE, 12.5, nullptr, "12.5"},
        {"pelmoTest:setpoint", ZELK_FLOAT, 1.5, nullptr, "1.5"},
        {"pelmoTest:setpoint", ZELK_SHORT, -7, nullptr, "-7"},
        {"pelmoTest:setpoint", ZELK_LONG, 70000, nullptr, "70000"},
        {"pelmoTest:setpoint", ZELK_CHAR, 200, nullptr, "200"},
        {"pelmoTest:setpoint", ZELK_ENUM, 3, nullptr, "3"},
        {"pelmoTest:setpoint", ZELK_STRING, 0, "42.25", "42.25"},      // a text to a number channel
        {"pelmoTest:string", ZELK_STRING, 0, "back again", "back again"},
        {"pelmoTest:string", ZELK_LONG, 31, nullptr, "31"},            // a number to a string channel
        {"pelmoTest:string", ZELK_DOUBLE, 2.5, nullptr, "2.500000000000000"},
        {"pelmoTest:enum2", ZELK_STRING, 0, "Off", "Off"},
        {"pelmoTest:enum2", ZELK_SHORT, 1, nullptr, "On"},
    };
    for (const WriteCase& k : cases) {
        SCOPED_TRACE(std::string(k.channel) + " " + std::to_string(k.type) + " " + k.expected);
        PVDataHolder pvd = holding(k.type, k.number, k.text);
        ASSERT_EQ(ECA_NORMAL, zelk.set(k.channel, pvd));
        EXPECT_EQ(ECA_NORMAL, pvd.status);
        EXPECT_EQ(-1, pvd.alarmStatus);
        // Puts do not block by default, so a normal return from set does not mean the value has
        // landed. The channel is polled until it shows it.
        EXPECT_TRUE(waitFor([&] { return caget(k.channel) == k.expected; }, 5000ms)) << caget(k.channel);
    }
}

TEST_F(ZelkLive, WriteOfFewerElementsRestoresTheClientCount) {
    const unsigned int wf = open("pelmoTest:wfDouble");
    // The write has to narrow the client count to 3 for its own request. If the old count were not
    // put back, later gets would fetch 3 elements instead of the whole array.
    const unsigned int before = zelk.handleHelper.getNelemClient(wf);
    PVDataHolder pvd(3);
    pvd.dataType = ZELK_DOUBLE;
    for (unsigned int i = 0; i < 3; ++i) {
        pvd.val[i].d = 10.0 + i;
    }
    ASSERT_EQ(ECA_NORMAL, zelk.set(wf, pvd));
    EXPECT_EQ(before, zelk.handleHelper.getNelemClient(wf));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:wfDouble").find("10 11 12") != std::string::npos; }, 5000ms))
        << caget("pelmoTest:wfDouble");
    // a count beyond the record's own array writes what the array holds
    PVDataHolder overstated = holding(ZELK_DOUBLE, 9.0);
    overstated.nelem = 10;
    EXPECT_EQ(ECA_NORMAL, zelk.set(wf, overstated));
    EXPECT_EQ(before, zelk.handleHelper.getNelemClient(wf));
}

TEST_F(ZelkLive, WriteOfManyRecordsMarksTheUnknownHandleAndKeepsEveryPutPolicy) {
    const unsigned int a = open("pelmoTest:setpoint");
    const unsigned int b = open("pelmoTest:slowDone");
    const unsigned int handles[] = {a, 5555u, b};
    PVDataHolder pvd[3] = {holding(ZELK_DOUBLE, 3.5), holding(ZELK_DOUBLE, 1), holding(ZELK_LONG, 8)};
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.set(handles, 3, pvd));
    EXPECT_EQ(ECA_NORMAL, pvd[0].status);
    EXPECT_EQ(EZELK_INVALID_HANDLE, pvd[1].status);
    EXPECT_EQ(ECA_NORMAL, pvd[2].status);
    // Sending several puts together invites a temporary change of the flush or wait setting. These
    // two checks would catch one that was not undone, including after an error in the middle of
    // the list.
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, record(a).channelRequestPolicyPut.getWhenToFlushSendBuffer());
    EXPECT_EQ(ZELKNUM::NON_BLOCKING, record(b).channelRequestPolicyPut.getWaitKind());
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:setpoint") == "3.5"; }, 5000ms));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:slowDone") == "8"; }, 5000ms)) << caget("pelmoTest:slowDone");
    EXPECT_EQ(ECA_NORMAL, zelk.waitForPut(handles, 1));
    // The wait reports an unknown handle just as the write did, so the caller has to leave such
    // entries out of the list to get a clean answer.
    EXPECT_EQ(EZELK_INVALID_HANDLE, zelk.waitForPut(handles, 3));
}

TEST_F(ZelkLive, WaitForAPutTheServerRefusedReturnsTheRefusal) {
    const unsigned int good = open("pelmoTest:setpoint");
    const unsigned int refused = open("pelmoTest:putDisabled");
    const unsigned int handles[] = {good, refused};
    EXPECT_EQ(ECA_NORMAL, zelk.set(good, 4.5));
    EXPECT_EQ(ECA_NORMAL, zelk.set(refused, 9.0));  // non-blocking: the refusal comes with the completion
    // The set calls returned ECA_NORMAL because they only issued the puts, so this wait is where
    // the refusal surfaces. It is returned even though the first channel succeeded.
    captureStdout([&] { EXPECT_EQ(ECA_PUTFAIL, zelk.waitForPut(handles, 2)); });
    EXPECT_EQ(ECA_NORMAL, zelk.waitForPut(handles, 1));
    EXPECT_EQ(ECA_PUTFAIL, record(refused).status);
}

TEST_F(ZelkLive, WaitForPutWithNoPutInFlightAnswersOneAndARefusalOnlyOnce) {
    // a channel never written holds its initial callback status
    const unsigned int never = open("pelmoTest:long");
    EXPECT_EQ(ECA_NORMAL, zelk.waitForPut(&never, 1));

    // a blocking put that timed out answered itself; its completion comes 1.5 s later
    const unsigned int slow = open("pelmoTest:slow");
    ChannelRequestPolicy blocking;
    // Blocking is set for this channel so that set itself waits and returns the timeout, in place
    // of leaving the answer to waitForPut.
    blocking.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    ASSERT_EQ(IZELK_NORMAL, zelk.policyHelper.setChannelRequestPolicyPut(slow, blocking));
    ChannelTimeoutPolicy quick;
    quick.setTimeout(0.1);
    quick.setNtries(0);
    ASSERT_EQ(IZELK_NORMAL, zelk.policyHelper.setChannelTimeoutPolicyPut(slow, quick));
    captureStdout([&] { EXPECT_EQ(EZELK_TIMEOUT, zelk.set(slow, 2.0)); });
    // Although the completion is still on its way, the wait does not report the put again: set has
    // already given its EZELK_TIMEOUT to the caller.
    EXPECT_EQ(ECA_NORMAL, zelk.waitForPut(&slow, 1));

    // a refusal that came in before the wait began is still its answer, but only once
    const unsigned int refused = open("pelmoTest:putDisabled");
    EXPECT_EQ(ECA_NORMAL, zelk.set(refused, 9.0));
    // Makes sure the refusal has arrived before the wait starts. Without this the put could still
    // be in flight, which is the case the previous test covers.
    EXPECT_TRUE(waitFor(
        [&] { return record(refused).channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::COMPLETE; },
        5000ms));
    const unsigned int handles[] = {never, refused, slow};
    captureStdout([&] { EXPECT_EQ(ECA_PUTFAIL, zelk.waitForPut(handles, 3)); });
    // The first wait used up the refusal, so the same three handles now give ECA_NORMAL. A caller
    // that drops the first result cannot get it back from a second wait.
    EXPECT_EQ(ECA_NORMAL, zelk.waitForPut(handles, 3));
    // The timeout ended the waiting but did not cancel the write: 2 still reaches the server.
    // Waiting for it also keeps the late completion from running into whatever test follows.
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:slowDone") == "2"; }, 5000ms));
}

}  // namespace
