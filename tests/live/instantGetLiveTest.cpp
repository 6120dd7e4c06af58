// The typed engines' reads against the test IOC: typed gets of every native type into every
// engine type, alarm and time stamp by DBR class, array gets with client count and offset,
// cached reads (one channel and handle arrays) under the cache-wait policies, the
// self-governing get timeout against a PAUSED IOC, and (last) a get released by a KILLED IOC.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <alarm.h>

#include "captureStdout.h"
#include "connect.h"
#include "granules.h"
#include "instant.h"
#include "iocHarness.h"
#include "policyHelper.h"
#include "registryFixture.h"
#include "zelkLiveFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::killPausedIoc;
using pelmoTest::quiet;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

class InstantGetLive : public ::testing::Test {
protected:
    // The IOC is resumed first, because a test that stopped early may have left it paused and
    // terminate would then face a server that does not answer. A killed IOC is not started here;
    // the test that kills it does that itself.
    void TearDown() override {
        TestIoc::instance().resume();
        zc.terminate();
    }

    unsigned int open(const char* name) { return pelmoTest::openAndWait(zc, name); }

    Connect zc;
    PolicyHelper policy;
    HandleHelper hh;
};

struct NativeChannel {
    const char* name;
    double value;      // as a number (0 for the text channel)
    const char* text;  // as the string engine renders it
};

// The texts show how the string engine formats numbers: six decimals for a float, fifteen for a
// double. The enum channel gives its state name "On" as text and 1 as a number.
const NativeChannel kNatives[] = {
    {"pelmoTest:string", 0, "hello pelmo"}, {"pelmoTest:short", -12, "-12"},  {"pelmoTest:float", 2.5, "2.500000"},
    {"pelmoTest:enum2", 1, "On"},           {"pelmoTest:char", 65, "65"},     {"pelmoTest:long", 123456, "123456"},
    {"pelmoTest:double", 3.25, "3.250000000000000"}};

// Reads one channel into one numeric engine type. The outputs start with values that a correct get
// must replace: a plain DBR type carries no alarm or time stamp, so the status has to become -1
// and the seconds 0. The expected number goes through convert, so that a value such as -12 is
// judged by the engine's own rule for the target type.
template <typename T>
void expectNumericGet(unsigned int h, const NativeChannel& n, chtype dbrType) {
    Instant<T> engine;
    // The client count is one, so the second 7 stands guard behind the only element that may be
    // written.
    T v[2] = {T(7), T(7)};
    dbr_short_t as = 5, sev = 5;
    epicsTimeStamp ts = {1, 1};
    ASSERT_EQ(IZELK_NORMAL, engine.get(h, dbrType, v, as, sev, ts)) << typeid(T).name();
    EXPECT_EQ(zelkElement::convert<T>(n.value), v[0]) << typeid(T).name();
    EXPECT_EQ(T(7), v[1]) << "written past the client count";
    EXPECT_EQ(-1, as);
    EXPECT_EQ(0u, ts.secPastEpoch);
    EXPECT_EQ(IZELK_NORMAL, record(h).status);
}

// Seven channels are each read by six numeric engines and the string engine, 49 gets in all.
TEST_F(InstantGetLive, TypedGetOfEveryNativeTypeIntoEveryEngineType) {
    for (const NativeChannel& n : kNatives) {
        SCOPED_TRACE(n.name);
        const unsigned int h = open(n.name);
        expectNumericGet<dbr_short_t>(h, n, DBR_SHORT);
        expectNumericGet<dbr_float_t>(h, n, DBR_FLOAT);
        expectNumericGet<dbr_enum_t>(h, n, DBR_ENUM);
        expectNumericGet<dbr_char_t>(h, n, DBR_CHAR);
        expectNumericGet<dbr_long_t>(h, n, DBR_LONG);
        expectNumericGet<dbr_double_t>(h, n, DBR_DOUBLE);
        Instant<dbr_string_t> strings;
        // As in the numeric helper, the second element shows whether the get wrote beyond the one
        // string asked for.
        dbr_string_t text[2] = {"x", "sentinel"};
        dbr_short_t as, sev;
        epicsTimeStamp ts;
        ASSERT_EQ(IZELK_NORMAL, strings.get(h, DBR_STRING, text, as, sev, ts));
        EXPECT_STREQ(n.text, text[0]);
        EXPECT_STREQ("sentinel", text[1]);
    }
}

TEST_F(InstantGetLive, AlarmAndTimeStampFollowTheDbrClass) {
    const unsigned int h = open("pelmoTest:major");
    Instant<double> e;
    // The channel holds 95 and is in major alarm. A plain get reports -1 for status and severity,
    // the STS class fills in the alarm, and only the TIME class adds a time stamp.
    struct {
        chtype type;
        short status, severity;
        bool stamped;
    } cases[] = {{DBR_DOUBLE, -1, -1, false}, {DBR_STS_DOUBLE, epicsAlarmHiHi, epicsSevMajor, false},
                 {DBR_TIME_DOUBLE, epicsAlarmHiHi, epicsSevMajor, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        double v = 0;
        dbr_short_t as = 9, sev = 9;
        // Starting from 9 means that the two classes without a stamp must actively clear the
        // seconds for the comparison with zero to hold.
        epicsTimeStamp ts = {9, 9};
        ASSERT_EQ(IZELK_NORMAL, e.get(h, k.type, &v, as, sev, ts));
        EXPECT_EQ(95.0, v);
        EXPECT_EQ(k.status, as);
        EXPECT_EQ(k.severity, sev);
        EXPECT_EQ(k.stamped, ts.secPastEpoch != 0);
    }
}

TEST_F(InstantGetLive, EngineRefusesDbrTypesThatAreNotItsOwnWithoutWriting) {
    const unsigned int h = open("pelmoTest:double");
    Instant<double> e;
    double v[2] = {7, 7};
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    // The list covers other base types, the GR and CTRL classes of the engine's own type, and two
    // numbers outside the DBR range. All are refused by get and getCache alike, with the caller's
    // buffer left at 7.
    for (chtype t : std::vector<chtype>{DBR_SHORT, DBR_STS_LONG, DBR_GR_DOUBLE, DBR_CTRL_DOUBLE, 40, -1}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(EZELK_INVALID_SWITCH_CASE, quiet([&] { return e.get(h, t, v, as, sev, ts); }));
        EXPECT_EQ(7.0, v[0]);
        EXPECT_EQ(EZELK_INVALID_SWITCH_CASE, quiet([&] { return e.getCache(h, t, v); }));
        EXPECT_EQ(7.0, v[0]);
    }
}

TEST_F(InstantGetLive, ArrayGetHonoursClientCountAndOffsetAndNeverWritesPastThem) {
    const unsigned int h = open("pelmoTest:wfDouble");
    // The setters return the value they accepted, so these two lines also confirm that 2 and 1 fit
    // the channel.
    ASSERT_EQ(2u, hh.setNelem(h, 2));
    ASSERT_EQ(1u, hh.setOffset(h, 1));
    Instant<double> e;
    double v[4] = {-1, -1, -1, -1};
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    ASSERT_EQ(IZELK_NORMAL, e.get(h, DBR_TIME_DOUBLE, v, as, sev, ts));
    // The waveform starts 1.25, 2.5, 3.75. Offset 1 skips the first element and count 2 takes the
    // next two, so v[2] must keep its -1.
    EXPECT_EQ(2.5, v[0]);
    EXPECT_EQ(3.75, v[1]);
    EXPECT_EQ(-1, v[2]);
    EXPECT_EQ(3u, record(h).channelRequestMetaData.nelem);  // count plus offset
    EXPECT_EQ(1u, record(h).channelRequestMetaData.offset);
}

TEST_F(InstantGetLive, CachedReadsFollowTheMonitorAndGetFromCacheWritesOnlyTheClientCount) {
    const unsigned int counter = open("pelmoTest:counter");
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(counter, id));
    Instant<double> e;
    double first = 0;
    // Polled because the first monitor event may not have arrived yet. Only a positive value is
    // accepted as the starting point.
    ASSERT_TRUE(waitFor([&] { return e.getCache(counter, DBR_DOUBLE, &first) == IZELK_NORMAL && first > 0; }, 5000ms));
    double later = first;
    // No get is issued in this test for the counter, so a larger cached value shows that monitor
    // events are refreshing the cache.
    EXPECT_TRUE(waitFor([&] { return e.getCache(counter, DBR_DOUBLE, &later) == IZELK_NORMAL && later > first; },
                        5000ms));

    // A waveform served by its monitor: the cache count is the whole array, the caller's one.
    const unsigned int wf = open("pelmoTest:wfDouble");
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(wf, id));
    ASSERT_EQ(IZELK_NORMAL,
              policy.setChannelGetActionWhenMonitorPolicy(wf, ChannelGetActionWhenMonitorPolicy(ZELKNUM::GET_FROM_CACHE)));
    // The count is lowered to one only after the monitor was started, so the cache keeps the full
    // array while the caller asks for a single element.
    ASSERT_EQ(1u, hh.setNelem(wf, 1));
    ASSERT_GT(record(wf).channelRequestMetaData.nelemCache, 1u);
    double v[3] = {-1, -1, -1};
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    // The get is answered from the cache, so it is repeated until the cache yields the waveform's
    // first element.
    ASSERT_TRUE(waitFor([&] { return e.get(wf, DBR_DOUBLE, v, as, sev, ts) == IZELK_NORMAL && v[0] == 1.25; },
                        5000ms));
    // Still -1: the copy was limited by the client count of one, not by the larger cache count.
    EXPECT_EQ(-1, v[1]);
}

TEST_F(InstantGetLive, ManyChannelCachedReadsGivePerChannelStatuses) {
    const unsigned int d = open("pelmoTest:double");
    unsigned int never = 0;
    // The open of a name that no server answers still yields a handle, which serves below as the
    // never-connected entry. Its messages are captured to keep the test log short.
    captureStdout([&] { zc.open("pelmoTest:doesNotExist", never); });
    const unsigned int l = open("pelmoTest:long");
    Instant<double> e;
    double warm = 0;
    dbr_short_t as1, sev1;
    epicsTimeStamp ts1;
    // Cached reads return what earlier replies stored, so both good channels are first read with
    // the TIME type that the array read will ask for.
    ASSERT_EQ(IZELK_NORMAL, e.get(d, DBR_TIME_DOUBLE, &warm, as1, sev1, ts1));
    ASSERT_EQ(IZELK_NORMAL, e.get(l, DBR_TIME_DOUBLE, &warm, as1, sev1, ts1));

    // Good and bad entries alternate: connected, never connected, connected, and a handle that was
    // never opened. This shows that a bad entry does not stop the ones after it.
    const unsigned int handles[] = {d, never, l, 9999};
    double val[4] = {-1, -1, -1, -1};
    int st[4] = {0, 0, 0, 0};
    dbr_short_t as[4] = {7, 7, 7, 7}, sev[4] = {7, 7, 7, 7};
    epicsTimeStamp ts[4] = {};
    int result = 0;
    captureStdout([&] { result = e.getCache(handles, 4, DBR_TIME_DOUBLE, val, st, as, sev, ts); });
    // The overall result matches the failure in slot 1, not the later one in slot 3, so callers
    // need the status array to find every failure.
    EXPECT_EQ(IZELK_CS_NEVER_CONN, result);
    EXPECT_EQ(IZELK_NORMAL, st[0]);
    EXPECT_EQ(IZELK_CS_NEVER_CONN, st[1]);
    EXPECT_EQ(IZELK_NORMAL, st[2]);
    EXPECT_EQ(EZELK_INVALID_HANDLE, st[3]);
    EXPECT_EQ(3.25, val[0]);
    EXPECT_EQ(123456.0, val[2]);
    EXPECT_EQ(0, as[0]);
    // The failed entry does not keep the caller's 7; its alarm status is set to -1.
    EXPECT_EQ(-1, as[1]);
    EXPECT_NE(0u, ts[0].secPastEpoch);
    // A count of zero is accepted as a normal call with nothing to do.
    EXPECT_EQ(IZELK_NORMAL, e.getCache(handles, 0, DBR_DOUBLE, val, st, as, sev, ts));

    // Plain types leave the caller's alarm arrays as they were.
    as[0] = 7;
    captureStdout([&] { e.getCache(handles, 1, DBR_DOUBLE, val, st, as, sev, ts); });
    EXPECT_EQ(7, as[0]);
}

TEST_F(InstantGetLive, UnreadableRecordGivesNoReadAccessWithoutARequest) {
    unsigned int h = 0;
    captureStdout([&] { zc.open("pelmoTest:noread", h); });
    // The connection must be up first, otherwise the get could fail for want of a connection
    // instead of for want of read access.
    ASSERT_TRUE(waitFor([&] { return hh.isChannelConnected(h); }, 5000ms));
    Instant<double> e;
    double v = -1;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    EXPECT_EQ(EZELK_NORDACCESS, e.get(h, DBR_DOUBLE, &v, as, sev, ts));
    EXPECT_EQ(-1, v);
    EXPECT_EQ(EZELK_NORDACCESS, record(h).status);
    // PRE_REQUEST shows that the refusal was made from the record's own access flag, before
    // anything was asked of channel access.
    EXPECT_EQ(ZELKNUM::PRE_REQUEST, record(h).channelRequestStatusGet.getMessageKind());
}

TEST_F(InstantGetLive, ManyGetWaitCollectsNoWaitGets) {
    std::vector<unsigned int> hs = {open("pelmoTest:double"), open("pelmoTest:long"), open("pelmoTest:short")};
    Granules g;
    for (unsigned int h : hs) {
        // Verify, prepare and execute run in this order for each channel. The NoWait form returns
        // with the reply outstanding, so all three gets are under way before the common wait
        // begins.
        ASSERT_EQ(IZELK_NORMAL, g.channelVerifyGet(h, DBR_TIME_DOUBLE));
        ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGet(h));
        ASSERT_EQ(IZELK_NORMAL, g.channelExecuteGetNoWait(h));
        EXPECT_EQ(IZELK_NORMAL, g.channelExecuteGetNoWait(h));  // still pending: nothing issued
    }
    std::map<unsigned int, int> bundle;
    // One wait serves all three handles, and the map gives a status per handle, so a single late
    // channel could be told from the rest.
    EXPECT_EQ(IZELK_NORMAL, g.waitForManyGetEvents(hs.data(), 3, bundle));
    ASSERT_EQ(3u, bundle.size());
    for (unsigned int h : hs) {
        EXPECT_EQ(IZELK_NORMAL, bundle[h]);
        EXPECT_EQ(ZELKNUM::COMPLETE, record(h).channelRequestStatusGet.getCallbackProgressKind());
    }
}

TEST_F(InstantGetLive, GetRefusedByChannelAccessIsNotLeftPending) {
    unsigned int h = 0;
    captureStdout([&] { zc.open("pelmoTest:noread", h); });
    ASSERT_TRUE(waitFor([&] { return hh.isChannelConnected(h); }, 5000ms));
    // The record is told it may read, so the request reaches channel access, which refuses it.
    pelmoTest::modifyRecord(h, [](Conduit& c) { c.channelRegalia.accessRead = 1; });
    Instant<double> e;
    double v = -1;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    // The status is channel access's own ECA_NORDACCESS, not the EZELK_NORDACCESS that the
    // record's flag produces, which proves that the request got past the local test.
    EXPECT_EQ(ECA_NORDACCESS, e.get(h, DBR_DOUBLE, &v, as, sev, ts));
    EXPECT_EQ(-1, v);
    EXPECT_EQ(ECA_NORDACCESS, record(h).status);
    EXPECT_EQ(ECA_NORDACCESS, record(h).channelRequestStatusGet.getRequestStatus());
    // No callback will come for a refused request. Were it still marked as pending, later calls
    // would wait for a reply that never arrives.
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusGet.getCallbackProgressKind());
}

TEST_F(InstantGetLive, PlainGetsAndPlainControlGetsStayWithinTheRecordsBuffers) {
    ChannelRequestPolicy plain;
    // WITHOUT_CALLBACK selects the plain get, whose reply is written straight into the record's
    // buffer, so the size of that buffer matters here.
    plain.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::BLOCKING, ZELKNUM::WITHOUT_CALLBACK);
    const unsigned int wf = open("pelmoTest:wfDouble");
    ASSERT_EQ(IZELK_NORMAL, policy.setChannelRequestPolicyGet(wf, plain));
    Instant<double> e;
    double v[10] = {};
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    ASSERT_EQ(IZELK_NORMAL, e.get(wf, DBR_TIME_DOUBLE, v, as, sev, ts));
    EXPECT_EQ(1.25, v[0]);
    // The waveform rises in steps of 1.25, so its fourth element is 5.0.
    EXPECT_EQ(5.0, v[3]);
    EXPECT_NE(0u, ts.secPastEpoch);

    // A control get of a long array: the control buffer holds one element, the request asks for
    // up to 256; channel access must not be handed more than the buffer holds.
    const unsigned int big = open("pelmoTest:wf1000");
    pelmoTest::modifyRecord(big, [plain](Conduit& c) { c.channelRequestPolicyGetCtrl = plain; });
    // The requested 300 is cut to the limit of 256, and that accepted count is returned.
    ASSERT_EQ(256u, hh.setNelemCtrl(big, 300));
    Granules g;
    ASSERT_EQ(IZELK_NORMAL, g.channelVerifyGetCtrl(big, DBR_CTRL_DOUBLE));
    ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGetCtrl(big));
    // The prepared request still asks for 256 elements although the buffer may hold just one,
    // which is the case that the execute step has to cope with.
    EXPECT_EQ(256u, record(big).channelRequestMetaCtrl.nelem);
    EXPECT_EQ(IZELK_NORMAL, g.channelExecuteGetCtrl(big));
    const Conduit r = record(big);
    EXPECT_GE(r.channelRequestMetaCtrl.byteSize, zelkBuffers::dbrSize(DBR_CTRL_DOUBLE, 1));
}

// --- paused IOC -------------------------------------------------------------------------------------

TEST_F(InstantGetLive, PausedIocSelfGoverningGetWaitsLongerKeepsTheLongerTimeout) {
    const unsigned int h = open("pelmoTest:double");
    TestIoc::instance().pause();
    // The first wait of 0.4 seconds ends before the IOC resumes at about 1.2 seconds. The
    // additional try waits up to 2.4 seconds, until about 2.8 seconds after the start, so the
    // reply falls within it.
    std::thread resumer([] {
        std::this_thread::sleep_for(1200ms);
        TestIoc::instance().resume();
    });
    Instant<double> e;
    double v = 0;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    int result = 0;
    const std::string out = captureStdout([&] { result = e.get(h, DBR_DOUBLE, &v, as, sev, ts); });
    // Joined before the results are judged, since a std::thread destroyed while still joinable
    // ends the program.
    resumer.join();
    EXPECT_EQ(IZELK_NORMAL, result);
    EXPECT_EQ(3.25, v);
    EXPECT_NE(std::string::npos, out.find("No of waitForGetEvent (additional) tries=1"));
    EXPECT_NE(std::string::npos,
              out.find("Changing timeout for handle/pv " + std::to_string(h) + "/pelmoTest:double to: 2.4 seconds"));
    // The timeout that worked is kept for later gets, and self-governing stays on because the
    // tries were not used up.
    EXPECT_DOUBLE_EQ(2.4, record(h).channelTimeoutPolicyGet.getTimeout());
    EXPECT_TRUE(record(h).channelTimeoutPolicyGet.getSelfGoverningTimeout());
}

TEST_F(InstantGetLive, PausedIocSelfGoverningGetGivesUpAfterAllTriesAndTheResumedIocAnswers) {
    const unsigned int h = open("pelmoTest:long");
    TestIoc::instance().pause();
    Instant<int> e;
    int v = -1;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = captureStdout([&] { result = e.get(h, DBR_LONG, &v, as, sev, ts); });
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(EZELK_TIMEOUT, result);
    EXPECT_EQ(-1, v);
    // Each additional try waits two seconds longer than the one before: 0.4, 2.4 and 4.4 seconds,
    // 7.2 in all. The upper limit below is deliberately wide for slow machines.
    EXPECT_GE(waited, 0.4 + 2.4 + 4.4);
    EXPECT_LT(waited, 30.0);
    EXPECT_NE(std::string::npos, out.find("No of waitForGetEvent (additional) tries=2"));
    EXPECT_NE(std::string::npos, out.find("is the MAXIMUM allowed as configured through TimeoutPolicy! "));
    EXPECT_NE(std::string::npos, out.find("TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL"));
    EXPECT_NE(std::string::npos, out.find("AND TIMEOUT RESTORED TO START VALUE OF 0.4"));
    EXPECT_NE(std::string::npos, out.find("CURRENT STATUS OF HANDLE: "));
    // After the last try the channel goes back to a fixed 0.4 seconds, so later gets fail after
    // one short wait instead of after another seven seconds.
    EXPECT_FALSE(record(h).channelTimeoutPolicyGet.getSelfGoverningTimeout());
    EXPECT_EQ(EZELK_TIMEOUT, record(h).status);
    // The get that was given up is no longer marked as pending, so the gets after the resume can
    // be issued afresh.
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusGet.getCallbackProgressKind());

    TestIoc::instance().resume();
    // Repeated because the short timeout is in force again and the resumed IOC may need a moment
    // to answer.
    ASSERT_TRUE(waitFor([&] { return quiet([&] { return e.get(h, DBR_LONG, &v, as, sev, ts); }) == IZELK_NORMAL; },
                        20000ms));
    EXPECT_EQ(123456, v);
}

TEST_F(InstantGetLive, PausedIocCacheWaitPoliciesWaitOrAnswerAtOnce) {
    const unsigned int h = open("pelmoTest:double");
    Instant<double> e;
    double v = 0;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    // Puts 3.25 into the cache while the IOC still answers; the cached reads below have to return
    // this value.
    ASSERT_EQ(IZELK_NORMAL, e.get(h, DBR_DOUBLE, &v, as, sev, ts));
    // With self-governing off there is just one wait of 0.4 seconds, which makes the time limits
    // below predictable.
    ASSERT_EQ(IZELK_NORMAL, policy.setSelfGoverningTimeoutGet(h, false));
    TestIoc::instance().pause();
    Granules g;
    ASSERT_EQ(IZELK_NORMAL, g.channelVerifyGet(h, DBR_DOUBLE));
    // Leaves a get outstanding that the paused IOC cannot answer. This is the state in which the
    // cache-wait policies differ.
    ASSERT_EQ(IZELK_NORMAL, g.channelExecuteGetNoWait(h));
    ca_flush_io();

    ASSERT_EQ(IZELK_NORMAL,
              policy.setChannelGetCacheWaitPolicy(h, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_NO_WAIT)));
    // Cleared before the cached read, so the 3.25 must come from the cache and not from the
    // earlier get.
    v = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IZELK_NORMAL, e.getCache(h, DBR_DOUBLE, &v));  // the previous value, at once
    // The limit of 300 ms lies below the 0.4 second timeout, so a call that waited for the pending
    // get would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(3.25, v);

    ASSERT_EQ(IZELK_NORMAL, policy.setChannelGetCacheWaitPolicy(h, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_WAIT)));
    v = 0;
    int result = 0;
    start = std::chrono::steady_clock::now();
    const std::string out = captureStdout([&] { result = e.getCache(h, DBR_DOUBLE, &v); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // The wait ran out, so the status warns that the earlier get is unfinished, yet the previous
    // value is still delivered.
    EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, result);
    EXPECT_EQ(3.25, v);
    EXPECT_NE(std::string::npos, out.find("Returning IZELK_WAITING_FOR_PREV_CALLBACK "));
    EXPECT_EQ(std::string::npos, out.find("No of waitForGetEvent tries="));  // self-governing was off
    EXPECT_EQ(EZELK_TIMEOUT, record(h).status);
    // The timed-out wait also ends the pending state, and for that reason the next cached read
    // returns at once under the same waiting policy.
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusGet.getCallbackProgressKind());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(IZELK_NORMAL, e.getCache(h, DBR_DOUBLE, &v));  // the finished get is not waited for again
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(InstantGetLive, PausedIocPlainGetTimesOutAndItsLateReplyLandsSafelyWhileAMonitorGrowsTheBuffer) {
    const unsigned int h = open("pelmoTest:wfShort");
    ChannelRequestPolicy plain;
    plain.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::BLOCKING, ZELKNUM::WITHOUT_CALLBACK);
    ASSERT_EQ(IZELK_NORMAL, policy.setChannelRequestPolicyGet(h, plain));
    ASSERT_EQ(IZELK_NORMAL, policy.setSelfGoverningTimeoutGet(h, false));
    // Taken before any double event can arrive; the size exceeding it later is the sign that the
    // buffer was replaced.
    const unsigned int sizeBefore = record(h).channelRequestMetaData.byteSize;
    TestIoc::instance().pause();
    Instant<short> e;
    short v[10] = {};
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    // A plain get ends with channel access's own ECA_TIMEOUT, whereas the callback form reports
    // EZELK_TIMEOUT.
    EXPECT_EQ(ECA_TIMEOUT, quiet([&] { return e.get(h, DBR_TIME_SHORT, v, as, sev, ts); }));
    // Double events need more room than the short buffer: the first one replaces it, while the
    // timed-out get's reply is still on its way.
    MonitorPolicy mp;
    mp.setZelkDbrType(ZELKNUM::DBR_TIME);
    mp.setDataType(DBF_DOUBLE);
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(h, mp));
    TestIoc::instance().resume();
    // Events can arrive only once the IOC runs again, so the buffer grows after the resume, close
    // to the late reply of the timed-out get.
    ASSERT_TRUE(waitFor([&] { return record(h).channelRequestMetaData.byteSize > sizeBefore; }, 10000ms));
    ASSERT_TRUE(waitFor([&] { return quiet([&] { return e.get(h, DBR_TIME_SHORT, v, as, sev, ts); }) == IZELK_NORMAL; },
                        10000ms));
    // The values are read as shorts again even though the monitor now delivers doubles, so the two
    // uses of the record do not disturb each other.
    EXPECT_EQ(1, v[0]);
    EXPECT_EQ(-2, v[1]);
}

// --- killed IOC (last: the channels then stay down for a while) ---------------------------------

TEST_F(InstantGetLive, KilledIocReleasesAWaitingGetWithTheDisconnectStatus) {
    const unsigned int h = open("pelmoTest:double");
    ASSERT_EQ(IZELK_NORMAL,
              policy.setChannelGetCacheWaitPolicy(h, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_NO_CHECK)));
    // Pausing before the get keeps the IOC from answering it before the kill, so the get is
    // certain to be waiting when the connection breaks.
    TestIoc::instance().pause();
    std::thread killer(killPausedIoc, 300ms);
    Instant<double> e;
    double v = -1;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    int result = 0;
    captureStdout([&] { result = e.get(h, DBR_DOUBLE, &v, as, sev, ts); });
    killer.join();
    // Either disconnect status is accepted, as the zelk code and the channel-access code both say
    // that the connection was lost.
    EXPECT_TRUE(result == IZELK_CS_DISCONN || result == ECA_DISCONN) << result;
    EXPECT_EQ(-1, v);
    EXPECT_FALSE(hh.isChannelConnected(h));
    // The cache still answers with the last value under GET_CACHE_NO_CHECK, and says the
    // connection is down, as a verifying policy does.
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, e.getCache(h, DBR_DOUBLE, &v));
    // No get of this test succeeded, so this is the value fetched when the channel connected.
    EXPECT_EQ(3.25, v);
    ASSERT_EQ(IZELK_NORMAL,
              policy.setChannelGetCacheWaitPolicy(h, ChannelGetCacheWaitPolicy(ZELKNUM::GET_CACHE_NO_WAIT)));
    v = 0;
    captureStdout([&] { result = e.getCache(h, DBR_DOUBLE, &v); });
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, result);
    EXPECT_EQ(3.25, v);
    // TearDown only resumes a paused IOC, so the killed one has to be started again here.
    TestIoc::instance().start();
}

}  // namespace
