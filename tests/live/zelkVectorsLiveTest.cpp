// The facade's vector reads and writes, 64-bit reads and cached control data against the test
// IOC. Tests that pause the IOC (SIGSTOP, so requests stay pending while the circuit lives) say so
// in their names and resume it before they end.
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "zelk.h"

using pelmoTest::captureStdout;
using pelmoTest::modifyRecord;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

/// The IOC resumed when the scope ends, also when an assertion leaves the test early.
struct PausedIoc {
    // Create the object before sending a request that has to stay unanswered; one sent earlier
    // could still complete.
    PausedIoc() { TestIoc::instance().pause(); }
    // Runs before TearDown, because the object is local to the test body. A stopped IOC would
    // leave TearDown and the following tests without answers.
    ~PausedIoc() { TestIoc::instance().resume(); }
};

/// The IOC resumed from another thread after `delay`, while the test thread waits in a read.
struct DelayedResume {
    // The delay counts from here, so the read that is to be interrupted must follow at once in the
    // same scope. The lambda copies delay because the thread outlives the parameter.
    explicit DelayedResume(std::chrono::milliseconds delay)
        : thread([delay] {
              std::this_thread::sleep_for(delay);
              TestIoc::instance().resume();
          }) {}
    // Blocks until the resume has happened, so leaving the scope can take the full delay.
    // Destroying a std::thread that is still joinable would end the program.
    ~DelayedResume() { thread.join(); }
    std::thread thread;
};

// Reads through the caget tool, a separate client, so a write is confirmed without the facade's
// cache. The option -t leaves only the value and -n prints enumerations as numbers; an array
// starts with its count, as in 2 1.5 2.5.
std::string caget(const char* name) {
    std::string out = TestIoc::instance().tool(std::string("caget -t -n ") + name);
    // Empty string cells at the end of an array print as blanks. Trimming them turns the output
    // for four cells, two of them empty, into 4 1 2.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

template <typename T>
T from(double d) {
    // The choice must be made at compile time, since neither branch compiles for the other's
    // types. Texts use the stream's default format, so 250 becomes the three characters 250.
    if constexpr (std::is_same<T, std::string>::value) {
        std::ostringstream os;
        os << d;
        return os.str();
    } else {
        return static_cast<T>(d);
    }
}

template <typename T>
std::vector<T> expected(const std::vector<double>& ds) {
    std::vector<T> out;
    for (double d : ds) {
        out.push_back(from<T>(d));
    }
    return out;
}

class ZelkVectorsLive : public ::testing::Test {
protected:
    void TearDown() override {
        // Ends the facade before the fixture is destroyed and keeps its messages out of the test
        // output.
        captureStdout([&] { z.terminate(); });
    }

    // Returns once the channel is connected and its first callbacks are done, so a test starts
    // without leftovers of the open. The checks are EXPECT because googletest's fatal macros need
    // a void function; after a failure the handle is returned all the same and the test goes on.
    unsigned int open(const char* name) {
        unsigned int h = 0;
        {
        int got = 0;
        captureStdout([&] { got = z.open(name, h); });
        EXPECT_EQ(ECA_NORMAL, got) << name;
    }
        // the completion check passes over a channel not connected yet
        EXPECT_TRUE(waitFor([&] { return z.isChannelConnected(h) && z.initCallbackComplete(&h, 1); }, 5000ms))
            << name;
        return h;
    }

    // DBR codes come in blocks of seven value types, so the division gives the class: 0 plain, 1
    // with alarm, 2 with time stamp. DBR_TIME_DOUBLE is 20, and 20 / 7 = 2.
    static int requestClass(unsigned int h) { return record(h).channelRequestMetaDataClient.dbrDataType / 7; }

    // The last argument counts retries after the first wait, and each retry waits delta longer:
    // 0.4, 2.0 and 2 give waits of 0.4, 2.4 and 4.4 s. With selfGoverning set, the timeout that
    // was finally long enough is stored in the record.
    static void setTimeoutPolicy(unsigned int h, bool selfGoverning, double timeout, double delta, unsigned short tries) {
        modifyRecord(h, [=](Conduit& c) {
            c.channelTimeoutPolicyGet.setSelfGoverningTimeout(selfGoverning);
            c.channelTimeoutPolicyGet.setTimeout(timeout);
            c.channelTimeoutPolicyGet.setDeltaTimeout(delta);
            c.channelTimeoutPolicyGet.setNtries(tries);
        });
    }
    // Makes a cached read of this channel wait for a pending request first. The timeout tests
    // depend on it, as there would be no wait to run out otherwise.
    static void waitForCache(unsigned int h) {
        modifyRecord(h, [](Conduit& c) { c.channelGetCacheWaitPolicy.setWaitKind(ZELKNUM::GET_CACHE_WAIT); });
    }

    /// Every form of one element type's family on one channel, fresh then cached: the values, the
    /// request class of the fresh reads, and which outputs each class may touch.
    template <typename T>
    void family(unsigned int h, const std::vector<T>& want) {
        for (const bool cached : {false, true}) {
            SCOPED_TRACE(cached ? "cached" : "fresh");
            if (cached) {
                // a time-class buffer to read from
                std::vector<T> V;
                // The last fresh form used the alarm class, which carries no time stamp. A
                // time-class read must refill the buffer before the cached forms can deliver one.
                dbr_short_t as = 0, asv = 0;
                epicsTimeStamp ts = {0, 0};
                ASSERT_EQ(IZELK_NORMAL, z.get(h, V, as, asv, ts));
            }
            // The null pointers choose the overload. Whoever passes ts must pass as and asv too,
            // since that branch dereferences all three.
            auto read = [&](std::vector<T>& V, dbr_short_t* as, dbr_short_t* asv, epicsTimeStamp* ts) {
                if (ts != nullptr) {
                    return cached ? z.getCache(h, V, *as, *asv, *ts) : z.get(h, V, *as, *asv, *ts);
                }
                if (as != nullptr) {
                    return cached ? z.getCache(h, V, *as, *asv) : z.get(h, V, *as, *asv);
                }
                return cached ? z.getCache(h, V) : z.get(h, V);
            };
            struct Form {
                const char* name;
                int outputs;                    // 2, 4 or 5
                ZELKNUM::DBR_TYPE member;       // set before a 5-output call
                int cls;                        // class of the fresh request
            };
            // The last two rows call the five-output form but ask for a smaller class through the
            // member, so the request carries less than the outputs could take.
            const Form forms[] = {
                {"value", 2, ZELKNUM::DBR_NONE, 0},
                {"alarm", 4, ZELKNUM::DBR_NONE, 1},
                {"time", 5, ZELKNUM::DBR_NONE, 2},
                {"full form, plain member", 5, ZELKNUM::DBR_PRIMITIVE, 0},
                {"full form, alarm member", 5, ZELKNUM::DBR_STS, 1},
            };
            for (const Form& f : forms) {
                SCOPED_TRACE(f.name);
                // Starts with three elements, so the read must set the size itself: down to 1 for
                // the scalar channel, up to 10 for the waveform.
                std::vector<T> V(3);
                dbr_short_t as = 77, asv = 77;
                epicsTimeStamp ts = {77, 77};
                z.vectorDbrType = f.member;
                ASSERT_EQ(IZELK_NORMAL, read(V, f.outputs >= 4 ? &as : nullptr, f.outputs >= 4 ? &asv : nullptr,
                                             f.outputs == 5 ? &ts : nullptr));
                EXPECT_EQ(want, V);
                // The member counts for one call only. If it stayed set, the next five-output read
                // would come back without its time stamp.
                EXPECT_EQ(ZELKNUM::DBR_NONE, z.vectorDbrType);
                if (!cached) {
                    EXPECT_EQ(f.cls, requestClass(h));
                }
                // The outputs follow the class asked for, not what the buffer holds: the cached
                // pass reads a time-class buffer, yet the plain member must leave 77 in as, asv
                // and ts.
                const int cls = f.outputs == 2 ? 0 : f.outputs == 4 ? 1 : f.cls;
                if (f.outputs >= 4) {
                    EXPECT_EQ(cls >= 1 ? 0 : 77, asv);  // NO_ALARM read, or untouched
                    EXPECT_EQ(cls >= 1 ? 0 : 77, as);
                }
                if (f.outputs == 5) {
                    if (cls == 2) {
                        EXPECT_NE(77u, ts.secPastEpoch);
                        EXPECT_NE(0u, ts.secPastEpoch);
                    } else {
                        EXPECT_EQ(77u, ts.secPastEpoch);
                    }
                }
            }
        }
    }

    template <typename T>
    void familyOnScalarAndWaveform() {
        SCOPED_TRACE(typeid(T).name());
        // Needs the char record to hold 65. The test that writes to every native type overwrites
        // it and puts 65 back at its end.
        family<T>(open("pelmoTest:char"), expected<T>({65}));
        // 250 must stay positive in the wider types, as the chars are unsigned, and the six zeros
        // at the end count as elements.
        family<T>(open("pelmoTest:wfChar"), expected<T>({1, 2, 3, 250, 0, 0, 0, 0, 0, 0}));
    }

    ZELK z;
};

TEST_F(ZelkVectorsLive, EveryElementTypeEveryFormFreshAndCachedOnScalarAndWaveform) {
    familyOnScalarAndWaveform<dbr_double_t>();
    familyOnScalarAndWaveform<dbr_float_t>();
    familyOnScalarAndWaveform<dbr_short_t>();
    familyOnScalarAndWaveform<dbr_enum_t>();
    familyOnScalarAndWaveform<dbr_char_t>();
    familyOnScalarAndWaveform<dbr_long_t>();
    familyOnScalarAndWaveform<long long>();
    familyOnScalarAndWaveform<std::string>();
}

TEST_F(ZelkVectorsLive, ClientCountAndOffsetSelectTheElementsAndStringsComeUnpadded) {
    const unsigned int h = open("pelmoTest:wf256");
    std::vector<double> ramp;
    // Each element equals its index, so a slice shows which elements were read: a count of 10 at
    // offset 5 gives 5 to 14.
    for (int i = 0; i < 256; ++i) {
        ramp.push_back(i);
    }
    ASSERT_EQ(IZELK_NORMAL, z.set(h, ramp));
    EXPECT_EQ(256u, z.handleHelper.getNelemClient(h));
    ASSERT_EQ(10u, z.handleHelper.setNelem(h, 10));
    ASSERT_EQ(5u, z.handleHelper.setOffset(h, 5));
    std::vector<double> V;
    ASSERT_EQ(IZELK_NORMAL, z.get(h, V));
    EXPECT_EQ(std::vector<double>(ramp.begin() + 5, ramp.begin() + 15), V);

    // After an unknown handle the full form still reads with the time class.
    {
        int got = 0;
        captureStdout([&] { got = z.get(4711u, V); });
        EXPECT_EQ(EZELK_INVALID_HANDLE, got);
    }
    const unsigned int s = open("pelmoTest:wfString");
    std::vector<std::string> S;
    dbr_short_t as, asv;
    epicsTimeStamp ts = {0, 0};
    ASSERT_EQ(IZELK_NORMAL, z.get(s, S, as, asv, ts));
    EXPECT_EQ(2, requestClass(s));
    EXPECT_NE(0u, ts.secPastEpoch);
    ASSERT_EQ(10u, S.size());
    EXPECT_EQ("alpha", S[0]);
    EXPECT_EQ("gamma", S[2]);
    EXPECT_EQ("", S[3]);
    ASSERT_EQ(IZELK_NORMAL, z.getCache(open("pelmoTest:string"), S));
    EXPECT_EQ(std::vector<std::string>{"hello pelmo"}, S);
}

TEST_F(ZelkVectorsLive, ManyChannelCacheReadWithThePausedIocStopsAtTheFailedWaitAndMarksTheRest) {
    const unsigned int d = open("pelmoTest:double");
    const unsigned int wf = open("pelmoTest:wfDouble");
    const unsigned int l = open("pelmoTest:long");
    unsigned int never = 0;
    // Opened directly, because the fixture's open() would wait five seconds and then fail for a
    // channel that does not connect. The facade still hands out a handle.
    captureStdout([&] { z.open("pelmoTest:noSuchChannel", never); });
    ASSERT_NE(0u, never);

    std::vector<double> V;
    std::vector<int> st;
    std::vector<dbr_short_t> as, asv;
    std::vector<epicsTimeStamp> ts;
    {
        int got = 0;
        // A channel that never connected does not end the loop: the two entries after it are read.
        // The call returns that entry's code, and its value and time stamp are zero.
        captureStdout([&] { got = z.getCache({d, never, d, wf}, V, st, as, asv, ts); });
        EXPECT_EQ(IZELK_CS_NEVER_CONN, got);
    }
    EXPECT_EQ((std::vector<int>{IZELK_NORMAL, IZELK_CS_NEVER_CONN, IZELK_NORMAL, IZELK_NORMAL}), st);
    EXPECT_DOUBLE_EQ(V[0], V[2]);
    // The result has one value per handle, so the waveform adds only its first element, 1.25.
    EXPECT_DOUBLE_EQ(1.25, V[3]);
    EXPECT_EQ(0.0, V[1]);
    EXPECT_NE(0u, ts[0].secPastEpoch);
    EXPECT_EQ(0u, ts[1].secPastEpoch);

    waitForCache(wf);
    // One wait of 0.2 s and no retry, so the wait is sure to run out while the IOC is stopped.
    setTimeoutPolicy(wf, false, 0.2, 1.0, 0);
    {
        PausedIoc paused;
        ASSERT_EQ(IZELK_NORMAL, z.get(wf));  // pending until the IOC answers
        ca_flush_io();
        {
        int got = 0;
        // The double channel is read without waiting, the wait for the waveform runs out after 0.2
        // s and ends the loop, and the long channel is not tried.
        captureStdout([&] { got = z.getCache({d, wf, l}, V, st, as, asv, ts); });
        EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, got);
    }
    }
    ASSERT_EQ(3u, V.size());
    // The failed channel and the one behind it are both marked EZELK_NODATA with alarms of -1; the
    // reason is in the return value alone. The vectors shrink from four entries to three, so
    // nothing stays from the first read.
    EXPECT_EQ((std::vector<int>{IZELK_NORMAL, EZELK_NODATA, EZELK_NODATA}), st);
    EXPECT_EQ((std::vector<dbr_short_t>{0, -1, -1}), asv);
    EXPECT_EQ((std::vector<dbr_short_t>{0, -1, -1}), as);
    EXPECT_EQ(0u, ts[2].secPastEpoch);
    EXPECT_EQ(0.0, V[2]);
}

TEST_F(ZelkVectorsLive, LongLongReadsTruncateSaturateAndWidenByNativeType) {
    const unsigned int d = open("pelmoTest:setpoint");
    const unsigned int f = open("pelmoTest:float");
    const unsigned int l = open("pelmoTest:long");
    struct Row {
        double written;
        long long want;
    };
    // The conversion cuts toward zero, so -2.7 gives -2 where rounding down would give -3. NaN and
    // the infinities need results of their own, because casting them to an integer is undefined in
    // C++.
    const Row rows[] = {
        {-2.7, -2},
        {NAN, 0},
        {INFINITY, std::numeric_limits<long long>::max()},
        {-INFINITY, std::numeric_limits<long long>::min()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.written);
        ASSERT_EQ(IZELK_NORMAL, z.set(d, r.written));
        std::vector<long long> V;
        // Not polled: the read right after the write must already see the new value, so the two
        // have to be handled in the order they were issued.
        ASSERT_EQ(IZELK_NORMAL, z.get(d, V));
        EXPECT_EQ(std::vector<long long>{r.want}, V);
    }
    ASSERT_EQ(IZELK_NORMAL, z.set(f, 3.9f));
    std::vector<long long> V;
    ASSERT_EQ(IZELK_NORMAL, z.get(f, V));
    EXPECT_EQ(std::vector<long long>{3}, V);
    ASSERT_EQ(IZELK_NORMAL, z.set(l, static_cast<dbr_long_t>(-5)));
    ASSERT_EQ(IZELK_NORMAL, z.get(l, V));
    EXPECT_EQ(std::vector<long long>{-5}, V);
    long long one = 0;
    ASSERT_EQ(IZELK_NORMAL, z.getCache(l, one));
    EXPECT_EQ(-5, one);

    // A hundred thousand elements, converted completely.
    const unsigned int big = open("pelmoTest:wfLarge");
    std::vector<double> ramp(100000);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // The conversion cuts the half off again, so element i must read i. Index 70000 lies
        // beyond 65535 and would expose a 16-bit count.
        ramp[i] = static_cast<double>(i) + 0.5;
    }
    ASSERT_EQ(IZELK_NORMAL, z.set(big, ramp));
    ASSERT_EQ(IZELK_NORMAL, z.get(big, V));
    ASSERT_EQ(100000u, V.size());
    EXPECT_EQ(99999, V.back());
    EXPECT_EQ(70000, V[70000]);

    // The scalar cached read of an array channel: one element, the cache count put back.
    const unsigned int before = record(big).channelRequestMetaData.nelemCache;
    ASSERT_EQ(IZELK_NORMAL, z.getCache(big, one));
    EXPECT_EQ(0, one);
    // The count is narrowed for the single element and must be put back, or the next cached vector
    // read would return one element instead of 100000. The 0 read above is 0.5 truncated.
    EXPECT_EQ(before, record(big).channelRequestMetaData.nelemCache);
    EXPECT_EQ(100000u, before);
}

TEST_F(ZelkVectorsLive, LongLongHandleArrayReadUsesTheWidestNativeTypeAndStringsWin) {
    const unsigned int sh = open("pelmoTest:short");
    const unsigned int lo = open("pelmoTest:long");
    const unsigned int db = open("pelmoTest:double");
    const unsigned int en = open("pelmoTest:enum16");
    const unsigned int st = open("pelmoTest:string");
    const unsigned int fl = open("pelmoTest:float");
    struct Row {
        std::vector<unsigned int> handles;
        long engine;  // the value type the read came through
        std::vector<int> statuses;
    };
    // Short and enum are equally wide, but one is signed and the other is not, so neither covers
    // the other's range and the read comes through long. A string in the list outranks even
    // double.
    const Row rows[] = {
        {{sh, lo, db}, DBR_DOUBLE, {1, 1, 1}},
        {{sh, en}, DBR_LONG, {1, 1}},
        {{sh, st, db}, DBR_STRING, {1, EZELK_NO_CONVERT, 1}},  // "hello pelmo" is no number
        {{fl, lo}, DBR_FLOAT, {1, 1}},  // equally wide: the first wins
        {{lo, fl}, DBR_LONG, {1, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.engine);
        for (unsigned int h : r.handles) {
            // No row expects DBR_CHAR, so the last check cannot pass on a type left by the row
            // before.
            modifyRecord(h, [](Conduit& c) { c.channelRequestMetaDataClient.dataType = DBR_CHAR; });
        }
        std::vector<long long> val(r.handles.size(), -1);
        std::vector<int> statuses(r.handles.size(), 0);
        int s = 0;
        captureStdout([&] {
            s = z.getCache(r.handles.data(), static_cast<unsigned int>(r.handles.size()), val.data(),
                           statuses.data());
        });
        // Normal also in the row with the string, where one entry does not convert; that failure
        // shows in statuses only.
        EXPECT_EQ(IZELK_NORMAL, s);
        EXPECT_EQ(r.statuses, statuses);
        EXPECT_EQ(r.engine, record(r.handles[0]).channelRequestMetaDataClient.dataType);
    }
}

TEST_F(ZelkVectorsLive, CachedControlDataWithThePausedIocWaitsOnlyWhenItShould) {
    const unsigned int h = open("pelmoTest:double");
    const unsigned int other = open("pelmoTest:long");
    waitForCache(h);
    PVCtrlHolder pvc;
    int s = 0;

    // A control monitor keeps the data current: no wait even with a control get pending.
    MonitorPolicy mp;
    mp.setZelkDbrType(ZELKNUM::DBR_CTRL);
    captureStdout([&] { s = z.monitorStart(h, mp); });
    ASSERT_EQ(ECA_NORMAL, s);
    ASSERT_TRUE(waitFor([&] { return z.handleHelper.getNmonitorCtrl(h) == 1; }, 5000ms));
    // A wait would last at least five seconds with the IOC stopped, so an answer in under four
    // shows that there was none.
    setTimeoutPolicy(h, true, 5.0, 1.0, 2);
    {
        PausedIoc paused;
        captureStdout([&] { z.getCtrl(h); });
        ca_flush_io();
        // Without a pending control get there would be nothing to wait for, and the time check
        // below would prove nothing.
        ASSERT_EQ(ZELKNUM::PENDING, record(h).channelRequestStatusGetCtrl.getCallbackProgressKind());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(IZELK_NORMAL, z.getCtrlCache(h, pvc));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_EQ(std::string("mA"), pvc.units);
    }
    // The monitor has to go before the next part, since with it no wait takes place and the
    // timeout could not be tested.
    captureStdout([&] { z.monitorStop(h); });
    // The get left unanswered during the pause must finish first, so that the next pause starts
    // with a request of its own.
    ASSERT_TRUE(waitFor([&] { return z.zelkGranules.isGetCtrlCallbackDone(h); }, 5000ms));

    // No retries: the first timeout fails the wait, the timeout is written back unchanged.
    setTimeoutPolicy(h, true, 0.2, 1.0, 0);
    {
        PausedIoc paused;
        captureStdout([&] { z.getCtrl(h); });
        ca_flush_io();
        const std::string out = captureStdout([&] { s = z.getCtrlCache(h, pvc); });
        EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, s) << out;
        EXPECT_NE(std::string::npos, out.find("No of waitForGetCtrlEvent tries=0\n")) << out;
        EXPECT_NE(std::string::npos, out.find("Method returning IZELK_WAITING_FOR_PREV_CALLBACK ")) << out;
        EXPECT_DOUBLE_EQ(0.2, record(h).channelTimeoutPolicyGet.getTimeout());
        // The failed wait takes the request out of the pending state. The control get is therefore
        // issued again below; without it the next cached read would have nothing to wait for.
        EXPECT_EQ(ZELKNUM::NOT_INITIATED, record(h).channelRequestStatusGetCtrl.getCallbackProgressKind());

        // The array form: the first result other than 1 is returned, the status is the last one.
        captureStdout([&] { z.getCtrl(h); });
        ca_flush_io();
        // In turn a channel without the wait policy, one whose wait runs out and an unknown
        // handle, so the first failure and the last result have different codes.
        const unsigned int handles[] = {other, h, 4711};
        PVCtrlHolder pvcs[3];
        captureStdout([&] { s = z.getCtrlCache(handles, 3, pvcs); });
        EXPECT_EQ(IZELK_WAITING_FOR_PREV_CALLBACK, s);
        EXPECT_EQ(EZELK_INVALID_HANDLE, z.status);
        EXPECT_EQ(IZELK_NORMAL, pvcs[0].status);
        EXPECT_EQ(EZELK_INVALID_HANDLE, pvcs[2].status);
    }

    // The float read by a name that is not open: no open, the value untouched.
    float val = 4.5f;
    captureStdout([&] { s = z.getCache("pelmoTest:wfFloat", val); });
    EXPECT_EQ(EZELK_INVALID_HANDLE, s);
    EXPECT_EQ(4.5f, val);
    // 0 means that no open channel has this name, so the cached read did not open one in passing.
    EXPECT_EQ(0u, z.handleHelper.getHandleFromPV("pelmoTest:wfFloat"));
}

TEST_F(ZelkVectorsLive, CachedControlDataResumedDuringTheSecondRetryKeepsTheLongerTimeoutCappedAt20) {
    const unsigned int h = open("pelmoTest:double");
    waitForCache(h);
    struct Row {
        double timeout, delta;
        // Has to fall between the end of the first retry and the end of the second. In the first
        // row these are 0.4 + 2.4 = 2.8 s and 2.8 + 4.4 = 7.2 s, in the second 11 s and 31.5 s.
        std::chrono::milliseconds resumeAfter;  // inside the second retry
        double kept;
    };
    const Row rows[] = {
        {0.4, 2.0, 4500ms, 4.4},   // waits of 0.4, 2.4 and 4.4 s
        {0.5, 10.0, 12500ms, 20},  // waits of 0.5, 10.5 and 20.5 s: stored as 20
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kept);
        setTimeoutPolicy(h, true, r.timeout, r.delta, 2);
        // PausedIoc is not used here, because another thread does the resuming while this one
        // waits inside the read.
        TestIoc::instance().pause();
        captureStdout([&] { z.getCtrl(h); });
        ca_flush_io();
        PVCtrlHolder pvc;
        std::string out;
        {
            // Started after the request has been sent. Its destructor joins the thread, so the IOC
            // runs again before the checks after the scope.
            DelayedResume resume(r.resumeAfter);
            {
        int got = 0;
        out = captureStdout([&] { got = z.getCtrlCache(h, pvc); });
        EXPECT_EQ(IZELK_NORMAL, got) << out;
    }
        }
        EXPECT_NE(std::string::npos, out.find("No of waitForGetCtrlEvent tries=2\n")) << out;
        // A success on a retry stores the timeout of that retry: 0.4 + 2 * 2.0 = 4.4, while 20.5
        // is cut to 20.
        EXPECT_DOUBLE_EQ(r.kept, record(h).channelTimeoutPolicyGet.getTimeout());
        EXPECT_EQ(std::string("mA"), pvc.units);
        EXPECT_EQ(IZELK_NORMAL, record(h).status);
    }
}

TEST_F(ZelkVectorsLive, VectorWritesOfEveryElementTypeReachEveryNativeType) {
    const char* const natives[] = {"pelmoTest:string", "pelmoTest:short", "pelmoTest:float", "pelmoTest:enum16",
                                   "pelmoTest:char",   "pelmoTest:long",  "pelmoTest:double"};
    for (const char* name : natives) {
        SCOPED_TRACE(name);
        const unsigned int h = open(name);
        const bool text = std::string(name) == "pelmoTest:string";
        const bool chars = std::string(name) == "pelmoTest:char";
        // Goes up by one after each of the eleven writes, so where the value is checked a lost
        // write shows as the old number. The run from 3 to 13 stays within the sixteen states of
        // the enum channel.
        int value = 3;
        auto shows = [&] {
            // std::stod throws when the text does not begin with a number; that counts as not
            // arrived yet, and the poll goes on.
            try {
                return std::stod(caget(name)) == value;  // a string record shows a double's decimals
            } catch (const std::exception&) {
                return false;
            }
        };
        // `asText`: the converter moves unsigned chars to and from strings as characters, not numbers
        auto check = [&](int s, bool asText = false) {
            EXPECT_EQ(IZELK_NORMAL, s);
            if (!asText) {
                EXPECT_TRUE(waitFor(shows, 5000ms)) << caget(name) << " for " << value;
            }
            ++value;
        };
        check(z.set(h, std::vector<dbr_double_t>{static_cast<double>(value)}));
        check(z.set(h, std::vector<dbr_float_t>{static_cast<float>(value)}));
        check(z.set(h, std::vector<dbr_short_t>{static_cast<short>(value)}));
        check(z.set(h, std::vector<dbr_enum_t>{static_cast<unsigned short>(value)}));
        check(z.set(h, std::vector<dbr_char_t>{static_cast<unsigned char>(value)}), text);
        check(z.set(h, std::vector<dbr_long_t>{value}));
        check(z.set(h, std::vector<long long>{value}));
        check(z.set(h, std::vector<std::string>{std::to_string(value)}), chars);
        std::vector<int> st;
        check(z.set(std::vector<unsigned int>{h}, std::vector<dbr_double_t>{static_cast<double>(value)}, st));
        check(z.set(std::vector<unsigned int>{h}, std::vector<long long>{value}, st));
        check(z.set(std::vector<unsigned int>{h}, std::vector<std::string>{std::to_string(value)}, st), chars);
        EXPECT_EQ(std::vector<int>{IZELK_NORMAL}, st);
    }
    // put back what the read tests expect
    TestIoc::instance().tool("caput pelmoTest:char 65");
}

TEST_F(ZelkVectorsLive, VectorWritesKeepOrRestoreTheClientCountAndRefusalsWriteNothing) {
    // Three values to a channel of two: two are written, the count stays.
    const unsigned int two = open("pelmoTest:vecDouble2");
    ASSERT_EQ(IZELK_NORMAL, z.set(two, std::vector<double>{1.5, 2.5, 3.5}));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:vecDouble2") == "2 1.5 2.5"; }, 5000ms))
        << caget("pelmoTest:vecDouble2");
    EXPECT_EQ(2u, z.handleHelper.getNelemClient(two));

    // The char write keeps its new count.
    const unsigned int text = open("pelmoTest:wfText");
    // With a count of 1 beforehand, the 10 seen afterwards must come from the write. The double
    // channel below behaves the other way: ten values are passed, and its count is 3 again
    // afterwards.
    ASSERT_EQ(1u, z.handleHelper.setNelem(text, 1));
    ASSERT_EQ(IZELK_NORMAL, z.set(text, std::vector<dbr_char_t>(10, 'x')));
    EXPECT_EQ(10u, z.handleHelper.getNelemClient(text));
    const unsigned int d = open("pelmoTest:vecDouble");
    ASSERT_EQ(3u, z.handleHelper.setNelem(d, 3));
    ASSERT_EQ(IZELK_NORMAL, z.set(d, std::vector<double>(10, 1.0)));
    EXPECT_EQ(3u, z.handleHelper.getNelemClient(d));

    // 64-bit values by native type: decimal texts, doubles, and nothing to a closed channel.
    const unsigned int s = open("pelmoTest:vecString");
    ASSERT_EQ(IZELK_NORMAL, z.set(s, std::vector<long long>{1, 2}));
    ASSERT_EQ(IZELK_NORMAL, z.set(d, std::vector<long long>{1, 2}));
    EXPECT_TRUE(waitFor([&] { return caget("pelmoTest:vecString") == "4 1 2"; }, 5000ms))
        << caget("pelmoTest:vecString");
    std::vector<double> back;
    ASSERT_EQ(IZELK_NORMAL, z.get(d, back));
    EXPECT_EQ((std::vector<double>{1, 2, 0}), back);  // two written: the waveform holds two

    // A text of 50 characters arrives as its first 39.
    const std::string fifty(50, 'q');
    ASSERT_EQ(IZELK_NORMAL, z.set(s, std::vector<std::string>{fifty, "b"}));
    std::vector<std::string> texts;
    ASSERT_EQ(IZELK_NORMAL, z.get(s, texts));
    // Guards the two index accesses below.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(fifty.substr(0, 39), texts[0]);
    EXPECT_EQ("b", texts[1]);

    const std::string stringBefore = caget("pelmoTest:vecString");
    const std::string doubleBefore = caget("pelmoTest:vecDouble2");
    std::vector<int> st;
    EXPECT_EQ(EZELK_NODATA, z.set(s, std::vector<std::string>{}));
    // One value for two handles: the lengths must agree, and both entries are marked although the
    // first had a value.
    EXPECT_EQ(EZELK_NODATA, z.set(std::vector<unsigned int>{two, s}, std::vector<double>{9.0}, st));
    EXPECT_EQ((std::vector<int>{EZELK_NODATA, EZELK_NODATA}), st);
    EXPECT_EQ(EZELK_NODATA, z.set(std::vector<unsigned int>{two, s}, std::vector<long long>{}, st));
    // The handle stays known after the close, so the write reports IZELK_CS_CLOSED and not an
    // invalid handle. Nothing after this point may expect a write to this channel to arrive.
    captureStdout([&] { z.closeChannelKeepHandle(s); });
    EXPECT_EQ(IZELK_CS_CLOSED, z.set(s, std::vector<long long>{7, 8}));
    std::this_thread::sleep_for(200ms);  // a refused write would have arrived by now
    EXPECT_EQ(stringBefore, caget("pelmoTest:vecString"));
    EXPECT_EQ(doubleBefore, caget("pelmoTest:vecDouble2"));
}

TEST_F(ZelkVectorsLive, ManyChannelGetWithThePausedIocSendsNoRequestForAMonitoredChannel) {
    const unsigned int mon = open("pelmoTest:counter");
    const unsigned int plain = open("pelmoTest:double");
    unsigned int id = 0;
    {
        int got = 0;
        captureStdout([&] { got = z.monitorStart(mon, id); });
        ASSERT_EQ(ECA_NORMAL, got);
    }
    // The monitor must be in place before the get, because it is what makes a request for this
    // channel unnecessary.
    ASSERT_TRUE(waitFor([&] { return z.handleHelper.getNmonitorData(mon) == 1; }, 5000ms));
    std::vector<int> st;
    {
        PausedIoc paused;
        EXPECT_EQ(IZELK_NORMAL, z.get(std::vector<unsigned int>{mon, plain}, st));
        ca_flush_io();
        EXPECT_EQ((std::vector<int>{IZELK_NORMAL, IZELK_NORMAL}), st);
        EXPECT_EQ(ZELKNUM::PENDING, record(plain).channelRequestStatusGet.getCallbackProgressKind());
        // The monitored channel reports success without a request of its own, so its status does
        // not mean that new data is on the way.
        EXPECT_NE(ZELKNUM::PENDING, record(mon).channelRequestStatusGet.getCallbackProgressKind());
    }
    EXPECT_TRUE(waitFor([&] { return z.zelkGranules.isGetCallbackDone(plain); }, 5000ms));
    // An empty handle list is no error, and st, which held two entries, is emptied.
    EXPECT_EQ(IZELK_NORMAL, z.get(std::vector<unsigned int>{}, st));
    EXPECT_TRUE(st.empty());
}

TEST_F(ZelkVectorsLive, MonitoredWaveformServedFromTheCacheReadsNoMoreThanTheClientCount) {
    const unsigned int h = open("pelmoTest:wfDouble");
    // Lets get() answer from the data the monitor delivered instead of asking the IOC.
    modifyRecord(h, [](Conduit& c) { c.channelGetActionWhenMonitorPolicy.setActionKind(ZELKNUM::GET_FROM_CACHE); });
    unsigned int id = 0;
    {
        int got = 0;
        captureStdout([&] { got = z.monitorStart(h, id); });
        ASSERT_EQ(ECA_NORMAL, got);
    }
    ASSERT_TRUE(waitFor([&] { return z.handleHelper.getNmonitorData(h) == 1; }, 5000ms));
    ASSERT_EQ(2u, z.handleHelper.setNelem(h, 2));
    // The count was narrowed after the monitor started, so the cache must still hold more than two
    // elements; otherwise the limit below would not be tested.
    ASSERT_GT(record(h).channelRequestMetaData.nelemCache, 2u);
    std::vector<double> V;
    std::vector<long long> L;
    std::vector<std::string> S;
    ASSERT_EQ(IZELK_NORMAL, z.get(h, V));
    EXPECT_EQ((std::vector<double>{1.25, 2.5}), V);
    ASSERT_EQ(IZELK_NORMAL, z.get(h, L));
    EXPECT_EQ((std::vector<long long>{1, 2}), L);
    ASSERT_EQ(IZELK_NORMAL, z.get(h, S));
    EXPECT_EQ(2u, S.size());
    ASSERT_EQ(IZELK_NORMAL, z.getCache(h, V));
    // getCache goes by the number of elements in the cache and not by the client count, so it
    // returns more than get() does on the same channel.
    EXPECT_EQ(record(h).channelRequestMetaData.nelemCache, V.size());
    long long one = 0;
    ASSERT_EQ(IZELK_NORMAL, z.getCache(h, one));
    EXPECT_EQ(1, one);
}

}  // namespace
