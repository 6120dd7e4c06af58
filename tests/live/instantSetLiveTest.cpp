// The typed engines' writes against the test IOC: sets of every engine type into every native
// type under the four put policies, the delayed-completion record, refused and read-only puts,
// the batch set, set-and-get and set-and-match against the setpoint/readback pair, a PAUSED IOC
// for the put timeout, and one written value cross-checked with caget.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "granules.h"
#include "instant.h"
#include "iocHarness.h"
#include "policyHelper.h"
#include "registryFixture.h"
#include "zelkLiveFixture.h"
#include "zelkTestSeams.h"

using pelmoTest::captureStdout;
using pelmoTest::killPausedIoc;
using pelmoTest::quiet;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

// Two policies count as equal only when flush, wait, method, handler and callback status all
// agree. The batch and set-and-match tests rely on this to prove that a temporary policy was
// undone, so a setting that is not compared here could stay changed without failing them.
bool samePolicy(const ChannelRequestPolicy& a, const ChannelRequestPolicy& b) {
    return a.getWhenToFlushSendBuffer() == b.getWhenToFlushSendBuffer() && a.getWaitKind() == b.getWaitKind() &&
           a.getMethodKind() == b.getMethodKind() && a.getHandler() == b.getHandler() &&
           a.getCallbackStatus() == b.getCallbackStatus();
}

// gtest builds a new fixture for each test, so the client objects start fresh, but the IOC behind
// TestIoc::instance() is shared. Values written by one test are still there in the next, so a test
// that depends on a starting value has to write it first.
class InstantSetLive : public ::testing::Test {
protected:
    // gtest also calls this when a fatal assertion ends a test early, so a failure between pause()
    // and resume() does not leave the IOC paused for the next test. The IOC is resumed before the
    // client is terminated, so the client closes down against a running server.
    void TearDown() override {
        TestIoc::instance().resume();
        zc.terminate();
    }

    unsigned int open(const char* name) { return pelmoTest::openAndWait(zc, name); }

    // Sets the wait and method kinds and leaves flushing automatic; the designated-flush test
    // builds its policy by hand for that reason. The ASSERT returns from this helper only: the
    // failure is recorded, but the calling test carries on.
    void setPutPolicy(unsigned int h, ZELKNUM::ChannelWaitForResponsePolicyKind wait,
                      ZELKNUM::ChannelRequestPolicyKind method) {
        ChannelRequestPolicy p;
        p.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, wait, method);
        ASSERT_EQ(IZELK_NORMAL, policy.setChannelRequestPolicyPut(h, p));
    }

    double readBack(unsigned int h) {
        Instant<double> e;
        // If the get fails without writing v, the NaN compares unequal to any expected number, so
        // the caller's check fails as well.
        double v = std::numeric_limits<double>::quiet_NaN();
        dbr_short_t as, sev;
        epicsTimeStamp ts;
        EXPECT_EQ(IZELK_NORMAL, quiet([&] { return e.get(h, DBR_DOUBLE, &v, as, sev, ts); }));
        return v;
    }

    // Gives up with false after 5 s. The policy sweep also asserts it after puts without a
    // callback, so isPutCallbackDone has to report true for those too.
    bool putDone(unsigned int h) {
        return waitFor([&] { return g.isPutCallbackDone(h); }, 5000ms);
    }

    // Declared first, so it is constructed before the other helpers and destroyed after them.
    Connect zc;
    PolicyHelper policy;
    HandleHelper hh;
    Granules g;
};

// The type code is looked up from T, so the code and the buffer passed to set always agree; tests
// of a wrong code call the engine directly. The cast happens before the engine sees the value, so
// callers must pass a number that T can hold.
template <typename T>
int setNumber(unsigned int h, int value) {
    Instant<T> e;
    const T v = static_cast<T>(value);
    return quiet([&] { return e.set(h, zelkElement::code<T>::value, &v); });
}

// Has the signature of setNumber so that both fit into one table of setters. A dbr_string_t holds
// 40 bytes including the terminator, more than the text of any int needs.
int setText(unsigned int h, int value) {
    Instant<dbr_string_t> e;
    dbr_string_t v = {};
    std::snprintf(v, sizeof v, "%d", value);
    return quiet([&] { return e.set(h, DBR_STRING, &v); });
}

TEST_F(InstantSetLive, SetOfEveryEngineTypeIntoEveryNativeTypeUnderEveryPutPolicy) {
    const char* natives[] = {"pelmoTest:string", "pelmoTest:short", "pelmoTest:float", "pelmoTest:enum2",
                             "pelmoTest:char",   "pelmoTest:long",  "pelmoTest:double"};
    struct {
        const char* what;
        ZELKNUM::ChannelWaitForResponsePolicyKind wait;
        ZELKNUM::ChannelRequestPolicyKind method;
    } policies[] = {{"blocking with callback", ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT},
                    {"blocking without callback", ZELKNUM::BLOCKING, ZELKNUM::WITHOUT_CALLBACK},
                    {"non-blocking with callback", ZELKNUM::NON_BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT},
                    {"non-blocking without callback", ZELKNUM::NON_BLOCKING, ZELKNUM::WITHOUT_CALLBACK}};
    // The order matters: the loop index k picks the engine, and the expectations below treat 0 as
    // the text engine and 4 as the char engine. The loop bound of 7 must follow the length of this
    // table.
    int (*const setters[])(unsigned int, int) = {setText,
                                                 setNumber<dbr_short_t>,
                                                 setNumber<dbr_float_t>,
                                                 setNumber<dbr_enum_t>,
                                                 setNumber<dbr_char_t>,
                                                 setNumber<dbr_long_t>,
                                                 setNumber<dbr_double_t>};
    // Kept outside the loops so that the value flips on every set. With seven engines per policy,
    // an engine that writes 1 under one policy writes 0 under the next. On the numeric channels
    // other than char, the number expected after each set differs from the one before, so a put
    // that changed nothing shows up in the readback.
    int value = 0;
    for (const char* name : natives) {
        const unsigned int h = open(name);
        for (const auto& p : policies) {
            setPutPolicy(h, p.wait, p.method);
            for (std::size_t k = 0; k < 7; ++k) {
                SCOPED_TRACE(std::string(name) + ", " + p.what + ", engine " + std::to_string(k));
                value = 1 - value;  // 0 and 1 are values of every native type, the two states included
                ASSERT_EQ(IZELK_NORMAL, setters[k](h, value));
                // A non-blocking set can return before the server has finished, so completion is
                // awaited before the value is read back.
                ASSERT_TRUE(putDone(h));
                // Between text and char the byte is the character: 1 is written into a text as the
                // control character 1 (read as no number), and the text "1" into a char as '1'.
                double expected = value;
                if (std::strcmp(name, "pelmoTest:string") == 0 && k == 4) {
                    expected = 0;
                } else if (std::strcmp(name, "pelmoTest:char") == 0 && k == 0) {
                    // The text "0" reads back as 48 and the text "1" as 49, the ASCII codes of the
                    // digits.
                    expected = '0' + value;
                }
                // Not fatal, so one wrong combination is reported through the trace and the
                // remaining ones still run.
                EXPECT_EQ(expected, readBack(h));
            }
        }
    }
}

TEST_F(InstantSetLive, WrittenValueIsSeenByAnIndependentClient) {
    const unsigned int h = open("pelmoTest:double");
    setPutPolicy(h, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_double_t>(h, 42));
    // The output is searched rather than compared, so the way caget formats the number does not
    // matter.
    EXPECT_NE(std::string::npos, TestIoc::instance().tool("caget -t pelmoTest:double").find("42"));
}

TEST_F(InstantSetLive, DelayedCompletionKeepsACallbackPutPendingAndLengthensTheBlockingTimeout) {
    const unsigned int h = open("pelmoTest:slow");
    setPutPolicy(h, ZELKNUM::NON_BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    // Taken before the put, so the elapsed time checked below covers the whole delay.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_double_t>(h, 3));
    // Must stay well below the record's completion delay, which the test takes to be at least 1.4
    // s; otherwise the put would no longer be pending when it is checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ZELKNUM::PENDING, record(h).channelRequestStatusPut.getCallbackProgressKind());
    ASSERT_TRUE(waitFor([&] { return record(h).channelRequestStatusPut.getCallbackProgressKind() == ZELKNUM::COMPLETE; },
                        10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);

    setPutPolicy(h, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    Instant<double> e;
    const double v = 4;
    int result = 0;
    // The engine is called directly, not through setNumber with its quiet wrapper, because the
    // printed messages are part of what is checked.
    const std::string out = captureStdout([&] { result = e.set(h, DBR_DOUBLE, &v); });
    EXPECT_EQ(IZELK_NORMAL, result);
    EXPECT_NE(std::string::npos, out.find("No of waitForPutEvent (additional) tries=1"));
    EXPECT_NE(std::string::npos, out.find("to: 2.4 seconds"));
    // The lengthened timeout is expected to remain in the channel's record after the put has
    // returned.
    EXPECT_DOUBLE_EQ(2.4, record(h).channelTimeoutPolicyPut.getTimeout());
    EXPECT_EQ(IZELK_NORMAL, record(h).status);
}

TEST_F(InstantSetLive, DesignatedFlushSendsAnEarlierPendingPutFirst) {
    const unsigned int h = open("pelmoTest:slow");
    ChannelRequestPolicy p;
    p.setPolicy(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT, ZELKNUM::NON_BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    ASSERT_EQ(IZELK_NORMAL, policy.setChannelRequestPolicyPut(h, p));
    // With flushing left to the client and no waiting, this put is still pending when the next set
    // starts. That is the state the early-flush message reports.
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_double_t>(h, 5));
    Instant<double> e;
    const double v = 6;
    int result = 0;
    const std::string out = captureStdout([&] { result = e.set(h, DBR_DOUBLE, &v); });
    EXPECT_EQ(IZELK_NORMAL, result);
    EXPECT_NE(std::string::npos, out.find("ZELK enabling early flush for previous, pending set method(s) "));
    // Under this policy flushing is the client's job, so the test sends the second put itself
    // before waiting for its callback.
    ca_flush_io();
    EXPECT_TRUE(waitFor([&] { return g.isPutCallbackDone(h); }, 10000ms));
}

TEST_F(InstantSetLive, RefusedPutsAndWrongTypesAreReportedAndNothingIsSent) {
    const unsigned int ro = open("pelmoTest:readonly");
    EXPECT_EQ(EZELK_NOWTACCESS, setNumber<dbr_double_t>(ro, 1));
    EXPECT_EQ(EZELK_NOWTACCESS, record(ro).status);

    const unsigned int d = open("pelmoTest:double");
    setPutPolicy(d, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    // Writes a known 7. The refused sets below all carry 8, so a readback of 7 shows that none of
    // them reached the channel.
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_double_t>(d, 7));
    Instant<double> e;
    const double v = 8;
    // Three ways to be wrong for a double engine: a double type that carries status fields, a
    // plain type belonging to another engine, and a number that is no type at all.
    for (chtype t : std::vector<chtype>{DBR_STS_DOUBLE, DBR_SHORT, -1}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(EZELK_INVALID_SWITCH_CASE, quiet([&] { return e.set(d, t, &v); }));
    }
    EXPECT_EQ(7.0, readBack(d));
    EXPECT_EQ(EZELK_INVALID_HANDLE, quiet([&] { return e.set(4242, DBR_DOUBLE, &v); }));

    const unsigned int en = open("pelmoTest:enum2");
    setPutPolicy(en, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_enum_t>(en, 1));
    // The channel has the states 0 and 1, so index 5 is refused, and the readback confirms that
    // state 1 written just before is still in place.
    EXPECT_EQ(EZELK_INVALID_ENUM_INDEX, setNumber<dbr_enum_t>(en, 5));
    EXPECT_EQ(1.0, readBack(en));
}

TEST_F(InstantSetLive, PutRefusedByTheServerIsKeptAsTheResult) {
    const unsigned int d = open("pelmoTest:putDisabled");
    setPutPolicy(d, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    // The blocking set waits for the callback, so the server's refusal can be returned directly.
    EXPECT_EQ(ECA_PUTFAIL, setNumber<dbr_double_t>(d, 9));
    EXPECT_EQ(ECA_PUTFAIL, record(d).status);
    setPutPolicy(d, ZELKNUM::NON_BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    // Without waiting, the set can only report that the request was issued. The refusal arrives
    // later with the callback, so it has to be read from the record once the put is done.
    EXPECT_EQ(IZELK_NORMAL, setNumber<dbr_double_t>(d, 9));
    ASSERT_TRUE(putDone(d));
    EXPECT_EQ(ECA_PUTFAIL, record(d).channelRequestStatusPut.getCallbackStatus());
    EXPECT_EQ(ECA_PUTFAIL, record(d).status);
    // Still 3, so neither attempt to write 9 took effect.
    EXPECT_EQ(3.0, readBack(d));
}

/// Put calls that, just before sending, regrow the put buffer of the record they send for, as a
/// reconnection can at that moment, then read the value they are given (under ASan a read of a
/// freed buffer is an error report) and send it.
struct RegrowingPuts {
    // Static because the replacement calls are plain functions and have nowhere else to keep
    // state. Must name an open channel before the calls are installed, since regrow looks it up on
    // every put.
    static unsigned int handle;
    static double seen;
    static void regrow() {
        // Held only while the record is changed; it is released on return from regrow, before the
        // CA call is made. The record is edited through modify, as a multi-index container
        // requires.
        RegistryLock lock;
        auto& idx = cs.get<by_handle>();
        auto it = idx.find(handle);
        idx.modify(it, [](Conduit& c) {
            c.channelRequestMetaPrimitive.byteSize = 0;  // too small: the sizing frees and reallocates
            change_dataBufferSize_PRIMITIVE(c.channelRegalia.dataType)(c);
        });
    }
    static int put(chtype type, unsigned long count, chid channel, const void* value) {
        regrow();
        // Copying after the regrow is the point of the test: before it, even a pointer into the
        // old buffer would still read correctly. The copy takes the size of a double, so these
        // calls suit only puts of at least one DBR_DOUBLE.
        std::memcpy(&seen, value, sizeof seen);
        return ca_array_put(type, count, channel, value);
    }
    static int putCallback(chtype type, unsigned long count, chid channel, const void* value, pCallback handler,
                           void* usr) {
        regrow();
        std::memcpy(&seen, value, sizeof seen);
        return ca_array_put_callback(type, count, channel, value, handler, usr);
    }
};
unsigned int RegrowingPuts::handle = 0;
double RegrowingPuts::seen = 0;

TEST_F(InstantSetLive, PutIsSentFromMemoryARegrownPutBufferDoesNotFree) {
    const unsigned int d = open("pelmoTest:setpoint");
    RegrowingPuts::handle = d;
    // The previous calls are kept and put back at the end. Until then the test body uses only
    // non-fatal checks; an ASSERT here would leave early, with the replacements still installed
    // for the tests that follow.
    const zelkTestSeams::PutCalls saved = zelkTestSeams::replacePutCalls({RegrowingPuts::put, RegrowingPuts::putCallback});
    int value = 20;
    for (ZELKNUM::ChannelRequestPolicyKind method : {ZELKNUM::WITH_CALLBACK_DEFAULT, ZELKNUM::WITHOUT_CALLBACK}) {
        SCOPED_TRACE(method);
        setPutPolicy(d, ZELKNUM::BLOCKING, method);
        ++value;
        // Cleared on each pass, and the value moves from 21 to 22, so neither check can pass on
        // what the first pass left behind.
        RegrowingPuts::seen = 0;
        EXPECT_EQ(IZELK_NORMAL, setNumber<dbr_double_t>(d, value));
        EXPECT_EQ(static_cast<double>(value), RegrowingPuts::seen);
        // Polled rather than read once, because a put without a callback gives no sign of when the
        // server has applied it.
        EXPECT_TRUE(waitFor([&] { return readBack(d) == value; }, 5000ms));
    }
    zelkTestSeams::replacePutCalls(saved);
}

TEST_F(InstantSetLive, BatchSetWritesEveryKnownHandleAndRestoresPoliciesAndCounts) {
    const unsigned int d = open("pelmoTest:double");
    const unsigned int wf = open("pelmoTest:wfDouble");
    // The first channel gets a policy set by hand and the second keeps the one it opened with, so
    // the restore is checked for both.
    setPutPolicy(d, ZELKNUM::BLOCKING, ZELKNUM::WITHOUT_CALLBACK);
    ASSERT_EQ(10u, hh.setNelem(wf, 10));
    ChannelRequestPolicy before[2];
    policy.getChannelRequestPolicyPut(d, before[0]);
    policy.getChannelRequestPolicyPut(wf, before[1]);

    Instant<double> e;
    // The unknown handle stands in the middle, so the result for wf shows that the batch carries
    // on past a failure.
    const unsigned int handles[] = {d, 4242, wf};
    const double values[] = {11, 12, 13};
    int st[3] = {0, 0, 0};
    // One bad handle makes the overall result an error although the other two writes succeed; the
    // status array tells which entry failed.
    EXPECT_EQ(EZELK_INVALID_HANDLE, quiet([&] { return e.set(handles, 3, DBR_DOUBLE, values, st); }));
    EXPECT_EQ(IZELK_NORMAL, st[0]);
    EXPECT_EQ(EZELK_INVALID_HANDLE, st[1]);
    EXPECT_EQ(IZELK_NORMAL, st[2]);
    ASSERT_TRUE(putDone(d));
    ASSERT_TRUE(putDone(wf));
    EXPECT_EQ(11.0, readBack(d));
    ChannelRequestPolicy after[2];
    policy.getChannelRequestPolicyPut(d, after[0]);
    policy.getChannelRequestPolicyPut(wf, after[1]);
    EXPECT_TRUE(samePolicy(before[0], after[0]));
    EXPECT_TRUE(samePolicy(before[1], after[1]));
    // The client's count is back at 10, while the put itself was narrowed to a single element.
    EXPECT_EQ(10u, hh.getNelemClient(wf));
    EXPECT_EQ(1u, record(wf).channelRequestMetaPrimitive.nelem);  // one element was put
    // An empty batch counts as success.
    EXPECT_EQ(IZELK_NORMAL, e.set(handles, 0, DBR_DOUBLE, values, st));
}

TEST_F(InstantSetLive, PausedIocBlockingPutTimesOutAndIsNotConfirmed) {
    const unsigned int h = open("pelmoTest:double");
    setPutPolicy(h, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    // Keeps the put's timeout fixed, so the wait is not extended the way it is for pelmoTest:slow.
    ASSERT_EQ(IZELK_NORMAL, policy.setSelfGoverningTimeoutPut(h, false));
    TestIoc::instance().pause();
    EXPECT_EQ(EZELK_TIMEOUT, setNumber<dbr_double_t>(h, 15));
    EXPECT_EQ(EZELK_TIMEOUT, record(h).status);
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusPut.getCallbackProgressKind());
    EXPECT_EQ(EZELK_TIMEOUT, record(h).channelRequestStatusPut.getCallbackStatus());
    TestIoc::instance().resume();
    // A timeout does not mean that the value was lost: the put is still delivered once the IOC
    // runs again, so 15 is expected to appear after the set has reported failure.
    EXPECT_TRUE(waitFor([&] { return quiet([&] { return readBack(h) == 15.0; }); }, 10000ms));
}

// --- set-and-get ------------------------------------------------------------------------------------

TEST_F(InstantSetLive, SetAndGetReadsTheValueBackAndReportsAMismatch) {
    const unsigned int d = open("pelmoTest:double");
    setPutPolicy(d, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    Instant<double> e;
    double got = -1;
    EXPECT_EQ(IZELK_NORMAL, e.setAndGet(d, DBR_DOUBLE, 3.5, got));
    EXPECT_EQ(3.5, got);

    int result = 0;
    // The record limits 95 to 90, so the value read back differs from the one sent, and got
    // carries the value actually in force.
    std::string out = captureStdout([&] { result = e.setAndGet(d, DBR_DOUBLE, 95.0, got); });  // DRVH is 90
    EXPECT_EQ(IZELK_SET_AND_GET_MISMATCH, result);
    EXPECT_EQ(90.0, got);
    EXPECT_NE(std::string::npos, out.find("Process Variable = pelmoTest:double"));
    EXPECT_NE(std::string::npos, out.find("Set Value: 95 Get Value: 90"));

    // NaN equals nothing, not even itself, so no readback can match it.
    out = captureStdout([&] { result = e.setAndGet(d, DBR_DOUBLE, std::nan(""), got); });
    EXPECT_EQ(IZELK_SET_AND_GET_MISMATCH, result);

    // Set to -1 so that the 0 expected below must have been written by the failing call.
    got = -1;
    out = captureStdout([&] { result = e.setAndGet(4242, DBR_DOUBLE, 1.0, got); });
    EXPECT_EQ(EZELK_INVALID_HANDLE, result);
    EXPECT_EQ(0.0, got);
    EXPECT_EQ(std::string::npos, out.find("Set Value: "));

    const unsigned int wf = open("pelmoTest:wfDouble");
    setPutPolicy(wf, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    ASSERT_EQ(10u, hh.setNelem(wf, 10));
    // As in the batch set, one element is written and the client's count of 10 is restored
    // afterwards.
    EXPECT_EQ(IZELK_NORMAL, e.setAndGet(wf, DBR_DOUBLE, 8.5, got));
    EXPECT_EQ(8.5, got);
    EXPECT_EQ(10u, hh.getNelemClient(wf));
    EXPECT_EQ(1u, record(wf).channelRequestMetaPrimitive.nelem);
}

TEST_F(InstantSetLive, SetAndGetOfTextsComparesNumbersAndStateNames) {
    const unsigned int en = open("pelmoTest:enum2");
    const unsigned int d = open("pelmoTest:double");
    for (unsigned int h : {en, d}) {
        setPutPolicy(h, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    }
    Instant<dbr_string_t> e;
    dbr_string_t got = {};
    // The surrounding blanks do not count in the comparison, and the state name comes back without
    // them.
    EXPECT_EQ(IZELK_NORMAL, e.setAndGetDbrString(en, "  On  ", got));
    EXPECT_STREQ("On", got);
    EXPECT_EQ(IZELK_NORMAL, e.setAndGetDbrString(en, "0", got));  // read back as "Off", state 0
    EXPECT_STREQ("0", got);
    // The two texts differ, but they are equal as numbers, so this is a match.
    EXPECT_EQ(IZELK_NORMAL, e.setAndGetDbrString(d, "1.0", got));
    EXPECT_STREQ("1.000000000000000", got);
    int result = 0;
    // Neither a state name nor a number, so the set must fail; only success is ruled out, not a
    // particular error code.
    captureStdout([&] { result = e.setAndGetDbrString(en, "Maybe", got); });
    EXPECT_NE(IZELK_NORMAL, result);

    // 45 characters cannot fit into the 39 that a dbr_string_t holds besides its terminator, so
    // the text is refused before anything is sent, and got is set to "0".
    const std::string longText(45, 'x');
    EXPECT_EQ(ECA_BADSTR, e.setAndGetDbrString(d, longText.c_str(), got));
    EXPECT_STREQ("0", got);
    EXPECT_EQ(1.0, readBack(d));  // nothing was written
}

// --- set-and-match ------------------------------------------------------------------------------------

TEST_F(InstantSetLive, SetAndMatchWaitsForTheReadbackAndRestoresCountsAndMonitors) {
    const unsigned int sp = open("pelmoTest:setpoint");
    const unsigned int rb = open("pelmoTest:readback");
    const unsigned int wf = open("pelmoTest:wfDouble");
    ASSERT_EQ(8u, hh.setNelem(wf, 8));
    ChannelRequestPolicy before;
    policy.getChannelRequestPolicyPut(sp, before);
    Instant<double> e;
    // Sets 5 and waits up to 5 s for the readback to come within 0.01 of it. The readback had no
    // monitor of its own, so its count must be 0 again afterwards.
    EXPECT_EQ(IZELK_NORMAL, quiet([&] { return e.setAndMatchMany({sp}, DBR_DOUBLE, {5.0}, {rb}, 0.01, 5.0, true); }));
    EXPECT_EQ(0, hh.getNmonitorData(rb));  // the temporary monitor is gone
    ChannelRequestPolicy after;
    policy.getChannelRequestPolicyPut(sp, after);
    EXPECT_TRUE(samePolicy(before, after));

    // The set channel's count is narrowed for the set and restored; its own readback is itself.
    EXPECT_EQ(IZELK_NORMAL, quiet([&] { return e.setAndMatchMany({wf}, DBR_DOUBLE, {2.0}, {wf}, 0.1, 5.0, false); }));
    EXPECT_EQ(8u, hh.getNelemClient(wf));

    // A readback that has its own monitor keeps it.
    unsigned int id = 0;
    ASSERT_EQ(ECA_NORMAL, zc.monitorStart(rb, id));
    // Uses 6, not 5 again: the readback still stands at 5 and would match at once, without having
    // to follow the setpoint.
    EXPECT_EQ(IZELK_NORMAL, quiet([&] { return e.setAndMatchMany({sp}, DBR_DOUBLE, {6.0}, {rb}, 0.01, 5.0, false); }));
    EXPECT_EQ(1, hh.getNmonitorData(rb));
}

TEST_F(InstantSetLive, SetAndMatchTimesOutOnAReadbackOutOfBandAndRefusesMismatchedLists) {
    const unsigned int sp = open("pelmoTest:setpoint");
    const unsigned int far = open("pelmoTest:long");  // stays at 123456
    Instant<double> e;
    int result = 0;
    const std::string out =
        captureStdout([&] { result = e.setAndMatchMany({sp}, DBR_DOUBLE, {1.0}, {far}, 0.5, 0.3, false); });
    EXPECT_EQ(EZELK_TIMEOUT_SET_AND_MATCH, result);
    EXPECT_NE(std::string::npos, out.find("*****TIMEOUT REACHED****** AFTER 0.3 (sec) "));
    EXPECT_EQ(0, hh.getNmonitorData(far));
    // Two setpoints against one readback cannot be paired, so the call is refused. Empty lists do
    // pair up and succeed with nothing to do.
    EXPECT_EQ(EZELK_HANDLE_MISMATCH_SET_AND_MATCH, e.setAndMatchMany({sp, sp}, DBR_DOUBLE, {1.0, 2.0}, {far}, 0.5, 1.0,
                                                                      false));
    EXPECT_EQ(IZELK_NORMAL, e.setAndMatchMany({}, DBR_DOUBLE, {}, {}, 0.5, 1.0, false));
}

TEST_F(InstantSetLive, SetAndMatchBandIncludesItsEndsAndNeverWrapsAtTheEndsOfTheType) {
    const unsigned int sp = open("pelmoTest:setpoint");
    const unsigned int major = open("pelmoTest:major");  // stays at 95
    const unsigned int en = open("pelmoTest:enum2");     // state 1
    const unsigned int ch = open("pelmoTest:char");      // 65
    // Blocking puts make sure the starting values are in place before a band is checked against
    // them.
    for (unsigned int h : {en, ch}) {
        setPutPolicy(h, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    }
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_enum_t>(en, 1));  // earlier tests wrote these channels
    ASSERT_EQ(IZELK_NORMAL, setNumber<dbr_char_t>(ch, 65));
    Instant<double> d;
    Instant<dbr_enum_t> e;
    Instant<dbr_char_t> c;
    // Sets one channel and matches another, which does not follow it, so the outcome depends only
    // on the band. The casts at the calls give value and tolerance the engine's own type, as a
    // plain int inside the braces would be a narrowing conversion.
    auto run = [](auto& engine, chtype t, unsigned int set, auto value, unsigned int match, auto tolerance) {
        return quiet([&] { return engine.setAndMatchMany({set}, t, {value}, {match}, tolerance, 0.3, false); });
    };
    EXPECT_EQ(IZELK_NORMAL, run(d, DBR_DOUBLE, sp, 95.5, major, -0.5));  // the lower end, tolerance made positive
    EXPECT_EQ(IZELK_NORMAL, run(d, DBR_DOUBLE, sp, 94.5, major, 0.5));   // the upper end
    // The band starts at 95.00001, just above the 95 that is read.
    EXPECT_EQ(EZELK_TIMEOUT_SET_AND_MATCH, run(d, DBR_DOUBLE, sp, 95.50001, major, 0.5));
    Instant<dbr_short_t> sh;
    // 97 - 2 = 95 is the lower end and matches; in the next call 98 - 2 = 96 lies above the
    // readback.
    EXPECT_EQ(IZELK_NORMAL, run(sh, DBR_SHORT, sp, dbr_short_t(97), major, dbr_short_t(-2)));
    EXPECT_EQ(EZELK_TIMEOUT_SET_AND_MATCH, run(sh, DBR_SHORT, sp, dbr_short_t(98), major, dbr_short_t(2)));
    EXPECT_EQ(IZELK_NORMAL, run(e, DBR_ENUM, sp, dbr_enum_t(2), en, dbr_enum_t(1)));
    // In the unsigned 16-bit enum type 0 - 1 would wrap to 65535 and shut out state 1, so the
    // lower end has to be worked out in a wider or signed type.
    EXPECT_EQ(IZELK_NORMAL, run(e, DBR_ENUM, sp, dbr_enum_t(0), en, dbr_enum_t(1)));  // band -1..1
    // 70 - 5 = 65 just reaches the readback, while 71 - 5 = 66 misses it.
    EXPECT_EQ(IZELK_NORMAL, run(c, DBR_CHAR, sp, dbr_char_t(70), ch, dbr_char_t(5)));
    EXPECT_EQ(EZELK_TIMEOUT_SET_AND_MATCH, run(c, DBR_CHAR, sp, dbr_char_t(71), ch, dbr_char_t(5)));
    // No time allowed: a timeout even when the readback matches at once.
    EXPECT_EQ(EZELK_TIMEOUT_SET_AND_MATCH,
              quiet([&] { return d.setAndMatchMany({sp}, DBR_DOUBLE, {95.0}, {major}, 1.0, 0.0, false); }));
}

// --- killed IOC (last) ----------------------------------------------------------------------------

TEST_F(InstantSetLive, KilledIocDuringABlockingPutGivesTheDisconnectStatus) {
    const unsigned int h = open("pelmoTest:double");
    setPutPolicy(h, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    // A paused IOC cannot complete the put, so the set is still blocked when the kill comes. If
    // the wait ran out first, the result would be EZELK_TIMEOUT, as in the paused test.
    TestIoc::instance().pause();
    std::thread killer(killPausedIoc, 600ms);
    const int result = setNumber<dbr_double_t>(h, 21);
    // Joined before any check, because destroying a std::thread that is still joinable ends the
    // whole program.
    killer.join();
    EXPECT_EQ(IZELK_CS_DISCONN, result);
    EXPECT_EQ(IZELK_CS_DISCONN, record(h).status);
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusPut.getCallbackProgressKind());
    // Brings the shared IOC back for whatever runs next. The checks above are non-fatal, so a
    // wrong status does not skip this.
    TestIoc::instance().start();
}

}  // namespace
