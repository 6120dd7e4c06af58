// Opening and monitoring through the connection manager against a raw channel-access baseline,
// in the same run on the same IOC: a list of 1000 channels, a single open by name, and the cost
// per monitor event of storing into the channel record against a bare counting callback.
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database of 1000 records) on a free
// loopback port and stops it at the end. Run: bench_connectBench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "connect.h"

namespace {

const int kChannels = 1000;

std::string repoDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

/// The benchmark's own IOC: 1000 ao records and 1000 counters processing every 0.1 s.
class BenchIoc {
public:
    BenchIoc() {
        char tmpl[] = "/tmp/pelmo-bench.XXXXXX";
        const char* d = mkdtemp(tmpl);
        state_ = d != nullptr ? d : "/tmp/pelmo-bench";
        const std::string db = state_ + "/bench.db";
        std::ofstream out(db);
        for (int i = 0; i < kChannels; ++i) {
            out << "record(ao, \"pelmoBench:ao" << i << "\") { field(VAL, \"" << i << "\") field(PINI, \"YES\") }\n";
            out << "record(calc, \"pelmoBench:count" << i << "\") { field(SCAN, \".1 second\") "
                << "field(INPA, \"pelmoBench:count" << i << " NPP\") field(CALC, \"A+1\") }\n";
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

std::vector<std::string> names(const char* stem) {
    std::vector<std::string> v;
    for (int i = 0; i < kChannels; ++i) {
        v.push_back(std::string(stem) + std::to_string(i));
    }
    return v;
}

Connect& library() {
    static Connect zc;
    return zc;
}

/// A channel outside the registry on the library's priority keeps the circuit between iterations,
/// so no iteration pays for (or races with) a circuit being torn down and built again.
void holdCircuits() {
    static bool held = false;
    if (held) {
        return;
    }
    unsigned int dummy = 0;
    library().open("pelmoBench:ao0", dummy);  // makes the context, preemptive
    chid a = nullptr, b = nullptr;
    ca_create_channel("pelmoBench:ao0", nullptr, nullptr, CA_PRIORITY_MAX, &a);
    ca_create_channel("pelmoBench:ao0", nullptr, nullptr, CA_PRIORITY_DEFAULT, &b);
    ca_pend_io(5.0);
    library().terminate();
    held = true;
}

// --- a list of 1000 channels ------------------------------------------------------------------------

void BM_OpenList1000_Library(benchmark::State& state) {
    holdCircuits();
    const std::vector<std::string> v = names("pelmoBench:ao");
    for (auto _ : state) {
        std::vector<unsigned int> handles;
        library().open(v, handles);
        state.PauseTiming();
        if (!library().handleHelper.areChannelsConnectedV(handles)) {
            state.SkipWithError("not all channels connected");
        }
        library().terminate();
        state.ResumeTiming();
    }
}

void BM_OpenList1000_Raw(benchmark::State& state) {
    holdCircuits();
    const std::vector<std::string> v = names("pelmoBench:ao");
    std::vector<chid> ids(kChannels);
    for (auto _ : state) {
        for (int i = 0; i < kChannels; ++i) {
            ca_create_channel(v[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]);
        }
        if (ca_pend_io(5.0) != ECA_NORMAL) {
            state.SkipWithError("ca_pend_io timed out");
        }
        state.PauseTiming();
        for (chid id : ids) {
            ca_clear_channel(id);
        }
        ca_pend_io(1.0);
        state.ResumeTiming();
    }
}

// --- one channel by name -------------------------------------------------------------------------

void BM_OpenSingle_Library(benchmark::State& state) {
    holdCircuits();
    for (auto _ : state) {
        unsigned int h = 0;
        library().open("pelmoBench:ao7", h);
        state.PauseTiming();
        library().close(h);
        state.ResumeTiming();
    }
}

void BM_OpenSingle_Raw(benchmark::State& state) {
    holdCircuits();
    for (auto _ : state) {
        chid id = nullptr;
        ca_create_channel("pelmoBench:ao7", nullptr, nullptr, CA_PRIORITY_DEFAULT, &id);
        ca_pend_io(5.0);
        state.PauseTiming();
        ca_clear_channel(id);
        ca_pend_io(1.0);
        state.ResumeTiming();
    }
}

// --- monitor events into records ------------------------------------------------------------------

std::atomic<long long> gEvents{0};
std::atomic<long long> gHandlerNanos{0};

template <bool intoRecord>
void timedHandler(struct event_handler_args args) {
    const auto t0 = std::chrono::steady_clock::now();
    if (intoRecord) {
        MonitorPolicy::callbackHandlerMonitor(args);
    }
    ++gEvents;
    gHandlerNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

/// 1000 counters, 10 events a second each, for one second per iteration: events delivered, and
/// the time each event spends in its handler on the channel-access thread.
template <bool intoRecord>
void monitorEvents(benchmark::State& state) {
    holdCircuits();
    const std::vector<std::string> v = names("pelmoBench:count");
    std::vector<unsigned int> handles;
    library().open(v, handles);
    std::vector<MonitorPolicy> mps(kChannels);
    for (MonitorPolicy& mp : mps) {
        mp.setHandler(timedHandler<intoRecord>);
        if (!intoRecord) {
            mp.setZelkDbrType(ZELKNUM::DBR_TIME);
        }
    }
    std::vector<int> statuses;
    library().monitorStart(handles, statuses, mps);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the initial events
    long long events = 0, nanos = 0;
    for (auto _ : state) {
        const long long e0 = gEvents.load(), n0 = gHandlerNanos.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        events += gEvents.load() - e0;
        nanos += gHandlerNanos.load() - n0;
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["ns_per_event"] = events > 0 ? static_cast<double>(nanos) / static_cast<double>(events) : 0;
    library().terminate();
}

void BM_MonitorEvents_Library(benchmark::State& state) { monitorEvents<true>(state); }
void BM_MonitorEvents_BareCounter(benchmark::State& state) { monitorEvents<false>(state); }

BENCHMARK(BM_OpenList1000_Library)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_OpenList1000_Raw)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_OpenSingle_Library)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_OpenSingle_Raw)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_MonitorEvents_Library)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MonitorEvents_BareCounter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/// Prints library-to-baseline ratios of the pairs above after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            results_[name] = r.GetAdjustedRealTime();
            const auto ns = r.counters.find("ns_per_event");
            if (ns != r.counters.end()) {
                perEvent_[name] = ns->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("open 1000 as one list", "BM_OpenList1000_Library", "BM_OpenList1000_Raw", results_);
        ratio("single open by name", "BM_OpenSingle_Library", "BM_OpenSingle_Raw", results_);
        ratio("handler time per monitor event", "BM_MonitorEvents_Library", "BM_MonitorEvents_BareCounter", perEvent_);
    }

private:
    static void ratio(const char* what, const std::string& lib, const std::string& raw,
                      const std::map<std::string, double>& m) {
        auto find = [&m](const std::string& stem) {
            for (const auto& kv : m) {
                if (kv.first.compare(0, stem.size(), stem) == 0) {
                    return kv.second;
                }
            }
            return 0.0;
        };
        const double a = find(lib), b = find(raw);
        if (b > 0) {
            std::printf("ratio library/baseline, %s: %.2f\n", what, a / b);
        }
    }
    std::map<std::string, double> results_;
    std::map<std::string, double> perEvent_;
};

}  // namespace

int main(int argc, char** argv) {
    BenchIoc ioc;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
