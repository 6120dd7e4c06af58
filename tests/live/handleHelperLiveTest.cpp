// HandleHelper and PolicyHelper against channels of the test IOC opened through the connection
// manager: the consistency check against the live channel, the free-handle search, queries that
// read the connection-time control data, and a record block of a connected channel.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "handleHelper.h"
#include "iocHarness.h"
#include "policyHelper.h"
#include "registryFixture.h"
#include "zelkTestSeams.h"

using pelmoTest::captureStdout;
using pelmoTest::record;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

// Line numbers and pointer values change between builds and runs, so both are replaced by fixed
// marks before a text is compared. Line numbers go first, for handleHelper alone, and pointers are
// then masked in that result. The expected texts therefore carry <LINE> and <PTR>.
std::string masked(const std::string& s) {
    return pelmoTest::maskPointers(pelmoTest::maskLineNumbers(s, {"handleHelper"}));
}

// Gives a lambda the shape of a modifier: cs.modify gets an object whose call operator takes the
// record by reference and returns nothing, whatever the lambda itself returns.
template <typename F>
struct Edit {
    F f;
    void operator()(Conduit& c) { f(c); }
};

// Changes one record in place, as a callback might. Lookup and change happen under a single
// RegistryLock, so no other holder of the lock can get in between. The handle must belong to an
// open channel, because the result of find goes to modify unchecked.
template <typename F>
void edit(unsigned int h, F f) {
    RegistryLock lock;
    cs.modify(cs.find(h), Edit<F>{f});
}

class HandleHelperLive : public ::testing::Test {
protected:
    // The registry cs outlives the fixture, so each test has to leave it empty. A leftover record
    // would disturb later tests, such as the free-handle search, which expects its first handle to
    // be 1.
    void TearDown() override {
        zc.terminate();
        EXPECT_TRUE(cs.empty());
    }

    // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value; after
    // a failure the test goes on, possibly with handle 0. The channel is connected on return, but
    // its connection-time data may still be under way, so tests that depend on that data call
    // settled next.
    unsigned int open(const char* name) {
        unsigned int h = 0;
        EXPECT_EQ(ECA_NORMAL, zc.open(name, h)) << name;
        EXPECT_TRUE(zc.isChannelConnected(h)) << name;
        return h;
    }
    /// The connection-time gets (value, control, class name) have all landed.
    bool settled(unsigned int h) {
        // The call takes an array of handles, so one handle is passed by address with a count of
        // 1. False after three seconds means the data never landed, which callers turn into a stop
        // with ASSERT_TRUE.
        return waitFor([&] { return zc.initCallbackComplete(&h, 1); }, 3000ms);
    }

    Connect zc;
    HandleHelper hh;
};

TEST_F(HandleHelperLive, ConsistencyCheckAgreesWithAConnectedChannel) {
    const unsigned int h = open("pelmoTest:double");
    ASSERT_TRUE(settled(h));
    // A record that already agrees must give the normal status and print nothing at all.
    std::string out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, hh.checkConsistency(h)); });
    EXPECT_EQ("", out);

    // The record claims a wrong count and type: both are taken from the channel.
    edit(h, [](Conduit& c) {
        // The channel really has one element of type DBF_DOUBLE, so 17 and DBF_SHORT are both
        // wrong while the connection fields stay right.
        c.channelRegalia.setNelem(17);
        c.channelRegalia.setDataType(DBF_SHORT);
    });
    // The whole output is compared here, not searched, so an extra correction line would fail the
    // test as surely as a missing one.
    out = masked(captureStdout([&] { EXPECT_EQ(EZELK_INCONSISTENT_CONTAINER_CORRECTED, hh.checkConsistency(h)); }));
    EXPECT_EQ("handleHelper/<LINE>/HandleHelper::checkConsistency(unsigned int _handle)\n"
              "Following Corrections Made:\n"
              "NELEM COUNT WRONG IN HASH TABLE\n"
              "NATIVE DATATYPE WRONG IN HASH TABLE\n"
              "\n",
              out);
    EXPECT_EQ(1u, record(h).channelRegalia.nelem);
    EXPECT_EQ(DBF_DOUBLE, record(h).channelRegalia.dataType);

    // The record calls the channel down: marked up again, count and type not compared there.
    edit(h, [](Conduit& c) {
        // Three fields describe the same connection state, so they are changed together. The count
        // of 5 is planted as a second error that this pass has to leave alone.
        c.channelRegalia.setConnectionState(CA_OP_CONN_DOWN);
        c.channelRegalia.setZelkConnectionState(IZELK_CS_DISCONN);
        c.channelRegalia.setConnectFlag(false);
        c.channelRegalia.setNelem(5);
    });
    out = captureStdout([&] { EXPECT_EQ(EZELK_INCONSISTENT_CONTAINER_CORRECTED, hh.checkConsistency(h)); });
    // The blank line right after the CONNECT line closes the list, which shows that the wrong
    // count of 5 was not reported in this pass.
    EXPECT_NE(std::string::npos, out.find("Following Corrections Made:\nCONNECT FALSE WHEN TRUE\n\n")) << out;
    const Conduit c = record(h);
    EXPECT_TRUE(c.channelRegalia.connectFlag);
    EXPECT_EQ(CA_OP_CONN_UP, c.channelRegalia.connectionState);
    EXPECT_EQ(IZELK_CS_CONN, c.channelRegalia.zelkConnectionState);
    EXPECT_EQ(5u, c.channelRegalia.nelem);
    // Now that the record is up again, the next check compares the count.
    out = captureStdout([&] { EXPECT_EQ(EZELK_INCONSISTENT_CONTAINER_CORRECTED, hh.checkConsistency(h)); });
    EXPECT_NE(std::string::npos, out.find("NELEM COUNT WRONG IN HASH TABLE\n")) << out;
    EXPECT_EQ(1u, record(h).channelRegalia.nelem);
}

// The check asks channel access without the registry lock: a connection event and a class-name
// reply that land before its write-back are newer than what it compared, and stay; only the
// field it corrected is written.
TEST_F(HandleHelperLive, ConsistencyCheckKeepsWhatCallbacksWroteWhileItAskedChannelAccess) {
    const unsigned int h = open("pelmoTest:double");
    ASSERT_TRUE(settled(h));
    // This is the one disagreement the check can find when it compares; without it there would be
    // no correction and no write-back to observe.
    edit(h, [](Conduit& c) { c.channelRegalia.setAccessRead(0); });
    // The installed hook plays the part of the callbacks: it runs inside the check and marks the
    // record down with class name "calc". It takes the registry lock itself through edit. The
    // previous hook is returned and kept so that it can be put back.
    const zelkTestSeams::CheckWindow before = zelkTestSeams::replaceConsistencyCheckWindow([](unsigned int handle) {
        edit(handle, [](Conduit& c) {
            c.channelRegalia.setConnectionState(CA_OP_CONN_DOWN);
            c.channelRegalia.setZelkConnectionState(IZELK_CS_DISCONN);
            c.channelRegalia.setConnectFlag(false);
            c.channelRegalia.setClassName("calc");
            c.publishProgress();
        });
    });
    const std::string out =
        captureStdout([&] { EXPECT_EQ(EZELK_INCONSISTENT_CONTAINER_CORRECTED, hh.checkConsistency(h)); });
    // The hook lives outside the fixture and TearDown does not reset it, so it is put back here,
    // before the results are judged.
    zelkTestSeams::replaceConsistencyCheckWindow(before);
    EXPECT_NE(std::string::npos, out.find("Following Corrections Made:\nREAD ACCESS WRONG IN HASH TABLE\n\n")) << out;
    const ChannelRegalia r = record(h).channelRegalia;
    // Only this field comes from the check, which turned 0 into 1. The fields below still hold
    // what the hook wrote, although the live channel was up all the time.
    EXPECT_EQ(1, r.accessRead);
    EXPECT_FALSE(r.connectFlag);
    EXPECT_EQ(CA_OP_CONN_DOWN, r.connectionState);
    EXPECT_EQ(IZELK_CS_DISCONN, r.zelkConnectionState);
    EXPECT_STREQ("calc", r.className);
}

TEST_F(HandleHelperLive, ConsistencyCheckRestoresAccessRights) {
    const unsigned int ro = open("pelmoTest:readonly");
    const unsigned int rw = open("pelmoTest:setpoint");
    // The open helper waits for the connection only, so the access rights are polled for
    // separately before the record is used as the reference.
    ASSERT_TRUE(waitFor([&] { return record(ro).channelRegalia.accessRead == 1; }, 2000ms));
    EXPECT_EQ(0, record(ro).channelRegalia.accessWrite);
    // The two records are wrong in opposite ways: the read-only one claims write access, the
    // writable one denies read access.
    edit(ro, [](Conduit& c) { c.channelRegalia.setAccessWrite(1); });
    edit(rw, [](Conduit& c) { c.channelRegalia.setAccessRead(0); });
    // Without a handle the check covers both open channels in one call, and each gets its own
    // correction block in the output.
    std::string out = captureStdout([&] { EXPECT_EQ(EZELK_INCONSISTENT_CONTAINER_CORRECTED, hh.checkConsistency()); });
    EXPECT_NE(std::string::npos, out.find("Following Corrections Made:\nWRITE ACCESS WRONG IN HASH TABLE\n\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Following Corrections Made:\nREAD ACCESS WRONG IN HASH TABLE\n\n")) << out;
    EXPECT_EQ(0, record(ro).channelRegalia.accessWrite);
    EXPECT_EQ(1, record(rw).channelRegalia.accessRead);
    // A second pass finds nothing left to correct, so the first one stored its corrections and did
    // not merely report them.
    out = captureStdout([&] { EXPECT_EQ(ECA_NORMAL, hh.checkConsistency()); });
    EXPECT_EQ("", out);
}

TEST_F(HandleHelperLive, ConsistencyCheckAfterIocKilledMarksTheRecordDown) {
    pelmoTest::TestIoc& ioc = pelmoTest::TestIoc::instance();
    const unsigned int h = open("pelmoTest:double");
    ASSERT_TRUE(settled(h));
    ioc.kill();
    // Waiting for the real disconnection first keeps its callback from overwriting the edit below.
    // The outcome is only stored, since an ASSERT here would leave the test with the IOC still
    // dead.
    const bool down = waitFor([&] { return !record(h).channelRegalia.connectFlag; }, 5000ms);
    // A record that missed the disconnection still claims the channel is up.
    edit(h, [](Conduit& c) {
        c.channelRegalia.setConnectionState(CA_OP_CONN_UP);
        c.channelRegalia.setZelkConnectionState(IZELK_CS_CONN);
        c.channelRegalia.setConnectFlag(true);
        c.channelRegalia.setNelem(1);
        c.channelRegalia.setDataType(DBF_DOUBLE);
    });
    int st = 0;
    const std::string out = captureStdout([&] { st = hh.checkConsistency(h); });
    // The IOC is started again before the first ASSERT, so a failure below cannot leave it dead
    // for the tests that follow.
    ioc.start();
    ASSERT_TRUE(down);
    EXPECT_EQ(EZELK_INCONSISTENT_CONTAINER_CORRECTED, st);
    // A disconnected channel reports no elements and no type.
    EXPECT_NE(std::string::npos, out.find("Following Corrections Made:\n"
                                          "CONNECT TRUE WHEN FALSE\n"
                                          "NELEM COUNT WRONG IN HASH TABLE\n"
                                          "NATIVE DATATYPE WRONG IN HASH TABLE\n"))
        << out;
    const Conduit c = record(h);
    EXPECT_FALSE(c.channelRegalia.connectFlag);
    EXPECT_EQ(CA_OP_CONN_DOWN, c.channelRegalia.connectionState);
    EXPECT_EQ(IZELK_CS_DISCONN, c.channelRegalia.zelkConnectionState);
    EXPECT_EQ(0u, c.channelRegalia.nelem);
    EXPECT_EQ(TYPENOTCONN, c.channelRegalia.dataType);
    // Waiting for the reconnection lets the next test begin with an IOC that is serving channels
    // again.
    EXPECT_TRUE(waitFor([&] { return zc.isChannelConnected(h); }, 10000ms));
}

TEST_F(HandleHelperLive, FreeHandleSearchOverOpenedChannels) {
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    const unsigned int c = open("pelmoTest:string");
    EXPECT_EQ(1u, a);
    // With handles 1, 2 and 3 in use there is no gap, so the search gives 4. Closing 2 makes it 2,
    // and closing 1 then makes it 1: the lowest unused handle wins.
    EXPECT_EQ(c + 1, hh.getNextFreeHandle());
    ASSERT_EQ(ECA_NORMAL, zc.close(b));
    EXPECT_EQ(b, hh.getNextFreeHandle());
    ASSERT_EQ(ECA_NORMAL, zc.close(a));
    EXPECT_EQ(a, hh.getNextFreeHandle());
    const unsigned int d = open("pelmoTest:enum16");  // the counter's next handle, not the gap
    EXPECT_EQ(c + 1, d);
    EXPECT_EQ(a, hh.getNextFreeHandle());
}

TEST_F(HandleHelperLive, QueriesReadTheConnectionTimeControlData) {
    const unsigned int e = open("pelmoTest:enum16");
    const unsigned int d = open("pelmoTest:double");
    const unsigned int l = open("pelmoTest:long");
    // The queries below read what the connection-time replies stored in the record, so every
    // channel must be settled before the first query.
    for (unsigned int h : {e, d, l}) {
        ASSERT_TRUE(settled(h));
    }
    EXPECT_TRUE(hh.isEnum(e));
    EXPECT_FALSE(hh.isEnum(d));
    const std::vector<std::string> states = hh.getEnumStrings(e);
    ASSERT_EQ(16u, states.size());
    EXPECT_EQ("zero", states.front());
    EXPECT_EQ("fifteen", states.back());
    // A state's position in the list is its value: "five" is at index 5, and 12 leads back to
    // "twelve".
    EXPECT_EQ(5, hh.getEnumFromString(e, "five"));
    EXPECT_EQ("twelve", hh.getStringFromEnum(e, 12));

    std::string units;
    short precision = 0;
    EXPECT_EQ(ECA_NORMAL, hh.getUnits(d, units));
    EXPECT_EQ(ECA_NORMAL, hh.getPrecision(d, precision));
    EXPECT_EQ("mA", units);
    EXPECT_EQ(3, precision);

    // Zero is DBF_STRING, so a call that left the variable untouched would fail the comparison.
    chtype native = 0;
    EXPECT_EQ(ECA_NORMAL, hh.getDataTypeNative(d, native));
    EXPECT_EQ(DBF_DOUBLE, native);
    ChannelRegalia info;
    EXPECT_EQ(ECA_NORMAL, hh.getChannelRegalia(d, info));
    EXPECT_EQ("ao", info.getClassNameAsString());

    // An "ao" with alarm limits supports alarms; a "longout" without limits and alarm does not.
    EXPECT_TRUE(hh.hasAlarmStatusSeverity(d));
    EXPECT_FALSE(hh.hasAlarmStatusSeverity(l));

    const std::string out = masked(captureStdout([&] { EXPECT_EQ(ECA_NORMAL, hh.printHandle(d)); }));
    EXPECT_NE(std::string::npos, out.find("PV Name:           pelmoTest:double\n"
                                          "Data Type:         DBF_DOUBLE\n"
                                          "Class Name:        ao\n"
                                          "cxt/chid:          <PTR>/<PTR>\n"
                                          "Timeouts put/get:  0.4/0.4 sec. \n"
                                          "isConnected?:      Yes\n"))
        << out;
}

TEST_F(HandleHelperLive, TimeoutsSetThroughPolicyHelperShowInTheRecordBlock) {
    const unsigned int h = open("pelmoTest:long");
    PolicyHelper ph;
    // Put and get receive different values so that a swap of the two would show in the printed
    // line.
    EXPECT_EQ(ECA_NORMAL, ph.setTimeout(h, 1.5, 2.5));
    const std::string out = captureStdout([&] { hh.printHandle(h); });
    EXPECT_NE(std::string::npos, out.find("Timeouts put/get:  1.5/2.5 sec. \n")) << out;
}

}  // namespace
