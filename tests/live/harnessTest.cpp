// The harness itself, seen through a raw channel-access client: every native type is served,
// and a channel disconnects and reconnects when the IOC is killed and restarted.
#include "iocHarness.h"
#include "tsanWithoutLockOrder.h"

#include <gtest/gtest.h>

#include <alarm.h>
#include <cadef.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

// Each test runs in a channel-access context of its own. Preemptive callbacks let the library run
// handlers on its own threads, so the state they share with a test is atomic and tests can wait by
// polling.
class RawClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ECA_NORMAL, ca_context_create(ca_enable_preemptive_callback));
        // Holds the TCP circuit open: clearing the last channel of a circuit closes it, and a
        // channel created while it closes goes back to searching with a backed-off timer.
        keeper_ = connect("pelmoTest:counter");
    }
    // Destroying the context also releases the channels that are still open, including keeper_ and
    // those a test did not clear.
    void TearDown() override { ca_context_destroy(); }

    // With no connection handler given, ca_pend_io itself waits for the connection, here for up to
    // ten seconds. A timeout is recorded as a failure, but the identifier is still returned, so
    // callers may go on with an unconnected channel.
    chid connect(const char* name) {
        chid id = nullptr;
        EXPECT_EQ(ECA_NORMAL, ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &id));
        EXPECT_EQ(ECA_NORMAL, ca_pend_io(10.0)) << name;
        return id;
    }

    chid keeper_ = nullptr;
};

struct NativeCase {
    const char* name;
    short type;
    unsigned long count;
    double value;  // first element as a double; ignored for strings
    // A non-null text selects the string comparison; null selects the numeric one, which uses
    // value.
    const char* text;
};

TEST_F(RawClient, ServesEveryNativeType) {
    const NativeCase cases[] = {
        {"pelmoTest:string", DBF_STRING, 1, 0, "hello pelmo"},
        {"pelmoTest:short", DBF_SHORT, 1, -12, nullptr},
        {"pelmoTest:float", DBF_FLOAT, 1, 2.5, nullptr},
        {"pelmoTest:enum16", DBF_ENUM, 1, 2, nullptr},
        {"pelmoTest:char", DBF_CHAR, 1, 65, nullptr},
        {"pelmoTest:long", DBF_LONG, 1, 123456, nullptr},
        {"pelmoTest:double", DBF_DOUBLE, 1, 3.25, nullptr},
        {"pelmoTest:wfString", DBF_STRING, 10, 0, "alpha"},
        {"pelmoTest:wfShort", DBF_SHORT, 10, 1, nullptr},
        {"pelmoTest:wfFloat", DBF_FLOAT, 10, 0.5, nullptr},
        {"pelmoTest:wfEnum", DBF_ENUM, 10, 0, nullptr},
        {"pelmoTest:wfChar", DBF_CHAR, 10, 1, nullptr},
        {"pelmoTest:wfLong", DBF_LONG, 10, 100000, nullptr},
        {"pelmoTest:wfDouble", DBF_DOUBLE, 10, 1.25, nullptr},
        {"pelmoTest:wfLarge", DBF_DOUBLE, 100000, 0, nullptr},
        {"pelmoTest:wfText", DBF_CHAR, 256, 'H', nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chid id = connect(c.name);
        ASSERT_EQ(cs_conn, ca_state(id));
        EXPECT_EQ(c.type, ca_field_type(id));
        EXPECT_EQ(c.count, ca_element_count(id));
        if (c.text != nullptr) {
            dbr_string_t s = {};
            // ca_get asks for a single element, so for the ten-element wfString only the first
            // string, "alpha", is compared.
            ASSERT_EQ(ECA_NORMAL, ca_get(DBR_STRING, id, s));
            ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
            EXPECT_STREQ(c.text, s);
        } else {
            // The whole array as doubles: the large waveform must pass the raised array limit.
            std::vector<double> v(c.count);
            // Channel access converts to the requested type, so one branch serves all numeric
            // channels: the char 'H' arrives as 72.0. The largest case is 100000 doubles, or
            // 800000 bytes, far above the usual default limit of 16 KB.
            ASSERT_EQ(ECA_NORMAL, ca_array_get(DBR_DOUBLE, c.count, id, v.data()));
            // The buffer may be read only after this returns ECA_NORMAL, as the get above merely
            // queues the request.
            ASSERT_EQ(ECA_NORMAL, ca_pend_io(10.0));
            EXPECT_DOUBLE_EQ(c.value, v[0]);
        }
        ca_clear_channel(id);
    }
}

// A never-written array (no element stored yet) is answered with its first element left from
// the server's previous reply: every array of the database holds values from the start, so a
// read of one after another record gives zeros, not that record's value.
TEST_F(RawClient, UnwrittenArraysReadAsZerosAfterAnotherRecord) {
    chid major = connect("pelmoTest:major");  // 95
    for (const char* name : {"pelmoTest:wf256", "pelmoTest:wf1000", "pelmoTest:wfLarge", "pelmoTest:vecDouble2",
                             "pelmoTest:vecDouble"}) {
        SCOPED_TRACE(name);
        chid id = connect(name);
        double m = 0;
        // Reading 95 first in every round makes it the server's previous reply, so an array
        // without stored elements would show 95 in its first place.
        ASSERT_EQ(ECA_NORMAL, ca_get(DBR_DOUBLE, major, &m));
        ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
        ASSERT_EQ(95, m);
        const unsigned long n = ca_element_count(id);
        // Filled with -1, so an element that was never delivered cannot pass for a zero.
        std::vector<double> v(n, -1);
        ASSERT_EQ(ECA_NORMAL, ca_array_get(DBR_DOUBLE, n, id, v.data()));
        ASSERT_EQ(ECA_NORMAL, ca_pend_io(10.0));
        EXPECT_EQ(std::vector<double>(n, 0.0), v);
        ca_clear_channel(id);
    }
    chid text = connect("pelmoTest:vecString");
    dbr_string_t m = {};
    ASSERT_EQ(ECA_NORMAL, ca_get(DBR_STRING, major, m));
    ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    // The same check for strings: "x" marks elements that were not delivered, and the expected
    // empty string differs both from it and from the text of the previous reply.
    dbr_string_t v[4] = {"x", "x", "x", "x"};
    ASSERT_EQ(ECA_NORMAL, ca_array_get(DBR_STRING, 4, text, v));
    ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    for (const dbr_string_t& s : v) {
        EXPECT_STREQ("", s);
    }
}

TEST_F(RawClient, ServesMetadataAlarmsAndAccessRights) {
    chid d = connect("pelmoTest:double");
    struct dbr_ctrl_double ctrl;
    ASSERT_EQ(ECA_NORMAL, ca_get(DBR_CTRL_DOUBLE, d, &ctrl));
    ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    EXPECT_STREQ("mA", ctrl.units);
    EXPECT_EQ(3, ctrl.precision);
    EXPECT_DOUBLE_EQ(80, ctrl.upper_alarm_limit);
    EXPECT_DOUBLE_EQ(90, ctrl.upper_ctrl_limit);

    chid e = connect("pelmoTest:enum16");
    struct dbr_ctrl_enum en;
    ASSERT_EQ(ECA_NORMAL, ca_get(DBR_CTRL_ENUM, e, &en));
    ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    // no_str counts the states in use, so with 16 of them the last name is at index 15.
    EXPECT_EQ(16, en.no_str);
    EXPECT_STREQ("fifteen", en.strs[15]);

    chid m = connect("pelmoTest:major");
    struct dbr_sts_double sts;
    ASSERT_EQ(ECA_NORMAL, ca_get(DBR_STS_DOUBLE, m, &sts));
    ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    EXPECT_EQ(MAJOR_ALARM, sts.severity);

    chid ro = connect("pelmoTest:readonly");
    EXPECT_TRUE(ca_read_access(ro));
    EXPECT_FALSE(ca_write_access(ro));
}

std::atomic<int> putDone{0};
// The handler runs on a library thread and ignores its arguments, so it reports that the put has
// completed, not whether it succeeded.
void onPut(struct event_handler_args) { putDone = 1; }

TEST_F(RawClient, ReadbackFollowsAndSlowPutStaysPending) {
    chid sp = connect("pelmoTest:setpoint");
    chid rb = connect("pelmoTest:readback");
    dbr_double_t v = 4.5;
    ASSERT_EQ(ECA_NORMAL, ca_put(DBR_DOUBLE, sp, &v));
    // The put is only queued until it is flushed, and nothing before the polling loop would send
    // it.
    ca_flush_io();
    // The readback changes some time after the put, so it is read again until it gives 4.5. The
    // status is tested first, so a value from a get that timed out is not considered.
    EXPECT_TRUE(waitFor([&] {
        dbr_double_t r = 0;
        ca_get(DBR_DOUBLE, rb, &r);
        return ca_pend_io(1.0) == ECA_NORMAL && r == 4.5;
    }, 5s));

    chid slow = connect("pelmoTest:slow");
    // The flag has static lifetime and may still be set from an earlier run of this test.
    putDone = 0;
    v = 1;
    ASSERT_EQ(ECA_NORMAL, ca_put_callback(DBR_DOUBLE, slow, &v, onPut, nullptr));
    ca_flush_io();
    // Gives a put that completes too early 0.3 seconds to show itself; the wait below then allows
    // ten seconds for the real completion.
    ca_pend_event(0.3);
    EXPECT_EQ(0, putDone.load()) << "the put completed before its delayed output ran";
    EXPECT_TRUE(waitFor([] { return putDone.load() == 1; }, 10s));
}

std::atomic<int> ups{0}, downs{0};
// Runs on a library thread, hence the atomic counters. Any operation other than CA_OP_CONN_UP
// counts as a disconnection.
void onConnection(struct connection_handler_args a) {
    if (a.op == CA_OP_CONN_UP) {
        ++ups;
    } else {
        ++downs;
    }
}

TEST_F(RawClient, ChannelReconnectsAfterIocKillAndRestart) {
    chid id = nullptr;
    ups = downs = 0;
    // A channel created with a connection handler is not waited for by ca_pend_io, so the request
    // is flushed and the handler's counter is polled instead.
    ASSERT_EQ(ECA_NORMAL, ca_create_channel("pelmoTest:long", onConnection, nullptr, CA_PRIORITY_DEFAULT, &id));
    ca_flush_io();
    ASSERT_TRUE(waitFor([] { return ups.load() == 1; }, 10s));

    TestIoc::instance().kill();
    EXPECT_TRUE(waitFor([] { return downs.load() == 1; }, 10s));
    // cs_prev_conn, unlike cs_never_conn, says that the channel has been connected before and may
    // come back.
    EXPECT_EQ(cs_prev_conn, ca_state(id));

    TestIoc::instance().start();
    // The second connection arrives on the same identifier without a new ca_create_channel. The
    // longer limit covers both the start of the IOC and the client's renewed search.
    EXPECT_TRUE(waitFor([] { return ups.load() == 2; }, 30s));
    dbr_long_t v = 0;
    ASSERT_EQ(ECA_NORMAL, ca_get(DBR_LONG, id, &v));
    ASSERT_EQ(ECA_NORMAL, ca_pend_io(5.0));
    EXPECT_EQ(123456, v);
    ca_clear_channel(id);
}

TEST_F(RawClient, PausedIocTimesOutWithoutDisconnect) {
    chid id = connect("pelmoTest:long");
    TestIoc::instance().pause();
    dbr_long_t v = 0;
    ca_get(DBR_LONG, id, &v);
    // A paused process stops answering but does not close its TCP circuit, so the request times
    // out while the channel still counts as connected.
    EXPECT_EQ(ECA_TIMEOUT, ca_pend_io(0.5));
    EXPECT_EQ(cs_conn, ca_state(id));
    // Resumed before the next ASSERT, so a failure there cannot leave the IOC paused for later
    // tests.
    TestIoc::instance().resume();
    ASSERT_EQ(ECA_NORMAL, ca_get(DBR_LONG, id, &v));
    EXPECT_EQ(ECA_NORMAL, ca_pend_io(5.0));
}

TEST(IndependentClient, CagetReadsTheHarnessIoc) {
    // Uses the command-line client instead of the fixture's context. With -S caget prints the char
    // array as text, and -t leaves out everything but the value.
    EXPECT_NE(std::string::npos, TestIoc::instance().tool("caget -t pelmoTest:wfText -S").find("Hello from pelmo"));
}

}  // namespace
