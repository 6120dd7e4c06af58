// Granules on registry records built in the test: verification, preparation, the completion
// queries and the waits that need no server (records without a channel).
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "granules.h"
#include "registryFixture.h"

namespace {

using pelmoTest::captureStdout;

// Checks Granules against registry records that the tests write by hand, so no server takes part.
// A test makes a record with connected() or addChannel(), moves it into the state it needs with
// edit(), calls operations on g by handle, and then compares the return code, the record read back
// through record() and sometimes the printed text. Verification stores what the client asked for,
// preparation turns that into the request description, and the waits and completion queries look
// at the callback state. The order of calls within a test matters, since a call works on the
// record as earlier steps left it.
class GranulesTest : public pelmoTest::RegistryRecordsTest {
protected:
    /// A connected channel of `native` elements of `type` with read and write access, its
    /// request descriptions as the connection handler leaves them.
    static unsigned int connected(const char* name, chtype type, unsigned int native) {
        // A record fresh from addChannel counts as never connected, and verification refuses it in
        // that state. The edit below therefore has to set the status, the connect flag and the
        // connection state together.
        const unsigned int h = addChannel(name);
        edit(h, [=](Conduit& c) {
            c.status = ECA_NORMAL;
            c.channelRegalia.setConnectFlag(true);
            c.channelRegalia.zelkConnectionState = IZELK_CS_CONN;
            // Both rights are granted so that a test can take one away and see just the matching
            // operation refused.
            c.channelRegalia.accessRead = 1;
            c.channelRegalia.accessWrite = 1;
            c.channelRegalia.setDataType(type);
            c.channelRegalia.setNelem(native);
            // Both descriptions start with the native type and the full native count. A
            // preparation that lowers the count, for example from 10 to 3, is then visible as a
            // change.
            for (ChannelRequestMetaData* m : {&c.channelRequestMetaData, &c.channelRequestMetaPrimitive}) {
                m->dataType = type;
                m->nelem = native;
            }
            c.channelRequestMetaData.zelkDbrType = ZELKNUM::DBR_TIME;
            c.channelRequestMetaData.dbrDataType = dbf_type_to_DBR_TIME(type);
            c.channelRequestMetaData.byteSize = 4242;  // what the buffer holds; preparation keeps it
            c.channelRequestMetaPrimitive.dbrDataType = type;
            c.channelRequestMetaCtrl.dataType = type;
            // Control requests have a smaller limit of their own. An array above it starts with a
            // count of 1, so any larger control count found later was written by the preparation.
            c.channelRequestMetaCtrl.nelem = native <= MAX_NELEM_FOR_CTRL_BUFFER ? native : 1;
            c.channelRequestMetaCtrl.zelkDbrType = ZELKNUM::DBR_CTRL;
            c.channelRequestMetaCtrl.dbrDataType = dbf_type_to_DBR_CTRL(type);
        });
        return h;
    }
    // Stores the counts a client would have asked for, without going through a verification. The
    // control request gets a count but no offset, which is why the expected control counts do not
    // move with the offset.
    static void setClient(unsigned int h, unsigned int n, unsigned int offset) {
        edit(h, [=](Conduit& c) {
            c.channelRequestMetaDataClient.nelem = n;
            c.channelRequestMetaDataClient.offset = offset;
            c.channelRequestMetaCtrlClient.nelem = n;
        });
    }
    // The pair (true, false) reads back as PENDING. These records have no channel, so no callback
    // arrives by itself and the get stays pending until a test completes it with (false, true).
    static void markGetPending(unsigned int h) {
        edit(h, [](Conduit& c) { c.channelRequestStatusGet.setCallbackKind(true, false); });
    }
    Granules g;
};

TEST_F(GranulesTest, ConvertMatrixChoosesTheLowestTypeAndReportsAnUnknownNative) {
    // The result is not simply the smaller type. FLOAT against LONG gives LONG and LONG against
    // FLOAT gives FLOAT, so between these two the client's type wins. For the client type 9, which
    // the matrix does not know, native CHAR still answers CHAR, while native DOUBLE hands the 9
    // back.
    struct {
        chtype native, client, expected;
    } cases[] = {{DBF_SHORT, DBF_DOUBLE, DBF_SHORT}, {DBF_DOUBLE, DBF_STRING, DBF_DOUBLE},
                 {DBF_CHAR, DBF_STRING, DBF_CHAR},   {DBF_STRING, DBF_LONG, DBF_LONG},
                 {DBF_FLOAT, DBF_LONG, DBF_LONG},    {DBF_ENUM, DBF_DOUBLE, DBF_ENUM},
                 {DBF_LONG, DBF_FLOAT, DBF_FLOAT},   {DBF_CHAR, 9, DBF_CHAR},
                 {DBF_DOUBLE, 9, 9}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.native) + "/" + std::to_string(k.client));
        EXPECT_EQ(k.expected, g.convertMatrix(k.native, k.client));
    }
    chtype got = 0;
    // With an unknown native type there is no row to choose from: the client's type comes back
    // unchanged and a message is printed.
    const std::string out = captureStdout([&] { got = g.convertMatrix(9, DBF_LONG); });
    EXPECT_EQ(DBF_LONG, got);
    EXPECT_NE(std::string::npos, out.find("ZELK INTERNAL ERROR. Datatype is not an option for this switch case: "));
}

// The preparation's rule, one copy for the single get and put, the many-channel batch and the
// group: what the pure rule says a record's description becomes is what the single preparation
// writes, and "prepared already" (it writes nothing) is exactly when the single one changes
// nothing.
TEST_F(GranulesTest, PreparationRuleGivesWhatTheSinglePreparationWrites) {
    // One row describes the record before the preparation and says whether a write is expected.
    // For a get the count is client count plus offset, at least 1 and at most the native count: 3
    // + 2 gives 5, and 9 + 4 = 13 is cut to 10. A put leaves the offset out, so 3 with offset 2
    // stays 3. Rows whose description already holds the result expect no write.
    struct Case {
        const char* name;
        bool put;
        chtype native;
        unsigned int nativeCount;
        unsigned int clientCount, clientOffset;
        ZELKNUM::DBR_TYPE clientClass;
        // Under LOWEST_DATATYPE a write is expected even where the type ends as it began: SHORT
        // against DOUBLE gives SHORT, which the description already holds.
        bool lowest;
        unsigned int requestCount;  // 0: as the connection left it
        bool writes;
    } cases[] = {
        {"get of a scalar, prepared already", false, DBF_DOUBLE, 1, 1, 0, ZELKNUM::DBR_TIME, false, 0, false},
        {"get of an array, the count the client reads", false, DBF_DOUBLE, 10, 3, 0, ZELKNUM::DBR_TIME, false, 0, true},
        {"get of an array, count and offset", false, DBF_DOUBLE, 10, 3, 2, ZELKNUM::DBR_TIME, false, 5, false},
        {"get of an array, within the native count", false, DBF_DOUBLE, 10, 9, 4, ZELKNUM::DBR_TIME, false, 0, false},
        {"get of an array, a count of 0 reads 1", false, DBF_DOUBLE, 10, 0, 0, ZELKNUM::DBR_TIME, false, 5, true},
        {"get under LOWEST_DATATYPE writes", false, DBF_SHORT, 1, 1, 0, ZELKNUM::DBR_TIME, true, 0, true},
        {"get, a client class no higher keeps it", false, DBF_DOUBLE, 1, 1, 0, ZELKNUM::DBR_STS, false, 0, false},
        {"put of a scalar, prepared already", true, DBF_DOUBLE, 1, 1, 0, ZELKNUM::DBR_PRIMITIVE, false, 0, false},
        {"put of an array, the client's count", true, DBF_DOUBLE, 10, 3, 2, ZELKNUM::DBR_PRIMITIVE, false, 0, true},
        {"put of an array, prepared already", true, DBF_DOUBLE, 10, 3, 2, ZELKNUM::DBR_PRIMITIVE, false, 3, false},
        {"put under LOWEST_DATATYPE writes", true, DBF_LONG, 1, 1, 0, ZELKNUM::DBR_PRIMITIVE, true, 0, true},
        {"put, the class grows", true, DBF_DOUBLE, 1, 1, 0, ZELKNUM::DBR_STS, false, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A row must not see a description that the row before it has prepared, or its "prepared
        // already" answer would mean nothing.
        resetRegistries();
        const unsigned int h = connected("pv", k.native, k.nativeCount);
        edit(h, [&](Conduit& c) {
            c.channelRequestMetaDataClient.nelem = k.clientCount;
            c.channelRequestMetaDataClient.offset = k.clientOffset;
            c.channelRequestMetaDataClient.zelkDbrType = k.clientClass;
            // The client type is DOUBLE in every row, so in the LOWEST_DATATYPE rows the native
            // SHORT or LONG is weighed against DOUBLE.
            c.channelRequestMetaDataClient.dataType = DBF_DOUBLE;
            if (k.requestCount != 0) {
                (k.put ? c.channelRequestMetaPrimitive : c.channelRequestMetaData).nelem = k.requestCount;
            }
            c.channelRequestDataTypePolicy.setRequestKind(k.lowest ? ZELKNUM::LOWEST_DATATYPE
                                                                   : ZELKNUM::NATIVE_DATATYPE);
        });
        // This is a copy, taken before the preparation changes the record. It feeds the pure rule
        // and later serves as the old state to compare with.
        const Conduit before = record(h);
        ChannelRequestMetaData rule = k.put ? before.channelRequestMetaPrimitive : before.channelRequestMetaData;
        // The rule works in place: its second argument goes in as the present description and
        // comes out as the prepared one. The returned Preparation only tells whether a write is
        // due and whether a type or class could not be handled.
        const Preparation p = k.put ? preparePutDescription(before, rule) : prepareGetDescription(before, rule);
        EXPECT_EQ(k.writes, p.writes);
        EXPECT_FALSE(p.classUnserved);
        EXPECT_FALSE(p.nativeUnknown);
        // The same record now goes through the single preparation, which writes to the registry.
        // The pure rule ran on copies, so both start from the same state.
        captureStdout([&] { EXPECT_EQ(IZELK_NORMAL, k.put ? g.channelPreparePut(h) : g.channelPrepareGet(h)); });
        const ChannelRequestMetaData& now =
            k.put ? record(h).channelRequestMetaPrimitive : record(h).channelRequestMetaData;
        const ChannelRequestMetaData& was = k.put ? before.channelRequestMetaPrimitive : before.channelRequestMetaData;
        // The cast gives both pointers the same type. Without it the braced list would mix
        // pointers to const and non-const, and the loop could not deduce its element type.
        for (const ChannelRequestMetaData* m : {static_cast<const ChannelRequestMetaData*>(&rule), &was}) {
            // Where a write is expected, the old description may differ from the new one, so only
            // the rule's result is compared. Where none is expected, both must match the record.
            if (m == &was && k.writes) {
                continue;
            }
            EXPECT_EQ(m->dataType, now.dataType);
            EXPECT_EQ(m->dbrDataType, now.dbrDataType);
            EXPECT_EQ(m->nelem, now.nelem);
            EXPECT_EQ(m->zelkDbrType, now.zelkDbrType);
        }
    }
}

TEST_F(GranulesTest, VerificationRefusesUnknownNeverConnectedAndClosedWithoutWriting) {
    // Handle 77 has no record in this test, so the lookup itself fails and the answer is an error
    // code and not a connection state.
    EXPECT_EQ(EZELK_INVALID_HANDLE, g.channelVerifyGet(77, DBR_TIME_DOUBLE));
    const unsigned int never = addChannel("never");
    const unsigned int closed = addChannel("closed");
    // Only the connection state is changed here. The status stays at never connected, which the
    // loop below relies on when it expects the same status from both records.
    edit(closed, [](Conduit& c) { c.channelRegalia.zelkConnectionState = IZELK_CS_CLOSED; });
    EXPECT_EQ(IZELK_CS_NEVER_CONN, g.channelVerifyGet(never, DBR_TIME_DOUBLE));
    EXPECT_EQ(IZELK_CS_CLOSED, g.channelVerifyPut(closed, DBR_DOUBLE));
    // A refusal for these states must leave no trace: no message kind, no new status and no client
    // type. The put refused on the closed record is included.
    for (unsigned int h : {never, closed}) {
        EXPECT_EQ(ZELKNUM::NO_MESSAGE, record(h).channelRequestStatusGet.getMessageKind());
        EXPECT_EQ(IZELK_CS_NEVER_CONN, record(h).status);
        EXPECT_EQ(TYPENOTCONN, record(h).channelRequestMetaDataClient.dbrDataType);
    }
}

TEST_F(GranulesTest, VerificationRecordsTheClientTypeAndTheMissingRights) {
    const unsigned int h = connected("d", DBF_DOUBLE, 1);
    // DBR_TIME_DOUBLE is stored in three parts: the plain type DOUBLE, the full request type and
    // the class DBR_TIME. Preparation later works from these client fields.
    EXPECT_EQ(IZELK_NORMAL, g.channelVerifyGet(h, DBR_TIME_DOUBLE));
    EXPECT_EQ(DBF_DOUBLE, record(h).channelRequestMetaDataClient.dataType);
    EXPECT_EQ(DBR_TIME_DOUBLE, record(h).channelRequestMetaDataClient.dbrDataType);
    EXPECT_EQ(ZELKNUM::DBR_TIME, record(h).channelRequestMetaDataClient.zelkDbrType);
    EXPECT_EQ(IZELK_NORMAL, record(h).channelRequestStatusGet.getPreRequestStatus());
    EXPECT_EQ(ZELKNUM::PRE_REQUEST, record(h).channelRequestStatusGet.getMessageKind());

    // A control request has its own client description, so it does not overwrite what the get
    // above stored.
    EXPECT_EQ(IZELK_NORMAL, g.channelVerifyGetCtrl(h, DBR_CTRL_DOUBLE));
    EXPECT_EQ(ZELKNUM::DBR_CTRL, record(h).channelRequestMetaCtrlClient.zelkDbrType);

    edit(h, [](Conduit& c) { c.channelRegalia.accessWrite = 0; });
    // Unlike the refusals for unknown, never connected and closed records, a missing right is
    // written to the record, both as its status and as the put's pre-request status.
    EXPECT_EQ(EZELK_NOWTACCESS, g.channelVerifyPut(h, DBR_DOUBLE));
    EXPECT_EQ(EZELK_NOWTACCESS, record(h).status);
    EXPECT_EQ(EZELK_NOWTACCESS, record(h).channelRequestStatusPut.getPreRequestStatus());
    EXPECT_EQ(IZELK_NORMAL, g.channelVerifyGet(h, DBR_DOUBLE));  // still readable

    edit(h, [](Conduit& c) { c.channelRegalia.accessRead = 0; });
    EXPECT_EQ(EZELK_NORDACCESS, g.channelVerifyGet(h, DBR_DOUBLE));
    EXPECT_EQ(EZELK_NORDACCESS, record(h).status);

    // A record that calls itself disconnected and has no channel: the check cannot correct it.
    edit(h, [](Conduit& c) { c.channelRegalia.setConnectFlag(false); });
    // The read right is still missing from the step above, yet the answer is the connection error.
    // The connection is therefore checked before the access rights.
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, g.channelVerifyGet(h, DBR_DOUBLE));
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, record(h).status);
    EXPECT_EQ(IZELK_CA_OP_CONN_DOWN, record(h).channelRequestStatusGet.getPreRequestStatus());
}

TEST_F(GranulesTest, PreparedCountsFollowTheClientWithinTheNativeCount) {
    // The native count is 1000. A client count of 10 with offset 5 makes the get fetch 15, since
    // the elements before the offset have to come too, while put and control use 10. A count of
    // 2000 is cut to 1000, and to 256 for control. A count of 0 becomes 1.
    struct {
        const char* what;
        unsigned int client, offset, get, put, ctrl;
    } cases[] = {{"count and offset", 10, 5, 15, 10, 10},
                 {"beyond native", 2000, 0, 1000, 1000, 256},
                 {"zero", 0, 0, 1, 1, 1},
                 {"control above 255", 300, 0, 300, 300, 256},
                 {"control below", 100, 0, 100, 100, 100}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        resetRegistries();
        const unsigned int h = connected("wf", DBF_DOUBLE, 1000);
        // The three preparations read the same client values but write to separate descriptions,
        // so they can run one after another on one record.
        setClient(h, k.client, k.offset);
        ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGet(h));
        ASSERT_EQ(IZELK_NORMAL, g.channelPreparePut(h));
        ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGetCtrl(h));
        EXPECT_EQ(k.get, record(h).channelRequestMetaData.nelem);
        EXPECT_EQ(k.put, record(h).channelRequestMetaPrimitive.nelem);
        EXPECT_EQ(k.ctrl, record(h).channelRequestMetaCtrl.nelem);
        EXPECT_EQ(4242u, record(h).channelRequestMetaData.byteSize);
    }
    const unsigned int scalar = connected("scalar", DBF_DOUBLE, 1);
    // A client asking for 10 elements of a scalar gets 1, because the native count is the upper
    // limit here as well.
    setClient(scalar, 10, 0);
    ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGet(scalar));
    EXPECT_EQ(1u, record(scalar).channelRequestMetaData.nelem);
    EXPECT_EQ(EZELK_INVALID_HANDLE, g.channelPrepareGet(9999));
}

TEST_F(GranulesTest, PreparedTypeKeepsItsClassAndTakesTheLowestTypeWhenAsked) {
    const unsigned int h = connected("d", DBF_DOUBLE, 1);
    // Verification has to come first, because it stores the client's type and class, which the
    // preparation then reads.
    ASSERT_EQ(IZELK_NORMAL, g.channelVerifyGet(h, DBR_STS_DOUBLE));
    ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGet(h));
    EXPECT_EQ(ZELKNUM::DBR_TIME, record(h).channelRequestMetaData.zelkDbrType);  // never lowered
    EXPECT_EQ(DBR_TIME_DOUBLE, record(h).channelRequestMetaData.dbrDataType);

    const unsigned int s = connected("s", DBF_SHORT, 1);
    // The stored class is lowered to DBR_PRIMITIVE, so the preparation has something to raise. The
    // client's DBR_TIME class and the lowest type, SHORT, together give DBR_TIME_SHORT.
    edit(s, [](Conduit& c) {
        c.channelRequestDataTypePolicy.setRequestKind(ZELKNUM::LOWEST_DATATYPE);
        c.channelRequestMetaData.zelkDbrType = ZELKNUM::DBR_PRIMITIVE;
    });
    ASSERT_EQ(IZELK_NORMAL, g.channelVerifyGet(s, DBR_TIME_DOUBLE));
    ASSERT_EQ(IZELK_NORMAL, g.channelPrepareGet(s));
    EXPECT_EQ(DBR_TIME_SHORT, record(s).channelRequestMetaData.dbrDataType);
    ASSERT_EQ(IZELK_NORMAL, g.channelVerifyPut(s, DBR_DOUBLE));
    ASSERT_EQ(IZELK_NORMAL, g.channelPreparePut(s));
    // The put keeps its own description, whose class stays primitive, so the get's DBR_TIME class
    // does not carry over and the result is plain DBR_SHORT.
    EXPECT_EQ(DBR_SHORT, record(s).channelRequestMetaPrimitive.dbrDataType);
}

TEST_F(GranulesTest, CompletionQueriesCountAnUnknownHandleAsDone) {
    bool done = false;
    // A caller that polls until the request is done would never leave its loop if an unknown
    // handle answered false.
    const std::string out = captureStdout([&] { done = g.isGetCallbackDone(55); });
    EXPECT_TRUE(done);
    EXPECT_NE(std::string::npos, out.find(" Handle 55 does not exist! "));
    EXPECT_NE(std::string::npos, out.find(" Function for Handle 55 will return true to keep things going! "));
    const unsigned int h = connected("d", DBF_DOUBLE, 1);
    // No put was started on this record, and that counts as done: only a pending callback makes
    // the query answer false.
    EXPECT_TRUE(g.isPutCallbackDone(h));
    markGetPending(h);
    EXPECT_FALSE(g.isGetCallbackDone(h));
}

TEST_F(GranulesTest, WaitsWithZeroOrNaNTimeoutReturnAtOnce) {
    const unsigned int h = connected("d", DBF_DOUBLE, 1);
    markGetPending(h);
    // All three kinds of request must be pending, otherwise a wait could return because there is
    // nothing to wait for and the timeout would not be tested.
    edit(h, [](Conduit& c) {
        c.channelRequestStatusGetCtrl.setCallbackKind(true, false);
        c.channelRequestStatusPut.setCallbackKind(true, false);
    });
    const auto start = std::chrono::steady_clock::now();
    captureStdout([&] {
        // NaN needs its own case because every ordered comparison with it is false, so a loop that
        // runs until the elapsed time exceeds the timeout would not end.
        for (double t : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
            EXPECT_EQ(EZELK_TIMEOUT, g.waitForGetEvent(h, t));
            EXPECT_EQ(EZELK_TIMEOUT, g.waitForGetCtrlEvent(h, t));
            EXPECT_EQ(EZELK_TIMEOUT, g.waitForPutEvent(h, t));
        }
    });
    // The limit is generous so that a slow machine does not fail the test. It is there to catch a
    // wait that really waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(EZELK_INVALID_HANDLE, g.waitForGetEvent(12345, 0.1));
    EXPECT_EQ(EZELK_INVALID_HANDLE, g.waitForPutEvent(12345, 0.1));
}

TEST_F(GranulesTest, ManyGetWaitGivesDisconnectedChannelsTheirStateAndReportsDuplicates) {
    std::map<unsigned int, int> bundle;
    // A null list is accepted with a count of 0: the answer is normal and nothing is entered in
    // the map.
    EXPECT_EQ(IZELK_NORMAL, g.waitForManyGetEvents(nullptr, 0, bundle));
    EXPECT_TRUE(bundle.empty());

    const unsigned int done = connected("done", DBF_DOUBLE, 1);
    edit(done, [](Conduit& c) {  // its get completed
        c.channelRequestStatusGet.setCallbackStatus(ECA_NORMAL);
        c.channelRequestStatusGet.setCallbackKind(false, true);
    });
    const unsigned int down = connected("down", DBF_DOUBLE, 1);
    // The get is still pending when the connection goes down. The wait has to answer with the
    // disconnected state and not wait for a callback.
    markGetPending(down);
    edit(down, [](Conduit& c) { c.channelRegalia.setConnectFlag(false); });
    // Four entries lead to two results. The unknown 999 gets no entry, and the second mention of
    // the completed handle is reported in the printed text and changes nothing. The overall result
    // stays normal although one channel is down.
    const unsigned int handles[] = {done, 999, down, done};
    int result = 0;
    const std::string out = captureStdout([&] { result = g.waitForManyGetEvents(handles, 4, bundle); });
    EXPECT_EQ(IZELK_NORMAL, result);
    // The size is checked before the map is indexed, since operator[] would add a missing handle
    // with the value 0.
    ASSERT_EQ(2u, bundle.size());
    EXPECT_EQ(IZELK_NORMAL, bundle[done]);
    EXPECT_EQ(IZELK_CS_DISCONN, bundle[down]);
    EXPECT_NE(std::string::npos, out.find("bundleResponse insert failed due to duplicate handle "));
    EXPECT_NE(std::string::npos, out.find("H=" + std::to_string(done) + " CB=1"));
}

TEST_F(GranulesTest, ManyGetWaitTimesOutAPendingChannelAndSwitchesItsSelfGoverningOff) {
    const unsigned int h = connected("slow", DBF_DOUBLE, 1);
    // Short times and a single extra try keep the test fast. Self-governing is not touched here,
    // so that the wait itself has to switch it off.
    edit(h, [](Conduit& c) {
        c.channelRequestStatusGet.setCallbackKind(true, false);
        c.channelTimeoutPolicyGet.setTimeout(0.05);
        c.channelTimeoutPolicyGet.setDeltaTimeout(0.05);
        c.channelTimeoutPolicyGet.setNtries(1);
    });
    std::map<unsigned int, int> bundle;
    int result = 0;
    const std::string out = captureStdout([&] { result = g.waitForManyGetEvents(&h, 1, bundle); });
    // The timeout is reported in three places: the overall result, the channel's entry in the map
    // and the status of its record.
    EXPECT_EQ(EZELK_TIMEOUT, result);
    EXPECT_EQ(EZELK_TIMEOUT, bundle[h]);
    EXPECT_EQ(EZELK_TIMEOUT, record(h).status);
    EXPECT_FALSE(record(h).channelTimeoutPolicyGet.getSelfGoverningTimeout());
    EXPECT_NE(std::string::npos, out.find("No of additional wait tries=1"));
    EXPECT_NE(std::string::npos, out.find("TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR CHANNEL:"));
    EXPECT_NE(std::string::npos, out.find("Handle= " + std::to_string(h) + " pv=slow"));
}

TEST_F(GranulesTest, ManyGetWaitAnswersCompletionsInAnyOrderAndTimesOutOnlyTheSilentChannel) {
    const unsigned int first = connected("first", DBF_DOUBLE, 1);
    const unsigned int failed = connected("failed", DBF_DOUBLE, 1);
    const unsigned int late = connected("late", DBF_DOUBLE, 1);
    const unsigned int silent = connected("silent", DBF_DOUBLE, 1);
    for (const unsigned int h : {first, failed, late, silent}) {
        markGetPending(h);
        edit(h, [](Conduit& c) {
            // One second is far longer than the 60 ms the slowest completion needs. With
            // self-governing off, the silent channel gets no additional tries.
            c.channelTimeoutPolicyGet.setTimeout(1.0);
            c.channelTimeoutPolicyGet.setSelfGoverningTimeout(false);
        });
    }
    auto completeGet = [](unsigned int h, int st) {
        edit(h, [st](Conduit& c) {
            c.channelRequestStatusGet.setCallbackStatus(st);
            c.channelRequestStatusGet.setCallbackKind(false, true);
        });
    };
    // This get has failed before the wait begins, so the wait must also accept answers that are
    // already there.
    completeGet(failed, ECA_GETFAIL);
    // While the wait runs, a later record completes before an earlier one.
    std::thread completer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        completeGet(late, ECA_NORMAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        completeGet(first, ECA_NORMAL);
    });
    // The list order differs from the order of completion: failed is done beforehand, late after
    // about 30 ms and first after about 60 ms. A wait stuck on the first entry must still collect
    // the others.
    const unsigned int handles[] = {first, failed, late, silent};
    std::map<unsigned int, int> bundle;
    int result = 0;
    captureStdout([&] { result = g.waitForManyGetEvents(handles, 4, bundle); });
    // The thread uses local variables by reference, and destroying a thread that was not joined
    // ends the program. The join therefore comes before any check.
    completer.join();
    EXPECT_EQ(EZELK_TIMEOUT, result);
    EXPECT_EQ(IZELK_NORMAL, bundle[first]);
    // A failed get passes its own callback status on, so the caller can tell it from a timeout.
    EXPECT_EQ(ECA_GETFAIL, bundle[failed]);
    EXPECT_EQ(IZELK_NORMAL, bundle[late]);
    EXPECT_EQ(EZELK_TIMEOUT, bundle[silent]);
    // One silent channel makes the overall result a timeout, but only its own record is marked
    // with it.
    EXPECT_EQ(EZELK_TIMEOUT, record(silent).status);
    EXPECT_NE(EZELK_TIMEOUT, record(first).status);
}

TEST_F(GranulesTest, NoWaitRequestsIssueNothingWhileOneIsPending) {
    const unsigned int h = connected("d", DBF_DOUBLE, 1);
    markGetPending(h);
    // A pending get makes this call return normally without a new request. The control get below
    // answers the same situation with a waiting code and a printed message.
    EXPECT_EQ(IZELK_NORMAL, g.channelExecuteGetNoWait(h));
    EXPECT_EQ(ZELKNUM::PENDING, record(h).channelRequestStatusGet.getCallbackProgressKind());
    edit(h, [](Conduit& c) { c.channelRequestStatusGetCtrl.setCallbackKind(true, false); });
    int result = 0;
    const std::string out = captureStdout([&] { result = g.channelExecuteGetCtrlNoWait(h); });
    EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, result);
    EXPECT_NE(std::string::npos, out.find("Granules::channelExecuteGetCtrlNoWait"));
    EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, record(h).status);  // the closing step
    EXPECT_EQ(EZELK_INVALID_HANDLE, g.channelExecuteGetNoWait(31337));
    EXPECT_EQ(EZELK_INVALID_HANDLE, g.channelExecutePut(31337));
}

TEST_F(GranulesTest, CallbackPutOnADisconnectedChannelIsRefusedAndNotLeftPending) {
    const unsigned int h = connected("d", DBF_DOUBLE, 1);
    edit(h, [](Conduit& c) {
        c.channelRegalia.setConnectFlag(false);
        c.channelRequestStatusPut.setCallbackKind(true, false);
    });
    // If the refused put stayed pending, isPutCallbackDone would keep answering false and a later
    // wait would run into its timeout. The refusal therefore puts the callback state back to not
    // initiated.
    EXPECT_EQ(IZELK_CS_DISCONN, g.channelExecutePut(h));
    EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusPut.getCallbackProgressKind());
    EXPECT_EQ(IZELK_NORMAL, record(h).status);  // the record's status is not changed
}

}  // namespace
