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
        char tmpl[] = "/tmp/pelmo-zelkbench.XXXXXX";
        const char* d = mkdtemp(tmpl);
        state_ = d != nullptr ? d : "/tmp/pelmo-zelkbench";
        const std::string db = state_ + "/bench.db";
        std::ofstream out(db);
        for (unsigned int i = 0; i < kChannels; ++i) {
            out << "record(ao, \"pelmoZelkBench:ao" << i << "\") { field(VAL, \"" << i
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

/// The facade's channels, and the same channels opened raw for the baseline.
struct Channels {
    Channels() {
        std::vector<std::string> names;
        for (unsigned int i = 0; i < kChannels; ++i) {
            names.push_back("pelmoZelkBench:ao" + std::to_string(i));
        }
        zelk.open(names, handles);
        for (int k = 0; k < 500 && !zelk.initCallbackComplete(handles.data(), kChannels); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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

BenchIoc* gIoc = nullptr;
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
