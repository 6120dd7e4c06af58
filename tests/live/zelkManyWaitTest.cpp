// The shared wait of the many-channel gets (the batch get, the get one channel at a time behind its
// switch, and the wait for gets issued earlier): a position whose tries ran out still takes the
// reply that lands while another channel's tries go on; a channel that drops during the wait
// answers the drop even when it is back before the wait ends; a get that never went out answers
// its refusal, never the cache's value as a success.
//
// The drop needs a channel whose get stays open across the main IOC's restart: a second softIoc
// with a one-record database, paused meanwhile, serves it. Refusals come from this binary's own
// ca_array_get_callback, which stands in front of channel access's and refuses the gets of one
// chosen channel. Both are Linux only; the tests that need them are skipped elsewhere. Tests that
// pause, kill or restart an IOC say so in their names and leave it running.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "testEnv.h"
#include "zelk.h"
#include "zelkLiveFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::record;
using pelmoTest::TestIoc;
using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

// --- refusals -----------------------------------------------------------------------------------

std::atomic<chid> refusedChannel{nullptr};
std::atomic<int> refusal{ECA_NORMAL};

}  // namespace

#ifndef _WIN32
// Every get of the library goes through here (its units are linked into this binary); the gets of
// the chosen channel are refused with the chosen status, the others go to channel access.
extern "C" int epicsShareAPI ca_array_get_callback(chtype type, unsigned long count, chid chanId,
                                                  caEventCallBackFunc* pFunc, void* pArg) {
    using Real = int (*)(chtype, unsigned long, chid, caEventCallBackFunc*, void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ca_array_get_callback"));
    if (chanId != nullptr && chanId == refusedChannel.load()) {
        return refusal.load();
    }
    return real(type, count, chanId, pFunc, pArg);
}
#endif

namespace {

/// The gets of `channel` are refused with `code` while it lives.
class Refuse {
public:
    Refuse(chid channel, int code) {
        refusal = code;
        refusedChannel = channel;
    }
    ~Refuse() { refusedChannel = nullptr; }
    Refuse(const Refuse&) = delete;
    Refuse& operator=(const Refuse&) = delete;
};

// --- the second IOC -----------------------------------------------------------------------------

const char* const kSlow = "pelmoWaitSide:slow";

#ifndef _WIN32
/// A softIoc of its own serving kSlow, controlled through the harness's iocctl in a state folder
/// of its own; its port joins the client's address list before the first channel is made.
class SideIoc {
public:
    SideIoc() {
        char tmpl[] = "/tmp/pelmo-side-ioc.XXXXXX";
        const char* d = mkdtemp(tmpl);
        state_ = d != nullptr ? d : "";
    }
    ~SideIoc() {
        if (started_) {
            ctl("stop", "");
        }
        if (!state_.empty()) {
            std::system(("rm -rf '" + state_ + "'").c_str());
        }
    }
    SideIoc(const SideIoc&) = delete;
    SideIoc& operator=(const SideIoc&) = delete;

    bool start() {
        if (started_) {
            return true;
        }
        const std::string db = state_ + "/side.db";
        std::ofstream(db) << "record(ao, \"" << kSlow << "\") { field(VAL, \"7.5\") field(PINI, \"YES\") }\n";
        started_ = !state_.empty() && ctl("start", "PELMO_IOC_DB='" + db + "' ");
        if (started_) {
            std::ifstream in(state_ + "/port");
            std::string port;
            in >> port;
            const std::string list = "127.0.0.1 127.0.0.1:" + port;
            pelmoTest::setEnv("EPICS_CA_ADDR_LIST", list.c_str());
        }
        return started_;
    }
    /// SIGSTOP reaches the threads one by one: paused once every thread shows the stopped state.
    void pause() {
        ctl("pause", "");
        std::ifstream in(state_ + "/ioc.pid");
        std::string pid;
        in >> pid;
        const std::string tasks = "/proc/" + pid + "/task";
        waitFor(
            [&] {
                DIR* d = opendir(tasks.c_str());
                if (d == nullptr) {
                    return true;
                }
                bool stopped = true;
                while (dirent* e = readdir(d)) {
                    if (e->d_name[0] == '.') {
                        continue;
                    }
                    std::ifstream statFile(tasks + "/" + e->d_name + "/stat");
                    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
                    const std::string::size_type close = stat.rfind(')');
                    if (close != std::string::npos && close + 2 < stat.size() &&
                        std::string("tTZ").find(stat[close + 2]) == std::string::npos) {
                        stopped = false;
                    }
                }
                closedir(d);
                return stopped;
            },
            5000ms);
    }
    void resume() { ctl("resume", ""); }

private:
    bool ctl(const char* verb, const std::string& env) {
        const std::string here = __FILE__;
        const std::string iocctl = here.substr(0, here.rfind("/live/")) + "/ioc/iocctl";
        const std::string cmd = env + "PELMO_IOC_OWNER=" + std::to_string(getpid()) + " '" + iocctl + "' " + verb +
                                " '" + state_ + "' >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }
    std::string state_;
    bool started_ = false;
};

SideIoc& sideIoc() {
    static SideIoc side;
    return side;
}
#endif

// --- the callers of the wait --------------------------------------------------------------------

/// The two ways into the shared wait.
enum class Caller { BATCH, BUNDLED };

const char* nameOf(Caller c) { return c == Caller::BATCH ? "batch" : "bundled"; }

/// What a many-channel get over two handles left: the call's status, each position's status
/// (the holder's, or the bundle entry of the wait for gets issued earlier) and the first holder.
struct Outcome {
    int call = 0;
    std::vector<int> statuses;
    PVDataHolder first;
};

class ZelkManyWait : public pelmoTest::ZelkLiveFixture {
protected:
    static void SetUpTestSuite() {
#ifndef _WIN32
        // before this process makes its channel-access context: the address list is read then
        sideAvailable = sideIoc().start();
#endif
    }

    void TearDown() override {
#ifndef _WIN32
        if (sideAvailable) {
            sideIoc().resume();
        }
#endif
        TestIoc::instance().start();  // a test that killed it must not leave it down
        ZelkLiveFixture::TearDown();
    }

    Outcome manyGet(Caller caller, unsigned int a, unsigned int b) {
        const unsigned int h[] = {a, b};
        Outcome o;
        captureStdout([&] {
            if (caller == Caller::BUNDLED) {
                std::vector<int> issued;
                zelk.get(h, 2, issued);
                std::vector<unsigned int> handles(h, h + 2);
                o.call = zelk.waitForBundledEvents(handles, o.statuses);
                return;
            }
            PVDataHolder pvd[2];
            o.call = zelk.get(h, 2, pvd);
            o.statuses = {pvd[0].status, pvd[1].status};
            o.first = pvd[0];
        });
        return o;
    }

    void warm(unsigned int a, unsigned int b) {
        const unsigned int h[] = {a, b};
        PVDataHolder pvd[2];
        ASSERT_EQ(ECA_NORMAL, quietGet(h, pvd));
    }

    int quietGet(const unsigned int* h, PVDataHolder* pvd) {
        int s = 0;
        captureStdout([&] { s = zelk.get(h, 2, pvd); });
        return s;
    }

    void setGetTimeouts(unsigned int h, double timeout, bool selfGoverning, double delta = 2.0) {
        ChannelTimeoutPolicy p;
        p.setTimeout(timeout);
        p.setSelfGoverningTimeout(selfGoverning);
        p.setDeltaTimeout(delta);
        zelk.policyHelper.setChannelTimeoutPolicyGet(h, p);
    }

    static int policyAnswer(unsigned int h) { return record(h).channelRequestPolicyGet.getCallbackStatus(); }

#ifndef _WIN32
    static bool sideAvailable;  // the second IOC is run on Linux only
#endif
};

#ifndef _WIN32
bool ZelkManyWait::sideAvailable = false;
#endif

const Caller kCallers[] = {Caller::BATCH, Caller::BUNDLED};

// --- a position whose tries ran out ---------------------------------------------------------------

// A (self-governing off, as an earlier timeout leaves it) runs out of tries at its timeout, while
// B (self-governing on) moves the shared deadline out by its first extra try. The IOC is resumed
// once A's timeout is written: both replies land within B's try, and A's is the success it is.
TEST_F(ZelkManyWait, PausedIocReplyLandingAfterAPositionRanOutOfTriesStillAnswersIt) {
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    double fresh = 40.5;
    for (const Caller caller : kCallers) {
        SCOPED_TRACE(nameOf(caller));
        setGetTimeouts(a, 0.4, false);
        setGetTimeouts(b, 0.4, true, 10.0);
        warm(a, b);
        fresh += 1;
        TestIoc::instance().tool("caput pelmoTest:double " + std::to_string(fresh));
        TestIoc::instance().pause();
        bool timedOut = false;
        std::thread resumer([&] {
            timedOut = waitFor([&] { return record(a).status == EZELK_TIMEOUT; }, 20000ms);
            TestIoc::instance().resume();
        });
        const Outcome o = manyGet(caller, a, b);
        resumer.join();
        ASSERT_TRUE(timedOut) << "the first position's timeout was never written";
        EXPECT_EQ(ECA_NORMAL, o.call);
        EXPECT_EQ(std::vector<int>({ECA_NORMAL, ECA_NORMAL}), o.statuses);
        EXPECT_EQ(ECA_NORMAL, policyAnswer(a));
        EXPECT_EQ(ECA_NORMAL, record(a).status);
        if (caller != Caller::BUNDLED) {
            EXPECT_DOUBLE_EQ(fresh, o.first.val[0].d);
        }
    }
    TestIoc::instance().tool("caput pelmoTest:double 3.25");
}

// --- a drop seen during the wait ------------------------------------------------------------------

// A's IOC is killed while A's get is awaited, started again, and A reconnects (its connection-time
// get completing) while the slow channel of the paused second IOC still holds the wait open: A
// answers the drop in its holder, the call and its policy, not the reconnection's success.
TEST_F(ZelkManyWait, IocKilledAndRestartedDuringAManyGetAnswersTheDropThoughTheChannelIsBackBeforeTheWaitEnds) {
#ifdef _WIN32
    GTEST_SKIP() << "the second IOC is controlled on Linux only";
#else
    ASSERT_TRUE(sideAvailable) << "the second IOC did not start";
    const unsigned int a = open("pelmoTest:double");
    const unsigned int slow = open(kSlow);
    for (const Caller caller : kCallers) {
        SCOPED_TRACE(nameOf(caller));
        TestIoc::instance().start();
        ASSERT_TRUE(waitFor([&] { return zelk.isChannelConnected(a); }, 20000ms));
        setGetTimeouts(a, 20, false);  // the drop, not a timeout, ends A's get
        setGetTimeouts(slow, 20, false);
        warm(a, slow);
        sideIoc().pause();
        TestIoc::instance().pause();
        bool dropped = false, back = false, stillOpen = false;
        std::thread restarter([&] {
            waitFor([&] { return record(a).channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING; },
                    20000ms);
            pelmoTest::killPausedIoc(100ms);  // the get has gone out by then (it is flushed at once)
            dropped = waitFor([&] { return !record(a).channelRegalia.connectFlag; }, 20000ms);
            TestIoc::instance().start();
            back = waitFor(
                [&] {
                    const Conduit c = record(a);
                    return c.channelRegalia.connectFlag &&
                           c.channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::COMPLETE &&
                           c.channelRequestStatusGet.getCallbackStatus() == ECA_NORMAL;
                },
                15000ms);
            stillOpen = record(slow).channelRequestStatusGet.getCallbackProgressKind() == ZELKNUM::PENDING;
            sideIoc().resume();
        });
        // the slow channel first: the passes look at every position, not only up to the first open one
        const Outcome o = manyGet(caller, slow, a);
        restarter.join();
        ASSERT_TRUE(dropped) << "the channel never dropped";
        ASSERT_TRUE(back) << "the channel did not come back";
        ASSERT_TRUE(stillOpen) << "the slow channel's get did not hold the wait open";
        EXPECT_EQ(std::vector<int>({ECA_NORMAL, IZELK_CS_DISCONN}), o.statuses);
        EXPECT_EQ(IZELK_CS_DISCONN, policyAnswer(a));
        if (caller != Caller::BUNDLED) {
            EXPECT_EQ(IZELK_CS_DISCONN, o.call);
            EXPECT_EQ(IZELK_CS_DISCONN, record(a).status);
        }
    }
#endif
}

// --- gets that never went out ---------------------------------------------------------------------

// Channel access refuses the first channel's get at issue: its holder keeps the cached value but
// says the refusal, and so do its record, its policy and the call; the other position is read.
TEST_F(ZelkManyWait, RefusedGetAnswersItsRefusalInHolderRecordPolicyAndCall) {
#ifdef _WIN32
    GTEST_SKIP() << "the refusing stand-in for channel access is built on Linux only";
#else
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    for (const Caller caller : {Caller::BATCH}) {
        for (const int code : {ECA_ALLOCMEM, ECA_DISCONN}) {
            SCOPED_TRACE(std::string(nameOf(caller)) + " refused with " + std::to_string(code));
            warm(a, b);
            Outcome o;
            {
                Refuse refuse(record(a).channelRegalia.channelID, code);
                o = manyGet(caller, a, b);
            }
            EXPECT_EQ(code, o.call);
            EXPECT_EQ(std::vector<int>({code, ECA_NORMAL}), o.statuses);
            EXPECT_DOUBLE_EQ(3.25, o.first.val[0].d);  // the cache's, from before
            EXPECT_EQ(code, record(a).status);
            EXPECT_EQ(code, policyAnswer(a));
        }
    }
#endif
}

// A wait for a get that was never issued (none pending, none refused) has no reply to answer
// with; a channel whose value monitor keeps its cache is the exception.
TEST_F(ZelkManyWait, BundledWaitForAGetNeverIssuedAnswersDisconnectedUnlessAMonitorKeepsTheCache) {
    const unsigned int plain = open("pelmoTest:double");
    const unsigned int monitored = open("pelmoTest:counter");
    MonitorPolicy mp;
    mp.setZelkDbrType(ZELKNUM::DBR_TIME);
    ASSERT_EQ(ECA_NORMAL, zelk.monitorStart(monitored, mp));
    for (const unsigned int h : {plain, monitored}) {
        ASSERT_EQ(ECA_NORMAL, zelk.resetCallbackGet(h));
    }
    std::vector<int> vRB;
    captureStdout([&] { zelk.waitForBundledEvents(std::vector<unsigned int>{plain, monitored}, vRB); });
    EXPECT_EQ(std::vector<int>({ECA_DISCONN, ECA_NORMAL}), vRB);
}

}  // namespace
