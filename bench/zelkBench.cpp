// The facade's multi-channel get against raw channel access, in the same run on the same IOC:
// ZELK::get over 1000 handles into 1000 value records (one issue pass, one flush, one wait, one
// cache pass) against 1000 ca_array_get_callback, one ca_flush_io and a wait for the 1000
// completions. Goal: the facade within 1.2 times the raw time.
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database of 1000 records) on a free
// loopback port and stops it at the end. Run: bench_zelkBench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <atomic>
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

/// The facade's channels, and the same channels opened raw for the baseline.
struct Channels {
    Channels() {
        const std::vector<std::string> names = benchSupport::channelNames("pelmoZelkBench:ao", kChannels);
        benchSupport::openAndWait(zelk, names, handles);
        for (const std::string& n : names) {
            chid id = nullptr;
            ca_create_channel(n.c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &id);
            raw.push_back(id);
        }
        ca_pend_io(10.0);
    }
    ~Channels() {
        for (chid id : raw) {
            ca_clear_channel(id);
        }
        zelk.terminate();
    }
    ZELK zelk;
    std::vector<unsigned int> handles;
    std::vector<chid> raw;
};

Channels* gChannels = nullptr;

std::atomic<unsigned int> gDone{0};
void countingHandler(struct event_handler_args) { ++gDone; }

void BM_MultiChannelGet_Facade(benchmark::State& state) {
    Channels& c = *gChannels;
    std::vector<PVDataHolder> pvd(kChannels);
    for (auto _ : state) {
        const int s = c.zelk.get(c.handles.data(), kChannels, pvd.data());
        if (s != ECA_NORMAL) {
            state.SkipWithError("facade get failed");
            break;
        }
        benchmark::DoNotOptimize(pvd[kChannels - 1].val[0].d);
    }
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_MultiChannelGet_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultiChannelGet_RawChannelAccess(benchmark::State& state) {
    Channels& c = *gChannels;
    for (auto _ : state) {
        gDone = 0;
        for (chid id : c.raw) {
            ca_array_get_callback(DBR_TIME_DOUBLE, 1, id, countingHandler, nullptr);
        }
        ca_flush_io();
        while (gDone.load() < kChannels) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_MultiChannelGet_RawChannelAccess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchSupport::runOnChannels(
        argc, argv, "pelmo-zelkbench", benchSupport::aoRecords("pelmoZelkBench:ao", kChannels), gChannels,
        [](const benchSupport::Reporter& r) {
            r.pairRow("ZELK::get of 1000 records (one loop) vs raw", "BM_MultiChannelGet_Facade",
                      "BM_MultiChannelGet_RawChannelAccess", 1.2);
        });
}
