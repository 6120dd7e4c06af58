// PolicyHelper on registry records built in the test: timeouts and their clamping, group timeouts,
// kind and request-policy setters, listings, and the unknown-handle answers.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "global.h"
#include "policyHelper.h"
#include "registryFixture.h"

namespace {

using pelmoTest::captureStdout;

// The helper's messages carry the source line they were printed from. Replacing it with <LINE>
// keeps the expected texts valid when policyHelper is edited.
std::string masked(const std::string& s) { return pelmoTest::maskLineNumbers(s, {"policyHelper"}); }

// The tests need just the address of this function, as a handler that is not null and can be
// compared after a round trip.
void dummyHandler(struct event_handler_args) {}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Tests work on registry records that the base fixture adds directly, so no connection is needed.
// Handles count from 1 in a fresh registry, which is why the expected texts can name Handle = 1.
class PolicyHelperTest : public pelmoTest::RegistryRecordsTest {
protected:
    // The result of find is dereferenced at once, so gh has to be a handle that addGroup returned.
    static const ConduitGroup& group(unsigned int gh) { return *gs.find(gh); }

    PolicyHelper ph;
};

// put and get are the requested timeouts, storedPut and storedGet the values expected in the
// record. putLine and getLine tell whether the printed report has to mention that side.
struct TimeoutCase {
    const char* name;
    double put, get;
    double storedPut, storedGet;
    bool putLine, getLine;
};

// 0 leaves a side alone; values outside 0.0001..20 are clamped and reported; a NaN is refused
// (the side keeps its value) with the same report.
const TimeoutCase kTimeoutCases[] = {
    {"zeroZeroChangesNothing", 0, 0, 0.4, 0.4, false, false},
    {"putOnly", 0.5, 0, 0.5, 0.4, false, false},
    {"bothClamped", 25, 0.00001, 20, 0.0001, true, true},
    {"negativePutClampedToMinimum", -1, 1, 0.0001, 1, true, false},
    {"nanPutKeepsCurrent", kNaN, 1, 0.4, 1, true, false},
    {"nanGetKeepsCurrent", 2, kNaN, 2, 0.4, false, true},
    {"infinityClampedToMaximum", kInf, 0, 20, 0.4, true, false},
    {"boundsThemselvesAccepted", 0.0001, 20, 0.0001, 20, false, false},
};

TEST_F(PolicyHelperTest, SetTimeoutClampsRefusesNaNAndKeepsZeroSides) {
    for (const TimeoutCase& c : kTimeoutCases) {
        SCOPED_TRACE(c.name);
        // Each row needs a channel that still has 0.4 on both sides; otherwise the rows with 0 or
        // NaN would show the value of the row before.
        resetRegistries();
        const unsigned int h = addChannel("X1:Y2");
        int st = 0;
        // st is assigned inside the lambda because captureStdout returns the printed text and not
        // the status.
        const std::string out = captureStdout([&] { st = ph.setTimeout(h, c.put, c.get); });
        // Clamping and refusing a NaN do not change the status; the caller learns of them from the
        // printed report alone.
        EXPECT_EQ(st, ECA_NORMAL);
        EXPECT_DOUBLE_EQ(record(h).channelTimeoutPolicyPut.getTimeout(), c.storedPut);
        EXPECT_DOUBLE_EQ(record(h).channelTimeoutPolicyGet.getTimeout(), c.storedGet);
        // The two sides are reported separately: put -1 with get 1 prints a put line for 0.0001
        // and no get line.
        EXPECT_EQ(out.find("for put operation") != std::string::npos, c.putLine) << out;
        EXPECT_EQ(out.find("for get operation") != std::string::npos, c.getLine) << out;
        EXPECT_EQ(out.empty(), !c.putLine && !c.getLine);
        // Everything else in the policies stays.
        EXPECT_TRUE(record(h).channelTimeoutPolicyPut.getSelfGoverningTimeout());
        // The default has to stay at 0.4 whatever timeout is stored, since setTimeoutToDefault
        // goes back to it.
        EXPECT_DOUBLE_EQ(record(h).channelTimeoutPolicyGet.getDefaultTimeout(), 0.4);
    }
}

// Pins the whole report, in which the granted value comes first and the requested one follows in
// parentheses. 0.00001 appears as 1e-05 because streams switch to exponent form for such small
// numbers.
TEST_F(PolicyHelperTest, ClampReportGolden) {
    const unsigned int h = addChannel("X1:Y2");
    const std::string out = masked(captureStdout([&] { ph.setTimeout(h, 25, 0.00001); }));
    EXPECT_EQ(out,
              "------------------------------------------------------\n"
              "policyHelper/<LINE>/PolicyHelper::setTimeout(unsigned int _handle, double p, double g)\n"
              "PV = X1:Y2 Handle = 1: Requested timeout is not within allowed limits\n"
              "Timeout Granted (Requested) for put operation = 20 (25)\n"
              "Timeout Granted (Requested) for get operation = 0.0001 (1e-05)\n"
              "------------------------------------------------------\n");
    // The previous call left the put timeout at 20, so the refused NaN reports 20 as granted: the
    // current value is kept, not the default 0.4. The get side is 0 and stays out of it.
    const std::string nan = masked(captureStdout([&] { ph.setTimeout(h, kNaN, 0); }));
    EXPECT_NE(nan.find("Timeout Granted (Requested) for put operation = 20 (nan)\n"), std::string::npos) << nan;
}

TEST_F(PolicyHelperTest, OneValueFormsAndForAllChannels) {
    const unsigned int a = addChannel("A");
    const unsigned int b = addChannel("B");
    // Put is changed on one channel and get on the other, so a setter that touched the wrong side
    // or the wrong channel would show in the four checks below.
    EXPECT_EQ(ph.setTimeoutPut(a, 1.5), ECA_NORMAL);
    EXPECT_EQ(ph.setTimeoutGet(b, 2.5), ECA_NORMAL);
    double p = 0, g = 0;
    ph.getTimeout(a, p, g);
    EXPECT_DOUBLE_EQ(p, 1.5);
    EXPECT_DOUBLE_EQ(g, 0.4);
    ph.getTimeout(b, p, g);
    EXPECT_DOUBLE_EQ(p, 0.4);
    EXPECT_DOUBLE_EQ(g, 2.5);
    double t = 0;
    // Channel b has put 0.4 and get 2.5, and the form with a single output answers 2.5.
    EXPECT_EQ(ph.getTimeout(b, t), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(t, 2.5);

    // Without a handle the value goes to both sides of each registered channel.
    EXPECT_EQ(ph.setTimeout(3.0), ECA_NORMAL);
    for (unsigned int h : {a, b}) {
        ph.getTimeoutPut(h, p);
        ph.getTimeoutGet(h, g);
        EXPECT_DOUBLE_EQ(p, 3.0);
        EXPECT_DOUBLE_EQ(g, 3.0);
    }
    // This form also takes no handle; it brings 3.0 back to 0.4 on both sides.
    EXPECT_EQ(ph.setTimeoutToDefault(), ECA_NORMAL);
    ph.getTimeout(a, p, g);
    EXPECT_DOUBLE_EQ(p, 0.4);
    EXPECT_DOUBLE_EQ(g, 0.4);
}

// The four outputs are the smallest and largest put timeout, then the smallest and largest get
// timeout.
TEST_F(PolicyHelperTest, TimeoutRanges) {
    double a = 0, b = 0, c = 0, d = 0;
    // With nothing registered there is no minimum or maximum to take, so the answer is the default
    // of each kind: 0.4 for channels and 5.0 for groups.
    EXPECT_EQ(ph.getTimeoutRange(a, b, c, d), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(a, 0.4);
    EXPECT_DOUBLE_EQ(b, 0.4);
    EXPECT_DOUBLE_EQ(c, 0.4);
    EXPECT_DOUBLE_EQ(d, 0.4);
    EXPECT_EQ(ph.getSGTimeoutRange(a, b, c, d), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(a, 5.0);
    EXPECT_DOUBLE_EQ(d, 5.0);

    const unsigned int h = addChannel("R");
    // A single channel gives equal bounds. The default must not be mixed in, or the put range
    // would begin at 0.4 and not at 1.
    ph.setTimeout(h, 1, 2);
    ph.getTimeoutRange(a, b, c, d);
    EXPECT_DOUBLE_EQ(a, 1);
    EXPECT_DOUBLE_EQ(b, 1);
    EXPECT_DOUBLE_EQ(c, 2);
    EXPECT_DOUBLE_EQ(d, 2);
    const unsigned int h2 = addChannel("S");
    // The new channel raises the put maximum from 1 to 7 and lowers the get minimum from 2 to 0.5,
    // while the other two bounds still come from the first channel.
    ph.setTimeout(h2, 7, 0.5);
    ph.getTimeoutRange(a, b, c, d);
    EXPECT_DOUBLE_EQ(a, 1);
    EXPECT_DOUBLE_EQ(b, 7);
    EXPECT_DOUBLE_EQ(c, 0.5);
    EXPECT_DOUBLE_EQ(d, 2);
}

TEST_F(PolicyHelperTest, UnknownHandleReportsAndLeavesOutputs) {
    // Negative start values cannot be real timeouts, as the stored ones are at least 0.0001, so
    // finding them again proves that the outputs were not written.
    double p = -3, g = -4;
    std::string out = captureStdout([&] { EXPECT_EQ(ph.getTimeout(99, p, g), EZELK_INVALID_HANDLE); });
    EXPECT_NE(out.find("EZELK_INVALID_HANDLE"), std::string::npos);
    EXPECT_DOUBLE_EQ(p, -3);
    EXPECT_DOUBLE_EQ(g, -4);

    // The flags behave differently from the timeouts: an unknown handle sets both to false. They
    // start as true so that the change can be seen.
    bool sp = true, sg = true;
    captureStdout([&] { EXPECT_EQ(ph.getSelfGoverningTimeout(99, sp, sg), EZELK_INVALID_HANDLE); });
    EXPECT_FALSE(sp);
    EXPECT_FALSE(sg);

    // Both methods are overloaded, so a cast has to pick the form that takes one handle before its
    // address can go into the list.
    for (int (PolicyHelper::*op)(unsigned int) : {static_cast<int (PolicyHelper::*)(unsigned int)>(
                                                      &PolicyHelper::setTimeoutToDefault),
                                                  static_cast<int (PolicyHelper::*)(unsigned int)>(
                                                      &PolicyHelper::printTimeout)}) {
        out = captureStdout([&] { EXPECT_EQ((ph.*op)(99), EZELK_INVALID_HANDLE); });
        EXPECT_NE(out.find("EZELK_INVALID_HANDLE"), std::string::npos);
    }
    // One capture covers both calls, so finding the text shows that at least one of them reported.
    // The status of each is checked on its own.
    out = captureStdout([&] {
        EXPECT_EQ(ph.setTimeout(99u, 1.0, 1.0), EZELK_INVALID_HANDLE);
        EXPECT_EQ(ph.setSelfGoverningTimeoutPut(99, false), EZELK_INVALID_HANDLE);
    });
    EXPECT_NE(out.find("EZELK_INVALID_HANDLE"), std::string::npos);

    // The policy getters and setters answer silently.
    ChannelTimeoutPolicy tp;
    ChannelRequestPolicy rp;
    out = captureStdout([&] {
        EXPECT_EQ(ph.getChannelTimeoutPolicyGet(99, tp), EZELK_INVALID_HANDLE);
        EXPECT_EQ(ph.setChannelTimeoutPolicyPut(99, tp), EZELK_INVALID_HANDLE);
        EXPECT_EQ(ph.setChannelRequestPolicyGet(99, rp), EZELK_INVALID_HANDLE);
        EXPECT_EQ(ph.setChannelGetCacheWaitPolicy(99, ChannelGetCacheWaitPolicy()), EZELK_INVALID_HANDLE);
    });
    EXPECT_EQ(out, "");
}

TEST_F(PolicyHelperTest, SelfGoverningFlags) {
    const unsigned int h = addChannel("F");
    bool p = true, g = true;
    // Clearing the get flag must leave the put flag set, which the next checks show.
    EXPECT_EQ(ph.setSelfGoverningTimeoutGet(h, false), ECA_NORMAL);
    ph.getSelfGoverningTimeout(h, p, g);
    EXPECT_TRUE(p);
    EXPECT_FALSE(g);
    // The form without a handle clears the flag on both sides of each channel.
    EXPECT_EQ(ph.setSelfGoverningTimeout(false), ECA_NORMAL);
    ph.getSelfGoverningTimeout(h, p, g);
    EXPECT_FALSE(p);
    EXPECT_FALSE(g);
    // Turning self-governing off has no effect on the timeout value itself.
    EXPECT_DOUBLE_EQ(record(h).channelTimeoutPolicyGet.getTimeout(), 0.4);
}

// Group timeouts follow the same rules as channel timeouts, but start at 5.0 and live in the group
// record.
TEST_F(PolicyHelperTest, GroupTimeoutsOnGroupRecord) {
    const unsigned int gh = addGroup("grp");
    double p = 0, g = 0;
    EXPECT_EQ(ph.getSGTimeout(gh, p, g), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(p, 5.0);
    EXPECT_DOUBLE_EQ(g, 5.0);

    // The NaN put keeps 5 and the get of 30 is cut to 20. As with channels, the status stays
    // ECA_NORMAL although both sides are reported.
    std::string out = masked(captureStdout([&] { EXPECT_EQ(ph.setSGTimeout(gh, kNaN, 30.0), ECA_NORMAL); }));
    EXPECT_EQ(out,
              "------------------------------------------------------\n"
              "policyHelper/<LINE>/PolicyHelper::setSGTimeout(unsigned int _handle, double p, double g)\n"
              "Synch. Group = grp Handle = 1: Requested timeout is not within allowed limits\n"
              "Timeout Granted (Requested) for put operation = 5 (nan)\n"
              "Timeout Granted (Requested) for get operation = 20 (30)\n"
              "------------------------------------------------------\n");
    EXPECT_DOUBLE_EQ(group(gh).getChannelTimeoutPolicySGPut().getTimeout(), 5.0);
    EXPECT_DOUBLE_EQ(group(gh).getChannelTimeoutPolicySGGet().getTimeout(), 20.0);

    // Setting put alone leaves get at the 20 it was clamped to above.
    EXPECT_EQ(ph.setSGTimeoutPut(gh, 1.0), ECA_NORMAL);
    ph.getSGTimeout(gh, p, g);
    EXPECT_DOUBLE_EQ(p, 1.0);
    EXPECT_DOUBLE_EQ(g, 20.0);
    EXPECT_EQ(ph.setSGTimeoutToDefault(gh), ECA_NORMAL);
    ph.getSGTimeout(gh, p, g);
    EXPECT_DOUBLE_EQ(p, 5.0);
    EXPECT_DOUBLE_EQ(g, 5.0);

    // Both outputs start as true, so the false for put comes from the record and the get flag is
    // shown to be untouched.
    bool sp = true, sg = true;
    EXPECT_EQ(ph.setSGSelfGoverningTimeoutPut(gh, false), ECA_NORMAL);
    EXPECT_EQ(ph.getSGSelfGoverningTimeout(gh, sp, sg), ECA_NORMAL);
    EXPECT_FALSE(sp);
    EXPECT_TRUE(sg);

    double mn = 0, mx = 0, mn2 = 0, mx2 = 0;
    // With one group the minimum and maximum coincide. Different values for put and get reveal
    // whether the outputs come in the order put, put, get, get.
    ph.setSGTimeout(gh, 2.0, 3.0);
    ph.getSGTimeoutRange(mn, mx, mn2, mx2);
    EXPECT_DOUBLE_EQ(mn, 2.0);
    EXPECT_DOUBLE_EQ(mx, 2.0);
    EXPECT_DOUBLE_EQ(mn2, 3.0);
    EXPECT_DOUBLE_EQ(mx2, 3.0);

    // These three calls answer an unknown group with the group error, not with the channel error.
    out = captureStdout([&] {
        EXPECT_EQ(ph.setSGTimeout(77u, 1.0, 1.0), EZELK_INVALID_GROUP_HANDLE);
        EXPECT_EQ(ph.getSGTimeout(77, p, g), EZELK_INVALID_GROUP_HANDLE);
        EXPECT_EQ(ph.setSGTimeoutToDefault(77), EZELK_INVALID_GROUP_HANDLE);
    });
    EXPECT_NE(out.find("EZELK_INVALID_GROUP_HANDLE"), std::string::npos);
    // This getter answers an unknown group with EZELK_INVALID_HANDLE, so it is checked apart from
    // the three calls above. It also sets both flags to false, as the channel form does.
    out = captureStdout([&] { EXPECT_EQ(ph.getSGSelfGoverningTimeout(77, sp, sg), EZELK_INVALID_HANDLE); });
    EXPECT_FALSE(sp);
    EXPECT_FALSE(sg);
}

// set is one of the adapter functions below and kind the raw number handed to it. A null validLine
// marks a valid kind, for which nothing may be printed; otherwise it holds the list of valid kinds
// that ends the message.
struct KindCase {
    const char* name;
    int (*set)(PolicyHelper&, unsigned int, int);
    int kind;
    int expected;
    const char* validLine;
};

// This and the next two adapters give three differently typed setters one signature, so a single
// table can drive them. The cast lets a number outside the enumeration reach the helper inside a
// policy object, and the helper then has to refuse it.
int setCacheWait(PolicyHelper& ph, unsigned int h, int k) {
    return ph.setChannelGetCacheWaitPolicy(
        h, ChannelGetCacheWaitPolicy(static_cast<ZELKNUM::ChannelGetCacheWaitPolicyKind>(k)));
}
int setActionWhenMonitor(PolicyHelper& ph, unsigned int h, int k) {
    return ph.setChannelGetActionWhenMonitorPolicy(
        h, ChannelGetActionWhenMonitorPolicy(static_cast<ZELKNUM::ChannelGetActionWhenMonitorPolicyKind>(k)));
}
int setDataTypePolicy(PolicyHelper& ph, unsigned int h, int k) {
    return ph.setChannelRequestDataTypePolicy(
        h, ChannelRequestDataTypePolicy(static_cast<ZELKNUM::ChannelRequestDataTypePolicyKind>(k)));
}

// For each policy the table has a valid kind and the first number above the valid range: 3 for the
// cache wait kinds, 2 for the other two. The cache wait kind is also tried with -1, the other side
// of its range.
const KindCase kKindCases[] = {
    {"cacheWait2", setCacheWait, 2, ECA_NORMAL, nullptr},
    {"cacheWait3", setCacheWait, 3, EZELK_INVALID_ZELKNUM_POLICY_TYPE,
     "Valid types are GET_CACHE_NO_CHECK(0) GET_CACHE_NO_WAIT(1) or  GET_CACHE_WAIT(2)\n"},
    {"cacheWaitNegative", setCacheWait, -1, EZELK_INVALID_ZELKNUM_POLICY_TYPE,
     "Valid types are GET_CACHE_NO_CHECK(0) GET_CACHE_NO_WAIT(1) or  GET_CACHE_WAIT(2)\n"},
    {"actionFromCache", setActionWhenMonitor, 0, ECA_NORMAL, nullptr},
    {"action2", setActionWhenMonitor, 2, EZELK_INVALID_ZELKNUM_POLICY_TYPE,
     "Valid types are: GET_FROM_CACHE (0) or GET_FROM_IOC (1)\n"},
    {"lowestDataType", setDataTypePolicy, 1, ECA_NORMAL, nullptr},
    {"dataType2", setDataTypePolicy, 2, EZELK_INVALID_ZELKNUM_POLICY_TYPE,
     "Valid types are: NATIVE_DATATYPE (0) or LOWEST_DATATYPE (1)\n"},
};

TEST_F(PolicyHelperTest, KindSettersStoreValidAndRefuseUnknownKinds) {
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.name);
        resetRegistries();
        const unsigned int h = addChannel("K:L");
        int st = 0;
        const std::string out = masked(captureStdout([&] { st = c.set(ph, h, c.kind); }));
        EXPECT_EQ(st, c.expected);
        if (c.validLine == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find("policyHelper/<LINE>/"), std::string::npos) << out;
            // The message shows the kind as an unsigned number, so the expected text converts it
            // the same way: -1 appears as 4294967295 where unsigned int has 32 bits.
            EXPECT_NE(out.find("Handle= 1 PV= K:L\n" + std::to_string(static_cast<unsigned int>(c.kind)) +
                               " is an unknown policy!\n" + c.validLine),
                      std::string::npos)
                << out;
        }
    }
    // Stored kinds read back; refused ones leave the defaults.
    resetRegistries();
    // The registry is empty again, so the channel has default policies and nothing left from the
    // table.
    const unsigned int h = addChannel("K:L");
    setCacheWait(ph, h, 2);
    captureStdout([&] { setDataTypePolicy(ph, h, 5); });
    ChannelGetCacheWaitPolicy cwp;
    // This starts as LOWEST_DATATYPE so that reading NATIVE_DATATYPE proves two things: the getter
    // wrote the object, and the refused kind 5 did not replace the default.
    ChannelRequestDataTypePolicy dtp(ZELKNUM::LOWEST_DATATYPE);
    EXPECT_EQ(ph.getChannelGetCacheWaitPolicy(h, cwp), ECA_NORMAL);
    EXPECT_EQ(cwp.getWaitKind(), ZELKNUM::GET_CACHE_WAIT);
    ph.getChannelRequestDataTypePolicy(h, dtp);
    EXPECT_EQ(dtp.getRequestKind(), ZELKNUM::NATIVE_DATATYPE);
}

TEST_F(PolicyHelperTest, KindSettersForAllChannelsReportPerRecordAndAnswerFirstFailure) {
    EXPECT_EQ(ph.setChannelGetCacheWaitPolicy(ChannelGetCacheWaitPolicy()), ECA_NORMAL);  // empty registry
    addChannel("A");
    addChannel("B");
    int st = 0;
    const std::string out = captureStdout([&] {
        // Kind 9 is unknown for each record. A refusal does not end the loop, so both A and B are
        // named in the output while the status still reports the failure.
        st = ph.setChannelGetActionWhenMonitorPolicy(
            ChannelGetActionWhenMonitorPolicy(static_cast<ZELKNUM::ChannelGetActionWhenMonitorPolicyKind>(9)));
    });
    EXPECT_EQ(st, EZELK_INVALID_ZELKNUM_POLICY_TYPE);
    EXPECT_NE(out.find("Handle= 1 PV= A"), std::string::npos);
    EXPECT_NE(out.find("Handle= 2 PV= B"), std::string::npos);
    EXPECT_EQ(ph.setChannelGetActionWhenMonitorPolicy(ChannelGetActionWhenMonitorPolicy(ZELKNUM::GET_FROM_CACHE)),
              ECA_NORMAL);
    // Looking at record 2 shows that the loop went past the first channel.
    EXPECT_EQ(record(2).channelGetActionWhenMonitorPolicy.getActionKind(), ZELKNUM::GET_FROM_CACHE);
}

TEST_F(PolicyHelperTest, RequestPolicyWithoutHandlerIsCorrectedGolden) {
    const unsigned int h = addChannel("R:S");
    // Built from a kind alone, the policy has no handler, which conflicts with
    // WITH_CALLBACK_USER_SUPPLIED. NO_WAIT and status 42 differ from the defaults WAIT and 1, so
    // the test can tell whether the correction touches more than the method kind.
    ChannelRequestPolicy user(ZELKNUM::WITH_CALLBACK_USER_SUPPLIED);
    user.setWaitKind(ZELKNUM::NO_WAIT);
    user.setCallbackStatus(42);
    int st = 0;
    std::string out = masked(captureStdout([&] { st = ph.setChannelRequestPolicyGet(h, user); }));
    // This status does not mean refusal: the corrected policy has been stored, as the read back
    // below shows.
    EXPECT_EQ(st, IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT);
    EXPECT_EQ(out,
              "policyHelper/<LINE>/policyHelper::setChannelRequestPolicyGet(unsigned int handle, ChannelRequestPolicy "
              "crpg) Policy Conflict!\n"
              "Handle= 1 PV= R:S\n"
              "Changing ChannelRequestPolicyGet methodKind from WITH_CALLBACK_USER_SUPPLIED \n"
              "to WITH_CALLBACK_DEFAULT as user supplied handler is NULL!\n");
    ChannelRequestPolicy got;
    ph.getChannelRequestPolicyGet(h, got);
    EXPECT_EQ(got.getMethodKind(), ZELKNUM::WITH_CALLBACK_DEFAULT);
    EXPECT_EQ(got.getWaitKind(), ZELKNUM::NO_WAIT);
    EXPECT_EQ(got.getCallbackStatus(), 42);

    // The same object causes the same conflict again, so the first call corrected the stored
    // policy and left the caller's object as it was.
    out = masked(captureStdout([&] { st = ph.setChannelRequestPolicyPut(h, user); }));
    EXPECT_EQ(st, IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT);
    EXPECT_EQ(out,
              "policyHelper/<LINE>/PolicyHelper::getChannelRequestPolicyPut(unsigned int handle, "
              "ChannelMethodRequesyPolicy crpp) Policy Conflict!\n"
              "Handle= 1 PV= R:S\n"
              "Changing ChannelRequestPolicyPut BlockingKind from WITH_CALLBACK_USER_SUPPLIED \n"
              "to WITH_CALLBACK_DEFAULT as user supplied handler is NULL!\n");

    // A policy built from a handler has the method kind WITH_CALLBACK_USER_SUPPLIED without a
    // further call, and with a real handler there is nothing to correct or report.
    ChannelRequestPolicy withHandler(dummyHandler);
    out = captureStdout([&] { st = ph.setChannelRequestPolicyPut(h, withHandler); });
    EXPECT_EQ(st, ECA_NORMAL);
    EXPECT_EQ(out, "");
    ph.getChannelRequestPolicyPut(h, got);
    EXPECT_EQ(got.getMethodKind(), ZELKNUM::WITH_CALLBACK_USER_SUPPLIED);
    EXPECT_EQ(got.getHandler(), &dummyHandler);
}

TEST_F(PolicyHelperTest, RequestPolicyForAllChannelsCorrectsOnceAndStoresEverywhere) {
    // With no channel registered the conflict is not detected, and the answer is ECA_NORMAL.
    EXPECT_EQ(ph.setChannelRequestPolicyGet(ChannelRequestPolicy(ZELKNUM::WITH_CALLBACK_USER_SUPPLIED)), ECA_NORMAL);
    addChannel("A");
    addChannel("B");
    int st = 0;
    // Both channels receive the policy, but the conflict is printed once, with the handle and name
    // of the first record.
    std::string out = masked(captureStdout(
        [&] { st = ph.setChannelRequestPolicyGet(ChannelRequestPolicy(ZELKNUM::WITH_CALLBACK_USER_SUPPLIED)); }));
    EXPECT_EQ(st, IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT);
    EXPECT_EQ(out,
              "Handle= 1 PV= A\n"
              "policyHelper/<LINE>/policyHelper::setChannelRequestPolicyGet(ChannelRequestPolicy crpg) Policy "
              "Conflict!\n"
              "Changing ChannelRequestPolicyGet BlockingKind from WITH_CALLBACK_USER_SUPPLIED \n"
              "to WITH_CALLBACK_DEFAULT as user supplied handler is NULL!\n");
    // The put form prints the handle line after the conflict line, the get form before it. Each
    // text is therefore pinned separately, with its own wording.
    out = masked(captureStdout(
        [&] { st = ph.setChannelRequestPolicyPut(ChannelRequestPolicy(ZELKNUM::WITH_CALLBACK_USER_SUPPLIED)); }));
    EXPECT_EQ(st, IZELK_CHANNEL_BLOCKING_POLICY_CONFLICT);
    EXPECT_EQ(out,
              "policyHelper/<LINE>/PolicyHelper::getChannelRequestPolicyPut(ChannelMethodRequesyPolicy crpp) Policy "
              "Conflict!\n"
              "Handle= 1 PV= A\n"
              "Changing ChannelRequestPolicyPut BlockingKind from WITH_CALLBACK_USER_SUPPLIED \n"
              "to WITH_CALLBACK_DEFAULT as user supplied handler is NULL!\n");
    // Both records must hold the corrected kind on both sides, though the message named just the
    // first channel.
    for (unsigned int h : {1u, 2u}) {
        EXPECT_EQ(record(h).channelRequestPolicyGet.getMethodKind(), ZELKNUM::WITH_CALLBACK_DEFAULT);
        EXPECT_EQ(record(h).channelRequestPolicyPut.getMethodKind(), ZELKNUM::WITH_CALLBACK_DEFAULT);
    }
    // A kind that needs no handler is stored unchanged and replaces the corrected policy.
    ChannelRequestPolicy plain(ZELKNUM::WITHOUT_CALLBACK);
    EXPECT_EQ(ph.setChannelRequestPolicyPut(plain), ECA_NORMAL);
    EXPECT_EQ(record(2).channelRequestPolicyPut.getMethodKind(), ZELKNUM::WITHOUT_CALLBACK);
}

TEST_F(PolicyHelperTest, RequestPolicyWithKindsOutsideTheirEnumerationsIsRefused) {
    const unsigned int h = addChannel("R:S");
    // The get side is moved to WITHOUT_CALLBACK while the put side keeps its default
    // WITH_CALLBACK_DEFAULT. The last two checks of the loop can then tell that a refused policy
    // overwrote neither side.
    ChannelRequestPolicy before(ZELKNUM::WITHOUT_CALLBACK);
    ph.setChannelRequestPolicyGet(h, before);
    // Each row has exactly one kind outside its enumeration, so the message must name that one.
    // The row with method -1 looks just for the end of the line and leaves open how the number is
    // printed.
    struct {
        const char* name;
        int when, wait, method;
        const char* line;
    } cases[] = {
        {"when", 2, 0, 1, "2 is an unknown policy!\nValid types are: FLUSH_AUTOMATIC (0) or FLUSH_DESIGNATED_TO_CLIENT (1)\n"},
        {"wait", 0, 5, 1, "5 is an unknown policy!\nValid types are: WAIT (0) or NO_WAIT (1)\n"},
        {"method", 0, 0, 3, "3 is an unknown policy!\nValid types are: WITHOUT_CALLBACK (0), WITH_CALLBACK_DEFAULT (1)"},
        {"negativeMethod", 0, 0, -1, "is an unknown policy!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRequestPolicy bad;
        // The single setters keep an unknown kind as it is, whereas setPolicy would replace it
        // with the default, so this is the way to bring a bad kind as far as the helper.
        bad.setWhenToFlushSendBuffer(static_cast<ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind>(c.when));
        bad.setWaitKind(static_cast<ZELKNUM::ChannelWaitForResponsePolicyKind>(c.wait));
        bad.setMethodKind(static_cast<ZELKNUM::ChannelRequestPolicyKind>(c.method));
        int st = 0;
        const std::string out = captureStdout([&] { st = ph.setChannelRequestPolicyGet(h, bad); });
        EXPECT_EQ(st, EZELK_INVALID_ZELKNUM_POLICY_TYPE);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // The form for all channels is given the put side, so each row covers both forms and both
        // sides. It also has to name the record it refused.
        const std::string all = captureStdout([&] { st = ph.setChannelRequestPolicyPut(bad); });
        EXPECT_NE(all.find("Handle= 1 PV= R:S\n"), std::string::npos) << all;
        EXPECT_EQ(st, EZELK_INVALID_ZELKNUM_POLICY_TYPE);
        EXPECT_EQ(record(h).channelRequestPolicyGet.getMethodKind(), ZELKNUM::WITHOUT_CALLBACK);
        EXPECT_EQ(record(h).channelRequestPolicyPut.getMethodKind(), ZELKNUM::WITH_CALLBACK_DEFAULT);
    }
}

// Pins the listings character by character, since the column widths depend on the registered
// names.
TEST_F(PolicyHelperTest, TimeoutListingsGolden) {
    std::string out = captureStdout([&] { EXPECT_EQ(ph.printTimeout(), ECA_NORMAL); });
    // An empty registry still prints the title, the header and the closing rule, with no rows
    // between them.
    EXPECT_EQ(out,
              "---------------------TIMEOUTS---------------------\n"
              "Hndle Process Variable Name  PUTtim GETtim\n"
              "--------------------------------------------------\n");

    const unsigned int a = addChannel("SHORT");
    // The longest name decides the width of the name column: 26 characters plus two blanks make
    // 28, and the row for SHORT is padded to the same width.
    const unsigned int b = addChannel("A:RATHER:LONG:CHANNEL:NAME");  // 26 characters
    // 12.5 prints as 12.500 and fills its six places, while 1.25 is padded on the left to stay
    // right-aligned.
    ph.setTimeout(b, 1.25, 12.5);
    out = captureStdout([&] { ph.printTimeout(); });
    EXPECT_EQ(out,
              "---------------------TIMEOUTS---------------------\n"
              "Hndle Process Variable Name       PUTtim GETtim\n"
              "    1 SHORT                        0.400  0.400\n"
              "    2 A:RATHER:LONG:CHANNEL:NAME   1.250 12.500\n"
              "--------------------------------------------------\n");
    // The form for one handle has a header of its own, beginning with Handle in full, and prints
    // no dashed rules.
    out = captureStdout([&] { EXPECT_EQ(ph.printTimeout(a), ECA_NORMAL); });
    EXPECT_EQ(out,
              "Handle Process Variable Name         PUTtim GETtim\n"
              "    1 SHORT                          0.400  0.400\n");

    // Groups are numbered apart from channels: this one gets handle 1 although two channels are
    // registered.
    const unsigned int gh = addGroup("grp");
    out = captureStdout([&] { ph.printSGTimeout(); });
    EXPECT_EQ(out,
              "---------------------TIMEOUTS---------------------\n"
              "Hndle Group  PUTtim GETtim\n"
              "    1 grp   5.000  5.000\n"
              "--------------------------------------------------\n");
    out = captureStdout([&] { EXPECT_EQ(ph.printSGTimeout(gh), ECA_NORMAL); });
    EXPECT_EQ(out,
              "Handle Group                         PUTtim GETtim\n"
              "    1 grp                            5.000  5.000\n");
    // An unknown group is answered here with EZELK_INVALID_HANDLE, not with the group error that
    // setSGTimeout gives.
    out = captureStdout([&] { EXPECT_EQ(ph.printSGTimeout(9), EZELK_INVALID_HANDLE); });
    EXPECT_NE(out.find("EZELK_INVALID_HANDLE"), std::string::npos);
}

TEST_F(PolicyHelperTest, FormsForAllOnEmptyRegistriesAnswerOneSilently) {
    const std::string out = captureStdout([&] {
        // 30 is above the limit of 20 but is not reported, because clamping happens when a value
        // is applied to a record and there are none.
        EXPECT_EQ(ph.setTimeout(30.0, 30.0), ECA_NORMAL);
        EXPECT_EQ(ph.setTimeoutToDefault(), ECA_NORMAL);
        EXPECT_EQ(ph.setSelfGoverningTimeout(false), ECA_NORMAL);
        EXPECT_EQ(ph.setSGTimeout(30.0, 30.0), ECA_NORMAL);
        EXPECT_EQ(ph.setSGTimeoutToDefault(), ECA_NORMAL);
        EXPECT_EQ(ph.setSGSelfGoverningTimeout(false), ECA_NORMAL);
        // Kind 7 is unknown, yet it passes for the same reason: the check is made for each record.
        EXPECT_EQ(ph.setChannelRequestDataTypePolicy(
                      ChannelRequestDataTypePolicy(static_cast<ZELKNUM::ChannelRequestDataTypePolicyKind>(7))),
                  ECA_NORMAL);
        EXPECT_EQ(ph.setChannelRequestPolicyPut(ChannelRequestPolicy()), ECA_NORMAL);
    });
    EXPECT_EQ(out, "");
}

}  // namespace
