// The shared wait of the many-channel gets (the batch get, the get one channel at a time behind its
// switch, and the wait for gets issued earlier): a get that never went out answers its refusal,
// never the cache's value as a success.
//
// Refusals come from this binary's own ca_array_get_callback, which stands in front of channel
// access's and refuses the gets of one chosen channel. It is Linux only; the tests that need it
// are skipped elsewhere.
#include <atomic>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include "captureStdout.h"
#include "iocHarness.h"
#include "registryFixture.h"
#include "zelk.h"
#include "zelkLiveFixture.h"

using pelmoTest::captureStdout;
using pelmoTest::record;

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

// --- the callers of the wait --------------------------------------------------------------------

/// The three ways into the shared wait.
enum class Caller { BATCH, SINGLY, BUNDLED };

const char* nameOf(Caller c) { return c == Caller::BATCH ? "batch" : c == Caller::SINGLY ? "singly" : "bundled"; }

/// What a many-channel get over two handles left: the call's status, each position's status
/// (the holder's, or the bundle entry of the wait for gets issued earlier) and the first holder.
struct Outcome {
    int call = 0;
    std::vector<int> statuses;
    PVDataHolder first;
};

class ZelkManyWait : public pelmoTest::ZelkLiveFixture {
protected:
    void TearDown() override {
        ZELK::manyGetsInBatch = true;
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
            ZELK::manyGetsInBatch = caller == Caller::BATCH;
            PVDataHolder pvd[2];
            o.call = zelk.get(h, 2, pvd);
            o.statuses = {pvd[0].status, pvd[1].status};
            o.first = pvd[0];
        });
        ZELK::manyGetsInBatch = true;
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

    static int policyAnswer(unsigned int h) { return record(h).channelRequestPolicyGet.getCallbackStatus(); }
};

// --- gets that never went out ---------------------------------------------------------------------

// Channel access refuses the first channel's get at issue: its holder keeps the cached value but
// says the refusal, and so do its record, its policy and the call; the other position is read.
TEST_F(ZelkManyWait, RefusedGetAnswersItsRefusalInHolderRecordPolicyAndCall) {
#ifdef _WIN32
    GTEST_SKIP() << "the refusing stand-in for channel access is built on Linux only";
#else
    const unsigned int a = open("pelmoTest:double");
    const unsigned int b = open("pelmoTest:long");
    for (const Caller caller : {Caller::BATCH, Caller::SINGLY}) {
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
