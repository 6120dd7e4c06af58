// The connection manager without a server and without a channel-access context: the open policy,
// the defaults, what the connection event does to a record (descriptions, timeouts, buffer sizes,
// the pending mark), the no-context rules of closing, waiting monitors, status printing, aliases
// and the exception handler. Nothing here may create a context: no channel-access call is made.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "registryFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::insertRecord;
using pelmoTest::modifyRecord;
using pelmoTest::record;

namespace {

// The number serves as an identity to store and compare. No channel stands behind it, so it must
// not be passed to a channel-access call.
chid fakeChannel(std::uintptr_t n) { return reinterpret_cast<chid>(n); }

// Guards the rule that no test makes a context, by checking for one before and after the body.
// Channel access makes an implicit context on the first call that needs one, so a slip would
// otherwise go unnoticed.
class ConnectOffline : public pelmoTest::RegistryTest {
protected:
    void SetUp() override {
        pelmoTest::RegistryTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing runs on top of
        // a context left by something else.
        ASSERT_EQ(nullptr, ca_current_context());
    }
    void TearDown() override {
        // An EXPECT and not an ASSERT, because an ASSERT would return here and skip the base
        // TearDown.
        EXPECT_EQ(nullptr, ca_current_context()) << "a test made a channel-access context";
        pelmoTest::RegistryTest::TearDown();
    }

    /// Applies a connection event with these channel facts to the record of `h`.
    static void connectEvent(unsigned int h, short type, unsigned long n, long op = CA_OP_CONN_UP) {
        // The facts a handler would ask of a live channel are passed in a struct, so the event can
        // be applied to a record without one. Type, count and the up or down operation vary by
        // test; host name and access rights are fixed.
        connection_handler_args a{fakeChannel(0x1000), op};
        ChannelConnectionFacts f;
        f.fieldType = type;
        f.elementCount = n;
        zelkBounds::copyBounded(f.hostName, sizeof f.hostName, "localhost:5064", sizeof "localhost:5064");
        f.readAccess = 1;
        f.writeAccess = 1;
        modifyRecord(h, change_connectionHandlerArgs(a, f));
    }

    /// The four buffers sized as the connection handler sizes them.
    static void sizeBuffers(unsigned int h) {
        // The type comes from the record, so connectEvent has to run before this or the sizes
        // would be made for a type that is not the channel's.
        const chtype t = record(h).channelRegalia.dataType;
        modifyRecord(h, change_dataBufferSize_PRIMITIVE(record(h).channelRequestMetaPrimitive.dbrDataType));
        // The EPICS request types repeat the native order in blocks, so adding the first type of a
        // block gives the matching one: DBF_DOUBLE is 6 and DBR_CTRL_STRING 28, which makes 34,
        // DBR_CTRL_DOUBLE. The time block below works the same way from 14.
        modifyRecord(h, change_dataBufferSize_CTRL(t + DBR_CTRL_STRING));
        modifyRecord(h, change_dataBufferSize_TIME(t + DBR_TIME_STRING));
        modifyRecord(h, change_dataBufferSize_STSACK());
    }

    Connect zc;
};

// --- the open policy and the defaults ---------------------------------------------------------------

TEST_F(ConnectOffline, OpenPolicyTimeoutRules) {
    struct Case {
        double given;
        double stored;
        const char* message;
    };
    // Zero is replaced by 0.001, while negative, nan and infinite values are refused and leave the
    // 0.4 in place. A finite value over the maximum is clipped to it, and the maximum itself
    // passes silently. Infinity is thus treated as illegal, not as too large.
    const Case cases[] = {
        {2.5, 2.5, ""},
        {0, 0.001,
         "CHANNELOPENPOLICY:setTimeout   A value of zero would block the ioc for ever! \n"
         "CHANNELOPENPOLICY:setTimeout   Setting timeout to 0.001\n"},
        {-1, 0.4, "CHANNELOPENPOLICY:setTimeout -1 seconds is an illegal value!\n"},
        {std::nan(""), 0.4, "CHANNELOPENPOLICY:setTimeout nan seconds is an illegal value!\n"},
        {std::numeric_limits<double>::infinity(), 0.4, "CHANNELOPENPOLICY:setTimeout inf seconds is an illegal value!\n"},
        {TIMEOUT_PEND_IO_MAX, TIMEOUT_PEND_IO_MAX, ""},
        {1e9, TIMEOUT_PEND_IO_MAX,
         "CHANNELOPENPOLICY:setTimeout 1e+09 seconds exceeds the maximum of 20 seconds; setting timeout to 20\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.given);
        // A new policy for each row, so that a refused value shows as the initial 0.4 and not as
        // what the row before it stored.
        ChannelOpenPolicy p(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::WITH_POLL, 0.4, 0.4);
        double r = 0;
        // The printed text is compared whole, so the valid rows also prove that nothing is said.
        // The value returned is the one stored, not the one given.
        EXPECT_EQ(k.message, captureStdout([&] { r = p.setTimeout(k.given); }));
        EXPECT_DOUBLE_EQ(k.stored, r);
        EXPECT_DOUBLE_EQ(k.stored, p.getTimeout());
    }
    // The wait that sends queued opens takes its time through the same bound.
    const std::string said = captureStdout([&] { zc.openNowAndWait(1e9); });
    EXPECT_NE(std::string::npos, said.find("1e+09 seconds exceeds the maximum of 20 seconds")) << said;
    // The bound applied to that one wait; the policy's own timeout is still its 0.4 afterwards.
    EXPECT_DOUBLE_EQ(0.4, zc.channelOpenPolicy.getTimeout());

    ChannelOpenPolicy p;
    EXPECT_EQ("2 is an INVALID ChannelWhenToFlushSendBufferPolicyKind\n", captureStdout([&] {
                  // The cast makes a value outside the enumeration. It is reported and the policy
                  // stays as constructed.
                  p.setWhenToFlushSendBuffer(static_cast<ZELKNUM::ChannelWhenToFlushSendBufferPolicyKind>(2));
              }));
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, p.getWhenToFlushSendBuffer());
    // Set to something other than FLUSH_NOW first, so that finding FLUSH_NOW after the flush shows
    // the call changed it.
    p.setWhenToFlushSendBuffer(ZELKNUM::FLUSH_DESIGNATED_TO_CLIENT);
    // Without a context nothing is flushed (a call would make an implicit one), yet the policy is
    // back at FLUSH_NOW as after every flush.
    p.setFlushSendBufferKind(ZELKNUM::WITH_PEND_IO);
    p.flushSendBufferNow();
    EXPECT_EQ(ZELKNUM::FLUSH_NOW, p.getWhenToFlushSendBuffer());
}

TEST_F(ConnectOffline, DefaultsAfterConstruction) {
    struct Case {
        const char* name;
        // A reference, so the rows read the policies inside zc and not copies of them.
        const ChannelOpenPolicy& p;
        ZELKNUM::ChannelFlushSendBufferPolicyKind flush;
        double timeout;
    };
    // The four policies differ in how they flush, and the group opening has 0.5 as its timeout
    // where the others have 0.4. The loop checks the current and the default timeout against the
    // same number, since nothing has changed them yet.
    const Case cases[] = {
        {"open", zc.channelOpenPolicy, ZELKNUM::WITH_POLL, 0.4},
        {"close", zc.channelClosePolicy, ZELKNUM::WITH_PEND_IO, 0.4},
        {"monitor", zc.channelMonitorPolicy, ZELKNUM::WITH_FLUSH_IO, 0.4},
        {"openGroup", zc.channelOpenGroupPolicy, ZELKNUM::WITH_POLL, 0.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, k.p.getWhenToFlushSendBuffer());
        EXPECT_EQ(k.flush, k.p.getFlushSendBufferKind());
        EXPECT_DOUBLE_EQ(k.timeout, k.p.getTimeout());
        EXPECT_DOUBLE_EQ(k.timeout, k.p.getDefaultTimeout());
    }
    EXPECT_EQ(99, zc.channelCreatePolicy.getPriority());
    EXPECT_EQ(&ChannelCreatePolicy::callbackHandlerCreate, zc.channelCreatePolicy.getHandler());
    EXPECT_FALSE(zc.channelCreatePolicy.getPyCallbackFlag());
    EXPECT_EQ(nullptr, zc.channelCreatePolicy.getPyConnectHandler());
    EXPECT_EQ(":", zc.deviceAttributeDeliminator);
    EXPECT_FALSE(zc.pyZelkFlag);
    EXPECT_FALSE(zc.printErrorPolicy.getInvalidHandle());
    EXPECT_TRUE(zc.printErrorPolicy.getError());
    // Put, get and control get start out alike, so one loop covers the three master policies.
    for (const ChannelRequestPolicy* p : {&zc.channelRequestPolicyMasterPut, &zc.channelRequestPolicyMasterGet,
                                          &zc.channelRequestPolicyMasterGetCtrl}) {
        EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, p->getWhenToFlushSendBuffer());
        EXPECT_EQ(ZELKNUM::WAIT, p->getWaitKind());
        EXPECT_EQ(ZELKNUM::WITH_CALLBACK_DEFAULT, p->getMethodKind());
        EXPECT_EQ(nullptr, p->getHandler());
        EXPECT_EQ(1, p->getCallbackStatus());
    }
    EXPECT_EQ(ZELKNUM::GET_FROM_IOC, zc.channelGetActionWhenMonitorPolicyMaster.getActionKind());
    unsigned short major = 0, minor = 0, patch = 0;
    // The return value carries the three parts in one number: 3 * 10000 + 14 * 100 + 12 = 31412.
    EXPECT_EQ(31412, zc.epicsVersion(major, minor, patch));
    EXPECT_EQ(3, major);
    EXPECT_EQ(14, minor);
    EXPECT_EQ(12, patch);
}

// --- the connection event --------------------------------------------------------------------------

struct ShapeCase {
    // The element count given to the connection event; the fields after it are what the record
    // must hold once the event was applied.
    unsigned long n;
    // Expected count for control requests, which are not made for the whole array once it is
    // large.
    unsigned int nCtrl;
    // Expected count for the STSACK request: 1, or 0 when the channel itself has 0 elements.
    unsigned int nAck;
    ZELKNUM::ChannelRequestDataTypePolicyKind kind;
    double timeout;
    // Kept apart from the timeout because very large arrays raise the timeout but leave this value
    // alone.
    double defaultTimeout;
};

TEST_F(ConnectOffline, ConnectionDescribesRequestsByElementCount) {
    // The counts sit around the places where the outcome changes. Control requests take all 256
    // elements but only 1 from 257 on. The timeout is 5.0 in the rows from 256 to 1000, then 7.0
    // for 7500000 and 20.0 for 30000000, which is also the maximum named in the timeout messages,
    // while the default remains 5.0.
    const ShapeCase cases[] = {
        {1, 1, 1, ZELKNUM::NATIVE_DATATYPE, 0.4, 0.4},
        {0, 0, 0, ZELKNUM::NATIVE_DATATYPE, 0.4, 0.4},
        {256, 256, 1, ZELKNUM::LOWEST_DATATYPE, 5.0, 5.0},
        {257, 1, 1, ZELKNUM::LOWEST_DATATYPE, 5.0, 5.0},
        {1000, 1, 1, ZELKNUM::LOWEST_DATATYPE, 5.0, 5.0},
        {7500000, 1, 1, ZELKNUM::LOWEST_DATATYPE, 7.0, 5.0},
        {30000000, 1, 1, ZELKNUM::LOWEST_DATATYPE, 20.0, 5.0},
    };
    for (const ShapeCase& k : cases) {
        SCOPED_TRACE(k.n);
        const unsigned int h = insertRecord("dev:wave");
        // The id must be in the record before the event; otherwise the event reports a changed
        // channel ID, as a later test shows.
        modifyRecord(h, change_channelID(fakeChannel(0x1000)));
        connectEvent(h, DBF_DOUBLE, k.n);
        const Conduit c = record(h);
        EXPECT_TRUE(c.channelRegalia.connectFlag);
        EXPECT_EQ(CA_OP_CONN_UP, c.channelRegalia.connectionState);
        EXPECT_EQ(IZELK_CS_CONN, c.channelRegalia.zelkConnectionState);
        EXPECT_EQ(IZELK_CA_OP_CONN_UP, c.status);
        EXPECT_STREQ("localhost:5064", c.channelRegalia.hostName);
        EXPECT_EQ(k.n, c.channelRegalia.nelem);
        EXPECT_EQ(DBF_DOUBLE, c.channelRegalia.dataType);
        EXPECT_EQ(k.n, c.channelRequestMetaData.nelem);
        EXPECT_EQ(k.n, c.channelRequestMetaData.nelemCache);
        // Without a wish from the caller the data is requested in the time class of the native
        // type.
        EXPECT_EQ(DBR_TIME_DOUBLE, c.channelRequestMetaData.dbrDataType);
        EXPECT_EQ(k.nCtrl, c.channelRequestMetaCtrl.nelem);
        EXPECT_EQ(DBR_CTRL_DOUBLE, c.channelRequestMetaCtrl.dbrDataType);
        // What the client sees keeps the full count even where the request is cut: for 1000
        // elements the control request has 1 and the client description 1000.
        EXPECT_EQ(k.n, c.channelRequestMetaCtrlClient.nelem);
        EXPECT_EQ(k.nAck, c.channelRequestMetaSTSACK.nelem);
        EXPECT_EQ(DBR_STSACK_STRING, c.channelRequestMetaSTSACK.dbrDataType);
        EXPECT_EQ(ZELKNUM::DBR_STSACK, c.channelRequestMetaSTSACK.zelkDbrType);
        EXPECT_EQ(k.n, c.channelRequestMetaPrimitive.nelem);
        EXPECT_EQ(DBR_DOUBLE, c.channelRequestMetaPrimitive.dbrDataType);
        // Client sizes by the EPICS rule, one element at least: never the wrap of n - 1.
        EXPECT_EQ(dbr_size_n(DBR_TIME_DOUBLE, k.n == 0 ? 1 : k.n), c.channelRequestMetaDataClient.byteSize);
        EXPECT_EQ(k.kind, c.channelRequestDataTypePolicy.getRequestKind());
        EXPECT_DOUBLE_EQ(k.timeout, c.channelTimeoutPolicyGet.getTimeout());
        // Get and put receive the same timeout from the event.
        EXPECT_DOUBLE_EQ(k.timeout, c.channelTimeoutPolicyPut.getTimeout());
        EXPECT_DOUBLE_EQ(k.defaultTimeout, c.channelTimeoutPolicyPut.getDefaultTimeout());
        // The connection leaves the get marked as outstanding, which is what initCallbackComplete
        // looks at for a connected channel.
        EXPECT_EQ(ZELKNUM::PENDING, c.channelRequestStatusGet.callbackProgressKind);
    }
}

TEST_F(ConnectOffline, ConnectionKeepsCallerDescriptionsAndBufferSizesAcrossReconnections) {
    const unsigned int h = insertRecord("dev:wave");
    modifyRecord(h, change_channelID(fakeChannel(0x1000)));
    connectEvent(h, DBF_LONG, 10);
    EXPECT_EQ(DBR_TIME_LONG, record(h).channelRequestMetaDataClient.dbrDataType);
    sizeBuffers(h);
    // A copy of the record keeps the buffer addresses and sizes, so the test can tell a kept
    // buffer from a replaced one.
    const Conduit first = record(h);
    ASSERT_EQ(dbr_size_n(DBR_TIME_LONG, 10), first.channelRequestMetaData.byteSize);

    // The caller asks for 3 elements of the STS class.
    modifyRecord(h, [](Conduit& c) {
        // The client's count and class are changed together with the class of the request itself,
        // because the request's type at the next connection is formed from its own class.
        c.channelRequestMetaDataClient.nelem = 3;
        c.channelRequestMetaDataClient.zelkDbrType = ZELKNUM::DBR_STS;
        c.channelRequestMetaData.zelkDbrType = ZELKNUM::DBR_STS;
    });
    // The event passes a count of 0, yet the record still holds 10 afterwards: while going down,
    // the count it brings is not taken over.
    connectEvent(h, DBF_LONG, 0, CA_OP_CONN_DOWN);
    Conduit c = record(h);
    EXPECT_FALSE(c.channelRegalia.connectFlag);
    EXPECT_EQ(CA_OP_CONN_DOWN, c.channelRegalia.connectionState);
    EXPECT_EQ(IZELK_CS_DISCONN, c.channelRegalia.zelkConnectionState);
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, c.status);
    // The connection had set the get to PENDING. No answer can arrive over a lost connection, so
    // both marks go to COMPLETE and a wait on them can end.
    EXPECT_EQ(ZELKNUM::COMPLETE, c.channelRequestStatusGet.callbackProgressKind);
    EXPECT_EQ(ZELKNUM::COMPLETE, c.channelRequestStatusPut.callbackProgressKind);
    EXPECT_EQ(10u, c.channelRequestMetaData.nelem);  // nothing else changes while down

    // Same count: every buffer and its size kept, nothing printed.
    std::string out = captureStdout([&] {
        // The sizes are worked out again after the reconnection, as on a real one. With the same
        // 10 elements no buffer may move, so addresses held from before remain good.
        connectEvent(h, DBF_LONG, 10);
        sizeBuffers(h);
    });
    EXPECT_EQ("", out);
    c = record(h);
    EXPECT_EQ(3u, c.channelRequestMetaDataClient.nelem);
    EXPECT_EQ(ZELKNUM::DBR_STS, c.channelRequestMetaDataClient.zelkDbrType);
    // The client's type still names the time class although its class field says STS; the request
    // type checked next is the one that follows the caller's class.
    EXPECT_EQ(DBR_TIME_LONG, c.channelRequestMetaDataClient.dbrDataType);
    EXPECT_EQ(DBR_STS_LONG, c.channelRequestMetaData.dbrDataType);
    EXPECT_EQ(first.dataBuffer, c.dataBuffer);
    EXPECT_EQ(first.putBuffer, c.putBuffer);
    EXPECT_EQ(first.ctrlBuffer, c.ctrlBuffer);
    // The size still matches ten elements of the time class, even though the request is now STS.
    // It records what the buffer holds, and the growth check below relies on that.
    EXPECT_EQ(first.channelRequestMetaData.byteSize, c.channelRequestMetaData.byteSize);

    // A larger count: the recorded sizes are what the buffers hold, so all three grow.
    out = captureStdout([&] {
        // Twice the elements exceed each recorded size of the data, control and put buffers, so
        // the three are replaced and each replacement is announced.
        connectEvent(h, DBF_LONG, 20);
        sizeBuffers(h);
    });
    c = record(h);
    EXPECT_EQ(dbr_size_n(DBR_TIME_LONG, 20), c.channelRequestMetaData.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_CTRL_LONG, 20), c.channelRequestMetaCtrl.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_LONG, 20), c.channelRequestMetaPrimitive.byteSize);
    EXPECT_NE(std::string::npos, out.find("Freeing and reallocating putBuffer"));
    EXPECT_NE(std::string::npos, out.find("Freeing and reallocating ctrlBuffer"));
    EXPECT_NE(std::string::npos, out.find("Freeing and reallocating dataBuffer"));
    // The STSACK request is for one element with 10 as with 20, so its buffer has no reason to
    // grow.
    EXPECT_EQ(std::string::npos, out.find("stsackBuffer"));
}

TEST_F(ConnectOffline, ConnectionOfCountZeroSizesBuffersForOneElement) {
    const unsigned int h = insertRecord("dev:empty");
    modifyRecord(h, change_channelID(fakeChannel(0x1000)));
    connectEvent(h, DBF_DOUBLE, 0);
    sizeBuffers(h);
    const Conduit c = record(h);
    // The descriptions carry a count of 0, but a buffer is made for one element at least. Zero
    // elements must not lead to a null or tiny buffer that the next value would overrun.
    EXPECT_EQ(dbr_size_n(DBR_TIME_DOUBLE, 1), c.channelRequestMetaData.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_CTRL_DOUBLE, 1), c.channelRequestMetaCtrl.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_DOUBLE, 1), c.channelRequestMetaPrimitive.byteSize);
    EXPECT_EQ(dbr_size_n(DBR_STSACK_STRING, 1), c.channelRequestMetaSTSACK.byteSize);
}

TEST_F(ConnectOffline, ConnectionOfUnknownTypeAsksForNoType) {
    const unsigned int h = insertRecord("dev:odd");
    modifyRecord(h, change_channelID(fakeChannel(0x1000)));
    connectEvent(h, TYPENOTCONN, 1);
    const Conduit c = record(h);
    // The marker for an unconnected channel has to pass through unchanged. It is -1, so adding the
    // time offset 14 would give 13, a valid type of another class (DBR_STS_DOUBLE), and the
    // request would go out for the wrong data.
    EXPECT_EQ(TYPENOTCONN, c.channelRequestMetaData.dbrDataType);
    EXPECT_EQ(TYPENOTCONN, c.channelRequestMetaCtrl.dbrDataType);
    EXPECT_EQ(TYPENOTCONN, c.channelRequestMetaPrimitive.dbrDataType);
}

TEST_F(ConnectOffline, ConnectionBeforeTheChannelIdIsStoredIsReported) {
    const unsigned int h = insertRecord("dev:early");
    // The id is left out on purpose here, so the event brings one that differs from the record's.
    // This is the case where the event overtakes the call that stores the id.
    const std::string out = captureStdout([&] { connectEvent(h, DBF_DOUBLE, 1); });
    EXPECT_NE(std::string::npos, out.find("Internal ZELK WARNING for handle : " + std::to_string(h)));
    EXPECT_NE(std::string::npos, out.find("Channel ID has changed from "));
    // After the report the record takes the id of the event, so later steps work with the one the
    // connection named.
    EXPECT_EQ(fakeChannel(0x1000), record(h).channelRegalia.channelID);
}

// --- no context ------------------------------------------------------------------------------------

TEST_F(ConnectOffline, WithoutContextClosingRefusesOrRemovesWithoutChannelAccess) {
    const unsigned int a = insertRecord("dev:a");
    const unsigned int b = insertRecord("dev:b");
    const unsigned int c = insertRecord("dev:c");
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.close(a));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannels());
    // The cast picks the overload for a context; a bare nullptr would not say which form is meant.
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannels(static_cast<ca_client_context*>(nullptr)));
    // A repeated handle and an unknown one. The missing context is answered first, so the unknown
    // 99 does not turn the status into EZELK_INVALID_HANDLE.
    unsigned int list[] = {a, a, 99};
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannels(list, 3));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.openChannelsWithHandles(list, 3));
    // The vector forms and the thin forms answer as the forms they stand for.
    const std::vector<unsigned int> listV(list, list + 3);
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannels(listV));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannelsV(listV));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.openChannelsWithHandles(listV));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.openChannelsWithHandlesV(listV));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.reconnect(listV));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.closeChannel(a));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.close());
    // Stopping monitors and closing while keeping the handles answer ECA_NORMAL, as there is
    // nothing to release. Callers cannot take that status as a sign that a context exists.
    EXPECT_EQ(ECA_NORMAL, zc.monitorStopAll());
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelsKeepHandles(listV));
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelsKeepHandlesV(listV));
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.contextDestroy());
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.contextDestroy(nullptr));
    // Naming a null context is an error, whereas the form without arguments, next, accepts having
    // none.
    EXPECT_EQ(EZELK_NULLCONTEXT, zc.monitorStop(static_cast<ca_client_context*>(nullptr)));
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop());
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelKeepHandle(a));
    EXPECT_EQ(ECA_NORMAL, zc.closeChannelsKeepHandles(list, 3));
    // The calls above neither removed a record nor changed its status, so the three can still be
    // used by the removal checks that follow.
    EXPECT_EQ(IZELK_CS_NEVER_CONN, record(a).status);
    EXPECT_EQ(3u, cs.size());

    const std::string out = captureStdout([&] { EXPECT_EQ(EZELK_NULLCONTEXT, zc.terminate(nullptr)); });
    // Position 0 means the output begins with this text, ahead of the status report.
    EXPECT_EQ(0u, out.find("Aborting attempt at releasing channel access resources due to:\n"));
    EXPECT_NE(std::string::npos, out.find("EZELK_NULLCONTEXT"));

    // The listed forms remove records that have no channel.
    EXPECT_EQ(ECA_NORMAL, zc.closeHandle(a));
    // The first call removed the record, so the same handle is now unknown. This second call is
    // how the test sees that the removal took place.
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.closeHandle(a));
    // The repeated c and the unknown 1234 do not spoil the status of the list form, in contrast to
    // the single form, which reports an unknown handle.
    EXPECT_EQ(ECA_NORMAL, zc.closeHandles(std::vector<unsigned int>{c, 1234, c}));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.closeHandle(c));
    const unsigned int d = insertRecord("dev:d");
    EXPECT_EQ(ECA_NORMAL, zc.closeHandlesV(std::vector<unsigned int>{d}));
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.closeHandle(d));
    unsigned int rest[] = {c, c, 1234};
    EXPECT_EQ(ECA_NORMAL, zc.closeHandles(rest, 3));
    // Of the four records a, c and d are gone; b is left for the form that removes everything.
    EXPECT_EQ(1u, cs.size());

    // closeHandles() removes every record with its buffers, as it does with a context (ASan
    // reports a leak should the buffers stay behind).
    modifyRecord(b, [](Conduit& r) { r.channelRequestMetaPrimitive.nelem = 4; r.channelRequestMetaPrimitive.dataType = DBF_LONG; });
    // The count and type set in the step before decide the size, so they must be in the record
    // first. The put buffer made here gives the removal below something to free.
    modifyRecord(b, change_dataBufferSize_PRIMITIVE(DBR_LONG));
    ASSERT_NE(nullptr, record(b).putBuffer);
    EXPECT_EQ(ECA_NORMAL, zc.closeHandles());
    EXPECT_TRUE(cs.empty());
}

TEST_F(ConnectOffline, GroupRecordsLeaveTheGroupRegistryWithTheirArrays) {
    // Released with the records (ASan sees a double free or a leak otherwise).
    auto openGroup = [](const char* name, std::uintptr_t ctx) {
        // The array is handed over with the group and is not deleted by the test. The local g goes
        // away at the end of the lambda, so it must leave the array to the copy in the registry.
        unsigned int* members = new unsigned int[2]{1, 2};
        ConduitGroup g(name, pelmoTest::fakeContext(ctx), 0, 2, members);
        // The registry is guarded by this lock, so the insertion happens while it is held.
        RegistryLock lock;
        gs.insert(g);
    };
    openGroup("g1", 0x10);
    openGroup("g2", 0x20);
    openGroup("g3", 0x10);
    // Groups are erased by context: g1 and g3 belong to 0x10 and go, g2 belongs to 0x20 and stays
    // until the form without arguments.
    EXPECT_EQ(ECA_NORMAL, zc.groupHandleErase(pelmoTest::fakeContext(0x10)));
    ASSERT_EQ(1u, gs.size());
    EXPECT_EQ("g2", gs.begin()->groupName);
    EXPECT_EQ(ECA_NORMAL, zc.groupHandleErase());
    EXPECT_TRUE(gs.empty());
}

// --- queries, printing, aliases --------------------------------------------------------------------

TEST_F(ConnectOffline, QueriesOfUnknownAndDisconnectedHandles) {
    // With no records there is none that is disconnected, so the answer is true. Callers must not
    // read it as a sign that a channel exists.
    EXPECT_TRUE(zc.allChannelsConnected());
    // These queries print about an unknown handle even though the invalid-handle report of
    // printErrorPolicy is off by default.
    EXPECT_EQ("Input handle 0 does not exist! \n", captureStdout([&] { EXPECT_FALSE(zc.isChannelConnected(0)); }));
    EXPECT_EQ("Input handle 7 does not exists! \n", captureStdout([&] { EXPECT_FALSE(zc.getReadAccess(7)); }));
    EXPECT_EQ("Input handle 7 does not exists! \n", captureStdout([&] { EXPECT_FALSE(zc.getWriteAccess(7)); }));
    ChannelRegalia info;
    // A recognisable value, so that the check after the failed call shows info was not written to.
    info.nelem = 77;
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.getChannelInfo(7, info));
    EXPECT_EQ(77u, info.nelem);
    // With a count of 0 there is nothing to wait for, and the null array does no harm.
    EXPECT_TRUE(zc.initCallbackComplete(nullptr, 0));

    unsigned int h = insertRecord("dev:down");
    EXPECT_FALSE(zc.allChannelsConnected());
    EXPECT_TRUE(zc.initCallbackComplete(&h, 1));  // not connected: skipped
    modifyRecord(h, [](Conduit& c) { c.channelRegalia.connectFlag = true; });
    // The connect flag was set by hand, which leaves the request marks untouched; the channel now
    // counts and its requests are not complete.
    EXPECT_FALSE(zc.initCallbackComplete(&h, 1));  // connected, requests not complete
    modifyRecord(h, [](Conduit& c) {
        // Completing these four requests is enough to turn the answer to true; put requests play
        // no part in this set.
        for (ChannelRequestStatus* s : {&c.channelRequestStatusGet, &c.channelRequestStatusGetCtrl,
                                        &c.channelRequestStatusGetSTSACK, &c.channelRequestStatusGetClassName}) {
            s->setCallbackKind(false, true);
        }
    });
    EXPECT_TRUE(zc.initCallbackComplete(&h, 1));
    EXPECT_TRUE(zc.allChannelsConnected());
    EXPECT_EQ(ECA_NORMAL, zc.getChannelInfo(h, info));
    EXPECT_EQ(1u, info.nelem);
}

TEST_F(ConnectOffline, PrintStatusShowsHandleNameAliasAndReport) {
    const unsigned int plain = insertRecord("dev:plain");
    const unsigned int aliased = insertRecord("dev:aliased");
    // The alias is stored without its blanks, so both the printed line and the lookup below use
    // "nick".
    ASSERT_EQ(ECA_NORMAL, zc.setPVAlias(aliased, "  nick "));
    ZELKStatus st;
    // The expected report is built from the texts of ZELKStatus, so a reworded message does not
    // break this test; the layout around it does.
    const std::string report = "------------------------------------\n" + st.code(ECA_TIMEOUT) + "\n" +
                               st.message(ECA_TIMEOUT) + "\n------------------------------------\n";
    const std::string rule = "====================================\n";
    // The record's lines and the report stand between two rules. No alias line appears here,
    // because the channel was given no alias of its own.
    EXPECT_EQ(rule + "Handle=" + std::to_string(plain) + " PV=dev:plain\n" + report + rule,
              captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.printStatus(plain, ECA_TIMEOUT)); }));
    // The alias works in place of the name for the lookup, and the output then shows the real name
    // with the alias under it.
    EXPECT_EQ(rule + "Handle=" + std::to_string(aliased) + " PV=dev:aliased\nPVAlias=nick\n" + report + rule,
              captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.printStatus("nick", ECA_TIMEOUT)); }));

    EXPECT_EQ("", captureStdout([&] {
                  // These calls print nothing, for two reasons: a status of 1 is no error, and an
                  // unknown handle is reported by its return code while the policy is off. In the
                  // last call the normal status counts, even though the name is unknown.
                  EXPECT_EQ(ECA_NORMAL, zc.printStatusIfError(std::vector<unsigned int>{plain, aliased, plain},
                                                              std::vector<int>{1, 1, 1}));
                  EXPECT_EQ(EZELK_INVALID_HANDLE, zc.printStatus(999, ECA_TIMEOUT));
                  EXPECT_EQ(EZELK_INVALID_HANDLE, zc.printStatus("dev:none", ECA_TIMEOUT));
                  EXPECT_EQ(ECA_NORMAL, zc.printStatusIfError("dev:none", ECA_NORMAL));
              }));
    // One handle per case: an error that is printed, an unknown handle that is skipped silently
    // but decides the return value, and a normal status that is not printed. The output is
    // therefore the report of the first alone.
    unsigned int hs[] = {plain, 999, aliased};
    int sts[] = {ECA_TIMEOUT, ECA_TIMEOUT, ECA_NORMAL};
    const std::string one = captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, zc.printStatusIfError(hs, 3, sts)); });
    EXPECT_EQ(rule + "Handle=" + std::to_string(plain) + " PV=dev:plain\n" + report + rule, one);
    zc.printErrorPolicy.setInvalidHandle(true);
    const std::string out = captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, zc.printStatus(999, ECA_TIMEOUT)); });
    // With the policy on, the line about the handle takes the place of the record's lines and
    // there are no rules around the report.
    EXPECT_EQ("999 is an invalid handle \n" + report, out);
}

TEST_F(ConnectOffline, AliasRules) {
    const unsigned int a = insertRecord("dev:a");
    const unsigned int b = insertRecord("dev:b");
    EXPECT_EQ(ECA_NORMAL, zc.setPVAlias(a, " first "));
    EXPECT_EQ("first", record(a).pvAlias);
    struct Case {
        const char* alias;
        int code;
    };
    // Another channel's alias and another channel's name are both refused, with the same code,
    // since either would make a lookup by name ambiguous.
    const Case refused[] = {{"first", EZELK_PVALIAS_INVALID}, {"dev:a", EZELK_PVALIAS_INVALID}};
    for (const Case& k : refused) {
        SCOPED_TRACE(k.alias);
        // The throw has to pass out through captureStdout. Reaching the line after it means the
        // alias was accepted, which ADD_FAILURE records without ending the loop.
        try {
            captureStdout([&] { zc.setPVAlias(b, k.alias); });
            ADD_FAILURE() << "no exception";
        } catch (ZELKException_open& e) {
            EXPECT_EQ(k.code, e.pvEx.statusCode);
            // The exception names the channel that asked for the alias, not the one that already
            // uses it.
            EXPECT_EQ(b, e.pvEx.handle);
            EXPECT_STREQ("dev:b", e.pvEx.pv);
            EXPECT_EQ(0, std::string(e.what()).find("ZELKException_open,dev:b," + std::to_string(b) + "," +
                                                    std::to_string(k.code) + ","));
        }
    }
    // A refused alias changes nothing, and a channel without one has its own name in this field.
    // That is why setting the own name, next, is accepted.
    EXPECT_EQ("dev:b", record(b).pvAlias);
    EXPECT_EQ(ECA_NORMAL, zc.setPVAlias(b, "dev:b"));
    // The alias lookup's own case: this channel's own name is another one's alias.
    ASSERT_EQ(ECA_NORMAL, zc.setPVAlias(a, "dev:c"));
    // This record has to come after the alias. Were a channel "dev:c" already there, giving that
    // alias to a would be refused as in the cases above.
    const unsigned int c = insertRecord("dev:c");
    try {
        captureStdout([&] { zc.setPVAlias(c, "dev:c"); });
        ADD_FAILURE() << "no exception";
    } catch (ZELKException_open& e) {
        // The name lookup finds this record by its name first, then the alias lookup finds dev:a.
        EXPECT_EQ(EZELK_PVALIAS_PREV_DEF, e.pvEx.statusCode);
    }
    // An unknown handle and a null alias are answered by a status, not by an exception.
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.setPVAlias(4321, "x"));
    EXPECT_EQ(ECA_BADSTR, zc.setPVAlias(a, nullptr));
}

TEST_F(ConnectOffline, OverLongNameIsRefusedBeforeARecordIsMade) {
    const std::string name(60, 'n');
    // A value that no step here would produce, to show that the refused call does not write the
    // handle.
    unsigned int h = 5;
    try {
        captureStdout([&] { zc.createHandle(name.c_str(), nullptr, h); });
        ADD_FAILURE() << "no exception";
    } catch (ZELKException_pv& e) {
        EXPECT_EQ(ECA_BADSTR, e.statusCode);
        // The name was not copied into the exception, which still carries its placeholder text.
        EXPECT_STREQ("empty", e.pv);
    }
    EXPECT_EQ(5u, h);
    EXPECT_TRUE(cs.empty());
    EXPECT_EQ(0u, Conduit::handleNext);  // no handle used up
}

// --- monitors on a channel that never connected -----------------------------------------------------

TEST_F(ConnectOffline, MonitorsWaitWhileDisconnectedUpToFour) {
    const unsigned int h = insertRecord("dev:never");
    std::vector<MonitorPolicy> mps(4);
    // The four policies stay in mps so that the same objects, with their ids, can be offered again
    // and stopped below.
    for (MonitorPolicy& mp : mps) {
        EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(h, mp));
    }
    EXPECT_EQ(4u, record(h).mpInWaitingV.size());
    EXPECT_EQ(100, record(h).mpInWaitingV[0].getDataType());  // resolved at the connection

    MonitorPolicy fifth;
    std::string out = captureStdout([&] { EXPECT_EQ(EZELK_MAX_MONITORS_PER_CHAN_EXCEEDED, zc.monitorStart(h, fifth)); });
    EXPECT_EQ(" HEY DUDE, YOU ALREADY HAVE 4 MONITORS WAITING TO START FOR THIS CHANNEL \n"
              " I AM NOT GOING TO ADD ANOTHER ONE FOR YOU!! \n",
              out);
    // Four monitors are still waiting, yet the answer concerns the repeated policy. So a duplicate
    // is looked for before the limit is checked.
    out = captureStdout([&] { EXPECT_EQ(EZELK_NULLEVID, zc.monitorStart(h, mps[1])); });
    EXPECT_NE(std::string::npos, out.find("MONITOR POLICY OBJECT ALREADY IN WAITING!! "));

    // Stopping a waiting monitor just takes it off the waiting list. The second stop with the same
    // id finds nothing and says so.
    EXPECT_EQ(ECA_NORMAL, zc.monitorStopWithID(h, mps[2].getID()));
    EXPECT_EQ(3u, record(h).mpInWaitingV.size());
    out = captureStdout([&] { EXPECT_EQ(EZELK_NULLEVID, zc.monitorStop(h, mps[2].getID())); });
    EXPECT_NE(std::string::npos, out.find("Monitor never started or previously stopped "));
    // Without an id the remaining three are dropped together.
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h));
    EXPECT_TRUE(record(h).mpInWaitingV.empty());
    EXPECT_EQ(ECA_NORMAL, zc.monitorStop(h));  // no monitors: 1

    // The forms without statuses: a default start waits, the batch answers its first failure.
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(h));
    unsigned int batch[] = {h, 999, h};
    // The statuses are delayed, invalid handle, delayed, and the first that is not normal is
    // returned, so the unknown 999 does not show. Both entries for h were still added: one waiting
    // from before plus two makes 3.
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(batch, 3));
    EXPECT_EQ(3u, record(h).mpInWaitingV.size());
    // The flush policy must read the same after a batch as before it, or later single starts would
    // flush differently.
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zc.channelMonitorPolicy.getWhenToFlushSendBuffer());
    // This time the unknown handle is the first failure, but the batch goes on past it. The second
    // h has nothing left to stop, which is no error.
    EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStop(batch, 3));
    EXPECT_TRUE(record(h).mpInWaitingV.empty());

    // A default start on a channel that was connected once takes its count and type at once.
    modifyRecord(h, [](Conduit& c) {
        // A channel that is down but was connected before still has valid facts, unlike one that
        // never connected, so the monitor need not wait for them.
        c.channelRegalia.zelkConnectionState = IZELK_CS_DISCONN;
        c.channelRegalia.dataType = DBF_FLOAT;
        c.channelRegalia.nelem = 5;
    });
    unsigned int id = 0;
    EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(h, id));
    ASSERT_EQ(1u, record(h).mpInWaitingV.size());
    const MonitorPolicy w = record(h).mpInWaitingV[0];
    EXPECT_EQ(id, w.getID());
    EXPECT_EQ(5u, w.getNelem());
    EXPECT_EQ(DBF_FLOAT, w.getDataType());
    // The request type is the time class of the type taken from the record, DBF_FLOAT here.
    EXPECT_EQ(DBR_TIME_FLOAT, w.getDbrDataType());
    // With no user argument given, the handle takes its place, so a callback can tell which
    // channel it serves.
    EXPECT_EQ(h, w.getUserArgsAsInt());

    // Unknown handles: 1017, reported only when the policy says so.
    EXPECT_EQ("", captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStart(999, id)); }));
    // The id left over from the successful start is overwritten with 0, so a caller cannot mistake
    // it for a monitor of the unknown handle.
    EXPECT_EQ(0u, id);
    zc.printErrorPolicy.setInvalidHandle(true);
    out = captureStdout([&] { EXPECT_EQ(EZELK_INVALID_HANDLE, zc.monitorStop(999)); });
    EXPECT_EQ(0u, out.find("connect//"));
    EXPECT_NE(std::string::npos, out.find("//monitorStop(unsigned int  _handle)\n"));
    EXPECT_NE(std::string::npos, out.find("EZELK_INVALID_HANDLE"));
}

TEST_F(ConnectOffline, MonitorPolicyArrayTakesOneIdPerDescription) {
    // The counter is raised before its value is used, so the first new id is idNext + 1. If it
    // stood at 10, the three policies would carry 11, 12 and 13. Copying them into the vector must
    // not use up further ids.
    const unsigned int next = MonitorPolicy::idNext + 1;
    const std::vector<MonitorPolicy> mps = zc.createMonitorPolicyArray(3);
    ASSERT_EQ(3u, mps.size());
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_EQ(next + i, mps[i].getID());
    }
    EXPECT_TRUE(zc.createMonitorPolicyArray(0).empty());
}

TEST_F(ConnectOffline, WaitOnListedHandlesNamesTheListFormOfTheLookup) {
    unsigned int missing[] = {31337};
    // An unknown handle does not fail the wait; it is printed and the status is normal. The 3 ms
    // timeout keeps the test short. The two forms print different function names, which is how the
    // texts tell them apart.
    std::string out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.openNowAndWaitHandles(missing, 1, 0.003)); });
    EXPECT_EQ(0u, out.find("HandleHelper::areChannelsConnected Input handle 31337 does not exist! \n"));
    out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, zc.openNowAndWaitHandleV({31337}, 0.003)); });
    EXPECT_EQ(0u, out.find("HandleHelper::areChannelsConnectedV Input handle 31337 does not exist! \n"));
    // Both waits must put back the flush policy they found.
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zc.channelOpenPolicy.getWhenToFlushSendBuffer());
}

TEST_F(ConnectOffline, MonitorBatchWithFewerDescriptionsAddsDefaults) {
    const unsigned int a = insertRecord("dev:a");
    const unsigned int b = insertRecord("dev:b");
    // One description for three handles, and one old status, so both vectors have to be brought to
    // the handle count.
    std::vector<MonitorPolicy> mps(1);
    std::vector<int> statuses = {42};
    const std::string out = captureStdout([&] {
        EXPECT_EQ(IZELK_MONITOR_DELAYED_AS_CONN_DOWN, zc.monitorStart(std::vector<unsigned int>{a, b, 77}, statuses, mps));
    });
    // The 1 and 2 in this message are positions in the handle list, not handles.
    EXPECT_NE(std::string::npos, out.find("WARNING VECTOR SIZE MISMATCH! vector<MonitorPolicy> has size 1 while "
                                          "handle vector size is 3\nAdding default MonitorPolicy to handles: 1 2 \n"));
    // The missing descriptions are added to the caller's own vector, so it can be used afterwards
    // to stop the monitors by their ids.
    EXPECT_EQ(3u, mps.size());
    // The old 42 is gone and the statuses line up with the handles, one each. The call itself
    // returned the first that was not normal.
    EXPECT_EQ((std::vector<int>{IZELK_MONITOR_DELAYED_AS_CONN_DOWN, IZELK_MONITOR_DELAYED_AS_CONN_DOWN,
                                EZELK_INVALID_HANDLE}),
              statuses);
    EXPECT_EQ(ZELKNUM::FLUSH_AUTOMATIC, zc.channelMonitorPolicy.getWhenToFlushSendBuffer());
}

// --- the exception handler ---------------------------------------------------------------------------

TEST_F(ConnectOffline, ExceptionHandlerPrintsAndReturnsEvenForErrors) {
    // The braces set the fields not assigned below to zero, so the handler does not read random
    // pointers.
    exception_handler_args args{};
    // Without a channel there is no name to ask for, and the text shows "unknown" in its place.
    args.chid = nullptr;
    args.type = DBR_DOUBLE;
    args.count = 3;
    args.stat = ECA_ALLOCMEM;  // an error severity: ca_signal would abort the process
    // CA_OP_GET has the value 0, which is the "op=0" expected in the output.
    args.op = CA_OP_GET;
    args.ctx = "ctx";
    // The handler is called directly, as channel access would call it. That the test goes on past
    // this line is part of the check, since an abort would end the process.
    const std::string out = captureStdout([&] { Connect::callbackHandlerException(args); });
    EXPECT_NE(std::string::npos,
              out.find("ctx with channel=unknown, op=0, datatype=DBR_DOUBLE, count=3. Possibly an IOC has been "
                       "switched off or is rebooting."))
        << out;
    EXPECT_NE(std::string::npos, out.find(ca_message(ECA_ALLOCMEM)));

    // Types outside the EPICS table are named by its invalid-type text: the EPICS macro reads one
    // entry past the table for DBR_CLASS_NAME + 1.
    for (long type : {static_cast<long>(LAST_BUFFER_TYPE), static_cast<long>(LAST_BUFFER_TYPE) + 1, -1L, 1000L}) {
        SCOPED_TRACE(type);
        args.type = type;
        const std::string named = captureStdout([&] { Connect::callbackHandlerException(args); });
        // Of the four values the last type of the table has a name of its own. The one after it,
        // -1 and 1000 lie outside and must give the invalid-type text.
        const std::string expected = type == LAST_BUFFER_TYPE ? "DBR_CLASS_NAME" : dbr_text_invalid;
        EXPECT_NE(std::string::npos, named.find("op=0, datatype=" + expected + ", count=3.")) << named;
    }
    // Back to a valid type, so that the context text is the only unusual input in the last part.
    args.type = DBR_DOUBLE;

    // A context text longer than the 512 characters is cut.
    const std::string longText(2000, 'c');
    args.ctx = longText.c_str();
    const std::string cut = captureStdout([&] { Connect::callbackHandlerException(args); });
    // The two searches bracket the cut: a run of 500 characters survives and one of 512 does not,
    // so room for the terminator is kept without fixing the exact length.
    EXPECT_EQ(std::string::npos, cut.find(std::string(512, 'c')));
    EXPECT_NE(std::string::npos, cut.find(std::string(500, 'c')));
}

}  // namespace
