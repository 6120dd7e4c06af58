// The facade's vector forms against its array forms over 1000 channels, in the same run on the
// same IOC: the cached read of one element per channel into vectors (values, statuses, alarms,
// stamps) against the cached read into 1000 value records, and the write of one value per channel
// from vectors against the write from plain arrays. Goal: the vector write within 1.2 times the
// array write (the vectors add one copy of the values and statuses). The cached vector read goes
// through the engine's per-handle array read, so it is shown beside the value-record read, which
// copies each record under one hold of the lock, as a measure of that path rather than a goal.
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database of 1000 records) on a free
// loopback port and stops it at the end. Run: bench_zelkVectorsBench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "zelk.h"
#include "benchIoc.h"
#include "benchMain.h"

namespace {

const unsigned int kChannels = 1000;

/// The facade's channels.
struct Channels {
    Channels() {
        const std::vector<std::string> names = benchSupport::channelNames("pelmoVectorsBench:ao", kChannels);
        benchSupport::openAndWait(zelk, names, handles);
    }
    ~Channels() {
        zelk.terminate();
    }
    ZELK zelk;
    std::vector<unsigned int> handles;
};

Channels* gChannels = nullptr;

void BM_CachedManyChannelRead_Vectors(benchmark::State& state) {
    Channels& c = *gChannels;
    std::vector<double> V;
    std::vector<int> st;
    std::vector<dbr_short_t> as, asv;
    std::vector<epicsTimeStamp> ts;
    for (auto _ : state) {
        if (c.zelk.getCache(c.handles, V, st, as, asv, ts) != ECA_NORMAL) {
            state.SkipWithError("vector cache read failed");
            break;
        }
        benchmark::DoNotOptimize(V.back());
    }
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_CachedManyChannelRead_Vectors)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CachedManyChannelRead_ValueRecords(benchmark::State& state) {
    Channels& c = *gChannels;
    std::vector<PVDataHolder> pvd(kChannels);
    for (auto _ : state) {
        if (c.zelk.getCache(c.handles.data(), kChannels, pvd.data()) != ECA_NORMAL) {
            state.SkipWithError("record cache read failed");
            break;
        }
        benchmark::DoNotOptimize(pvd[kChannels - 1].val[0].d);
    }
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_CachedManyChannelRead_ValueRecords)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ManyChannelWrite_Vectors(benchmark::State& state) {
    Channels& c = *gChannels;
    std::vector<double> values(kChannels, 1.0);
    std::vector<int> st;
    for (auto _ : state) {
        if (c.zelk.set(c.handles, values, st) != ECA_NORMAL) {
            state.SkipWithError("vector write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_ManyChannelWrite_Vectors)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManyChannelWrite_Arrays(benchmark::State& state) {
    Channels& c = *gChannels;
    std::vector<double> values(kChannels, 1.0);
    std::vector<int> st(kChannels);
    for (auto _ : state) {
        if (c.zelk.set(c.handles.data(), kChannels, values.data(), st.data()) != ECA_NORMAL) {
            state.SkipWithError("array write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_ManyChannelWrite_Arrays)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Both pairs are the library against itself: "raw" is its value-record read and array write.
    return benchSupport::runOnChannels(
        argc, argv, "pelmo-vectorsbench", benchSupport::aoRecords("pelmoVectorsBench:ao", kChannels), gChannels,
        [](const benchSupport::Reporter& r) {
            r.pairRow("getCache of 1000 into vectors vs records",
                      "BM_CachedManyChannelRead_Vectors", "BM_CachedManyChannelRead_ValueRecords", 0);
            r.pairRow("set of 1000 from vectors vs from arrays", "BM_ManyChannelWrite_Vectors",
                      "BM_ManyChannelWrite_Arrays", 1.2);
        });
}
