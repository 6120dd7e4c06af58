// The typed engine against raw channel access, in the same run on the same IOC: a blocking get of
// one scalar (against ca_array_get_callback with a wait for its callback, and against ca_get with
// ca_pend_io), a cached read of 1000 channels (against a loop over 1000 copies under a lock), a
// blocking put with callback (against ca_array_put_callback with a wait), and a set of 1000
// channels sent with one flush (against 1000 raw puts and one flush; both wait for the
// completions so no iteration finds puts of the previous one outstanding).
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database of 1000 records) on a free
// loopback port and stops it at the end. Run: bench_instantBench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "connect.h"
#include "granules.h"
#include "instant.h"
#include "policyHelper.h"
#include "benchIoc.h"
#include "benchMain.h"

namespace {

using benchSupport::BenchIoc;

const int kChannels = 1000;

/// The library's channels, opened once: 1000 handles, ao0 first.
struct Channels {
    Channels() {
        benchSupport::openAndWait(zc, benchSupport::channelNames("pelmoBench:ao", kChannels), handles);
        for (unsigned int h : handles) {
            chid id = nullptr;
            ca_create_channel(zc.handleHelper.getPVFromHandle(h), nullptr, nullptr, CA_PRIORITY_DEFAULT, &id);
            raw.push_back(id);
        }
        ca_pend_io(10.0);
    }
    ~Channels() {
        for (chid id : raw) {
            ca_clear_channel(id);
        }
        zc.terminate();
    }
    Connect zc;
    std::vector<unsigned int> handles;
    std::vector<chid> raw;  // the same channels, for the baselines
};

Channels* gChannels = nullptr;

Channels& channels() { return *gChannels; }

std::atomic<int> gDone{0};
void countingHandler(struct event_handler_args) { ++gDone; }

/// Waits for n completions of the counting handler, flushing as the library's get wait does.
void waitForCompletions(int n) {
    while (gDone.load() < n) {
        std::this_thread::yield();
    }
}

// --- one scalar, blocking ----------------------------------------------------------------------------

void BM_TypedGet_Library(benchmark::State& state) {
    Channels& c = channels();
    Instant<double> engine;
    double v = 0;
    dbr_short_t as, sev;
    epicsTimeStamp ts;
    for (auto _ : state) {
        if (engine.get(c.handles[7], DBR_DOUBLE, &v, as, sev, ts) != IZELK_NORMAL) {
            state.SkipWithError("get failed");
        }
    }
}

void BM_TypedGet_RawCallback(benchmark::State& state) {
    Channels& c = channels();
    for (auto _ : state) {
        gDone = 0;
        ca_array_get_callback(DBR_DOUBLE, 1, c.raw[7], countingHandler, nullptr);
        ca_flush_io();
        waitForCompletions(1);
    }
}

void BM_TypedGet_RawPendIo(benchmark::State& state) {
    Channels& c = channels();
    double v = 0;
    for (auto _ : state) {
        ca_array_get(DBR_DOUBLE, 1, c.raw[7], &v);
        if (ca_pend_io(5.0) != ECA_NORMAL) {
            state.SkipWithError("ca_pend_io failed");
        }
    }
}

// --- 1000 cached values --------------------------------------------------------------------------------

void BM_CachedRead1000_Library(benchmark::State& state) {
    Channels& c = channels();
    Instant<double> engine;
    std::vector<double> val(kChannels);
    std::vector<int> st(kChannels);
    std::vector<dbr_short_t> as(kChannels), sev(kChannels);
    std::vector<epicsTimeStamp> ts(kChannels);
    for (auto _ : state) {
        if (engine.getCache(c.handles.data(), kChannels, DBR_TIME_DOUBLE, val.data(), st.data(), as.data(), sev.data(),
                            ts.data()) != IZELK_NORMAL) {
            state.SkipWithError("cached read failed");
        }
        benchmark::DoNotOptimize(val.data());
    }
}

struct RawCopy {
    dbr_time_double value;
};

void BM_CachedRead1000_Raw(benchmark::State& state) {
    std::vector<RawCopy> copies(kChannels);
    std::mutex m;
    std::vector<double> val(kChannels);
    std::vector<dbr_short_t> as(kChannels), sev(kChannels);
    std::vector<epicsTimeStamp> ts(kChannels);
    for (auto _ : state) {
        for (int i = 0; i < kChannels; ++i) {
            std::lock_guard<std::mutex> lock(m);
            val[i] = copies[i].value.value;
            as[i] = copies[i].value.status;
            sev[i] = copies[i].value.severity;
            ts[i] = copies[i].value.stamp;
        }
        benchmark::DoNotOptimize(val.data());
    }
}

// --- one scalar put, blocking with callback ------------------------------------------------------------

void BM_BlockingPut_Library(benchmark::State& state) {
    Channels& c = channels();
    const unsigned int h = c.handles[11];
    PolicyHelper ph;
    ChannelRequestPolicy p;
    p.setPolicy(ZELKNUM::FLUSH_AUTOMATIC, ZELKNUM::BLOCKING, ZELKNUM::WITH_CALLBACK_DEFAULT);
    ph.setChannelRequestPolicyPut(h, p);
    Instant<double> engine;
    double v = 0;
    for (auto _ : state) {
        v += 1;
        if (engine.set(h, DBR_DOUBLE, &v) != IZELK_NORMAL) {
            state.SkipWithError("set failed");
        }
    }
}

void BM_BlockingPut_RawCallback(benchmark::State& state) {
    Channels& c = channels();
    double v = 0;
    for (auto _ : state) {
        v += 1;
        gDone = 0;
        ca_array_put_callback(DBR_DOUBLE, 1, c.raw[11], &v, countingHandler, nullptr);
        ca_flush_io();
        waitForCompletions(1);
    }
}

// --- 1000 puts, one flush ----------------------------------------------------------------------------

void BM_Set1000_Library(benchmark::State& state) {
    Channels& c = channels();
    Instant<double> engine;
    Granules wait;
    std::vector<double> val(kChannels, 0.0);
    std::vector<int> st(kChannels);
    for (auto _ : state) {
        for (double& x : val) {
            x += 1;
        }
        if (engine.set(c.handles.data(), kChannels, DBR_DOUBLE, val.data(), st.data()) != IZELK_NORMAL) {
            state.SkipWithError("set failed");
        }
        for (unsigned int h : c.handles) {
            wait.waitForPutEvent(h, 5.0);
        }
    }
}

void BM_Set1000_Raw(benchmark::State& state) {
    Channels& c = channels();
    std::vector<double> val(kChannels, 0.0);
    for (auto _ : state) {
        gDone = 0;
        for (int i = 0; i < kChannels; ++i) {
            val[i] += 1;
            ca_array_put_callback(DBR_DOUBLE, 1, c.raw[i], &val[i], countingHandler, nullptr);
        }
        ca_flush_io();
        waitForCompletions(kChannels);
    }
}

BENCHMARK(BM_TypedGet_Library)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TypedGet_RawCallback)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_TypedGet_RawPendIo)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_CachedRead1000_Library)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CachedRead1000_Raw)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BlockingPut_Library)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BlockingPut_RawCallback)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Set1000_Library)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Set1000_Raw)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchSupport::runOnChannels(
        argc, argv, "pelmo-bench", benchSupport::aoRecords("pelmoBench:ao", kChannels), gChannels,
        [](const benchSupport::Reporter& r) {
            r.pairRow("Instant get vs get with callback + wait", "BM_TypedGet_Library",
                      "BM_TypedGet_RawCallback", 0);
            r.pairRow("Instant get vs ca_get + pend", "BM_TypedGet_Library",
                      "BM_TypedGet_RawPendIo", 0);
            r.pairRow("Instant getCache of 1000 vs locked copies", "BM_CachedRead1000_Library",
                      "BM_CachedRead1000_Raw", 0);
            r.pairRow("Instant set, blocking, vs put with callback", "BM_BlockingPut_Library",
                      "BM_BlockingPut_RawCallback", 0);
            r.pairRow("Instant set of 1000 + waits vs raw puts", "BM_Set1000_Library",
                      "BM_Set1000_Raw", 0);
        });
}
