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

namespace {

const unsigned int kChannels = 1000;

std::string repoDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

/// The benchmark's own IOC: 1000 ao records.
class BenchIoc {
public:
    BenchIoc() {
        char tmpl[] = "/tmp/pelmo-vectorsbench.XXXXXX";
        const char* d = mkdtemp(tmpl);
        state_ = d != nullptr ? d : "/tmp/pelmo-vectorsbench";
        const std::string db = state_ + "/bench.db";
        std::ofstream out(db);
        for (unsigned int i = 0; i < kChannels; ++i) {
            out << "record(ao, \"pelmoVectorsBench:ao" << i << "\") { field(VAL, \"" << i
                << "\") field(PINI, \"YES\") }\n";
        }
        out.close();
        ctl("start", "PELMO_IOC_DB=" + db + " ");
        std::ifstream env(state_ + "/env");
        std::string line;
        while (std::getline(env, line)) {
            const std::string::size_type eq = line.find('=');
            if (eq != std::string::npos) {
                setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
            }
        }
    }
    ~BenchIoc() {
        ctl("stop", "");
        std::system(("rm -rf '" + state_ + "'").c_str());
    }

private:
    void ctl(const char* verb, const std::string& env) {
        const std::string cmd = env + "PELMO_IOC_OWNER=" + std::to_string(getpid()) + " '" + repoDir() +
                                "/tests/ioc/iocctl' " + verb + " '" + state_ + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::cerr << "iocctl " << verb << " failed" << std::endl;
        }
    }
    std::string state_;
};

/// The facade's channels.
struct Channels {
    Channels() {
        std::vector<std::string> names;
        for (unsigned int i = 0; i < kChannels; ++i) {
            names.push_back("pelmoVectorsBench:ao" + std::to_string(i));
        }
        zelk.open(names, handles);
        for (int k = 0; k < 500 && !zelk.initCallbackComplete(handles.data(), kChannels); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Channels() {
        zelk.terminate();
    }
    ZELK zelk;
    std::vector<unsigned int> handles;
};

BenchIoc* gIoc = nullptr;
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
    benchmark::Initialize(&argc, argv);
    BenchIoc ioc;
    gIoc = &ioc;
    ca_context_create(ca_enable_preemptive_callback);
    {
        Channels channels;
        gChannels = &channels;
        benchmark::RunSpecifiedBenchmarks();
        gChannels = nullptr;
    }
    ca_context_destroy();
    return 0;
}
