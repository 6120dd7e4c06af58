/*
 * These tests drive the policy value classes on their own: each one builds an object, calls its
 * setters and compares the getters, and where it matters the exact text printed, which
 * captureStdout collects. Kinds outside an enumeration are made by casting plain ints, because the
 * setters have to answer such values too. MonitorPolicy also has a static counter, idNext, that
 * all its objects share, so a test that names an exact ID first sets the counter back to
 * MONITOR_ID_BASE.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "policies.h"

using pelmoTest::captureStdout;

namespace {

TEST(ChannelRequestPolicy, SetPolicyStoresValidKindsAndRejectsInvalidOnesWithTheirMessages) {
    // The first three ints go into setPolicy, the next three are the kinds expected back, and out
    // is the complete expected output, where an empty string means silence.
    struct Row {
        int when, wait, method;
        int expWhen, expWait, expMethod;
        const char* out;
    };
    // A bad kind falls back to its default while the other two are kept: method 7 becomes 1, and
    // wait -1 becomes 0 with method 2 left alone. The first row is a warning and not an error, so
    // its three kinds are stored as given.
    const Row rows[] = {
        {0, 1, 0, 0, 1, 0,
         "WARNING when setting ChannelRequestPolicy \nwaitKind=NO_WAIT does not apply when methodKind=WITHOUT_CALLBACK \n"},
        {2, 0, 1, 0, 0, 1,
         "ERROR in setting ChannelRequestPolicy \n2 is an INVALID ChannelWhenToFlushSendBufferPolicyKind\n"
         "Sticking to default value ChannelWhenToFlushSendBufferPolicyKind=0\n"},
        {0, 0, 7, 0, 0, 1,
         "ERROR in setting ChannelRequestPolicy \n7 is an INVALID ChannelRequestPolicyKind\n"
         "Sticking to default value ChannelRequestPolicyKind=1\n"},
        {0, -1, 2, 0, 0, 2,
         "ERROR in setting ChannelRequestPolicy \n-1 is an INVALID ChannelWaitForResponsePolicyKind\n"
         "Sticking to default value ChannelWaitForRespomsePolicyKind=0\n"},
        {1, 0, 2, 1, 0, 2, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.out);
        ChannelRequestPolicy p;
        const std::string out = captureStdout([&] {
            p.setPolicy(static_cast<ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind>(r.when),
                        static_cast<ZELKNUM::ChannelWaitForResponsePolicyKind>(r.wait),
                        static_cast<ZELKNUM::ChannelRequestPolicyKind>(r.method));
        });
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(p.getWhenToFlushSendBuffer(), r.expWhen);
        EXPECT_EQ(p.getWaitKind(), r.expWait);
        EXPECT_EQ(p.getMethodKind(), r.expMethod);
    }
}

TEST(ChannelRequestPolicy, DefaultsAreAutomaticBlockingDefaultCallback) {
    ChannelRequestPolicy p;
    EXPECT_EQ(p.getWhenToFlushSendBuffer(), ZELKNUM::FLUSH_AUTOMATIC);
    EXPECT_EQ(p.getWaitKind(), ZELKNUM::WAIT);
    EXPECT_EQ(p.getMethodKind(), ZELKNUM::WITH_CALLBACK_DEFAULT);
    EXPECT_EQ(p.getHandler(), nullptr);
    EXPECT_EQ(p.getCallbackStatus(), 1);
}

TEST(ChannelTimeoutPolicy, SetTimeoutClampsAndNaNKeepsTheCurrentTimeout) {
    // A new policy is built for each row, so the NaN row must give 0.4, the starting timeout, and
    // no value left from 1.5 before it. Infinity is clamped like any large number and ends at 20.
    const struct {
        double in, out;
    } rows[] = {{0, 0.0001}, {-3, 0.0001}, {25, 20}, {1.5, 1.5}, {std::nan(""), 0.4},
                {std::numeric_limits<double>::infinity(), 20}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        ChannelTimeoutPolicy p;
        EXPECT_DOUBLE_EQ(p.setTimeout(r.in), r.out);
        EXPECT_DOUBLE_EQ(p.getTimeout(), r.out);
    }
    ChannelTimeoutPolicy d;
    EXPECT_TRUE(d.getSelfGoverningTimeout());
    EXPECT_DOUBLE_EQ(d.getTimeout(), 0.4);
    EXPECT_DOUBLE_EQ(d.getDeltaTimeout(), 2.0);
    EXPECT_EQ(d.getNtries(), 2);
    EXPECT_DOUBLE_EQ(d.getDefaultTimeout(), 0.4);
    // Moving the timeout to 3 first makes the return to 0.4 visible.
    d.setTimeout(3);
    d.setTimeoutToDefault();
    EXPECT_DOUBLE_EQ(d.getTimeout(), 0.4);
}

TEST(ChannelGetActionWhenMonitorPolicy, InvalidKindKeepsOldKindAndIsReported) {
    ChannelGetActionWhenMonitorPolicy p;
    p.setActionKind(ZELKNUM::GET_FROM_CACHE);
    const std::string out =
        captureStdout([&] { p.setActionKind(static_cast<ZELKNUM::ChannelGetActionWhenMonitorPolicyKind>(2)); });
    EXPECT_EQ(out, "2 is an INVALID ChannelGetActionWhenMonitorKind\n");
    EXPECT_EQ(p.getActionKind(), ZELKNUM::GET_FROM_CACHE);
}

TEST(MonitorPolicy, IdsStartAt4096AfterResetAndCopiesKeepTheirId) {
    // The counter is static, so monitors built by earlier tests have already moved it.
    MonitorPolicy::idNext = MONITOR_ID_BASE;
    MonitorPolicy a;
    MonitorPolicy b;
    // Copying takes over the ID of a and draws no new one. After two drawn IDs the counter equals
    // 4097, the last one given out.
    const MonitorPolicy copy = a;
    EXPECT_EQ(a.getID(), 4096u);
    EXPECT_EQ(b.getID(), 4097u);
    EXPECT_EQ(copy.getMonitorID(), 4096u);
    EXPECT_EQ(MonitorPolicy::idNext, 4097u);

    EXPECT_EQ(a.getDataType(), 100);
    EXPECT_EQ(a.getDbrDataType(), 100);
    EXPECT_EQ(a.getZelkDbrType(), ZELKNUM::DBR_TIME);
    EXPECT_EQ(a.getMask(), 7u);
    EXPECT_EQ(a.getHandler(), &MonitorPolicy::callbackHandlerMonitor);
    EXPECT_EQ(a.getStatus(), 1);
    EXPECT_EQ(a.getLastUpdate(), boost::posix_time::ptime(boost::posix_time::min_date_time));
    // Mask 7 is made of the Channel Access bits 1, 2 and 4; DBE_ALARM is 4 and DBE_PROPERTY is 8.
    EXPECT_TRUE(a.maskHasDBE_ALARM());
    EXPECT_FALSE(a.maskHasDBE_PROPERTY());
}

TEST(MonitorPolicy, SetDataTypeDerivesTheDbrTypeOfTheClass) {
    // The base type is the remainder by 7, and each class adds a multiple of 7: 20 with DBR_STS
    // gives 20 % 7 = 6, then 6 + 7 = 13. DBR_TIME adds 14, DBR_GR 21 and DBR_CTRL 28. DBR_CLASS
    // yields 16 for type 2, the same as DBR_TIME would, and -1 passes through unchanged.
    const struct {
        ZELKNUM::DBR_TYPE cls;
        long dt;
        long expType, expDbr;
    } rows[] = {
        {ZELKNUM::DBR_STS, 20, 6, 13},   {ZELKNUM::DBR_PLAIN, 3, 3, 3},  {ZELKNUM::DBR_TIME, 6, 6, 20},
        {ZELKNUM::DBR_GR, 1, 1, 22},     {ZELKNUM::DBR_CTRL, 34, 6, 34}, {ZELKNUM::DBR_CLASS, 2, 2, 16},
        {ZELKNUM::DBR_TIME, -1, -1, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dt);
        MonitorPolicy p;
        p.setZelkDbrType(r.cls);
        p.setDataType(r.dt);
        EXPECT_EQ(p.getDataType(), r.expType);
        EXPECT_EQ(p.getDbrDataType(), r.expDbr);
    }
    MonitorPolicy p;
    // 35 lies just above 34, the highest type used in the table. A refused type leaves both stored
    // types at 100.
    const std::string out = captureStdout([&] { p.setDataType(35); });
    EXPECT_EQ(out, "monitorPolicy FUNNY! 35 is an INVALID DATATYPE! \n");
    EXPECT_EQ(p.getDataType(), 100);
    EXPECT_EQ(p.getDbrDataType(), 100);
}

TEST(MonitorPolicy, PrintShowsDbrNameCountAndId) {
    MonitorPolicy::idNext = MONITOR_ID_BASE;
    MonitorPolicy p;
    // Type 6 in the default class DBR_TIME becomes 6 + 14 = 20, which prints as DBR_TIME_DOUBLE.
    p.setDataType(6);
    p.setNelem(5);
    const std::string out = pelmoTest::maskPointers(captureStdout([&] { p.print(); }));
    const std::string dashes = "-------------------------------\n";
    EXPECT_EQ(out, dashes + "Monitor Policy \n" + dashes + "dbrDataType = DBR_TIME_DOUBLE\nnelem       = 5\n" +
                       "eventID     = 0\nmonitorID   = 4096\n" + dashes);
}

TEST(PrintErrorPolicy, OnlyInvalidHandleStartsFalse) {
    PrintErrorPolicy p;
    EXPECT_FALSE(p.getInvalidHandle());
    EXPECT_TRUE(p.getInfo());
    EXPECT_TRUE(p.getWarn());
    EXPECT_TRUE(p.getError());
    p.setAll(false);
    EXPECT_FALSE(p.getError());
}

}  // namespace
