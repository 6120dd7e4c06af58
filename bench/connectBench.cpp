// Opening and monitoring through the connection manager against raw channel-access baselines, in
// the same run on the same IOC:
//   - a list of 1000 channels against 1000 ca_create_channel and one ca_pend_io;
//   - a single open by name against create + ca_pend_io, and against the work the library really
//     does for it, create + ca_pend_io + ca_get + ca_pend_io (the open waits for the first value);
//   - the time a monitor event spends in the library's handler against a bare counting handler;
//   - sizeof(Conduit) and the resident memory of 10,000 open channels, library (ao records, and
//     mbbo records, whose enumeration state names a record holds besides its control data) and
//     raw, each measured in a fresh process of this program.
// Wall and caller-thread CPU time are reported for every pair, then a summary table.
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database) on a free loopback port and
// stops it at the end, after every channel is closed. `make bench` builds Release and runs it.
// Run: bench_connectBench [--benchmark_repetitions=N] (the summary takes the median when repeated)
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conduit.h"
#include "connect.h"
#include "benchIoc.h"
#include "benchReport.h"

namespace {

const int kChannels = 1000;
const int kMemoryChannels = 10000;
const char* const kMemoryFlag = "--pelmo-memory=";

using benchSupport::BenchIoc;

/// The benchmark's own IOC: 10,000 ao records (the first 1000 for the opening pairs), 10,000 mbbo
/// records with three states and 1000 counters processing every 0.1 s.
std::string benchDatabase() {
    std::string db = benchSupport::aoRecords("pelmoBench:ao", kMemoryChannels);
    for (int i = 0; i < kMemoryChannels; ++i) {
        db += "record(mbbo, \"pelmoBench:mbbo" + std::to_string(i) + "\") { field(ZRST, \"Off\") field(ONST, \"On\")" +
              " field(TWST, \"Tripped\") field(VAL, \"1\") field(PINI, \"YES\") }\n";
    }
    for (int i = 0; i < kChannels; ++i) {
        const std::string n = "pelmoBench:count" + std::to_string(i);
        db += "record(calc, \"" + n + "\") { field(SCAN, \".1 second\") field(INPA, \"" + n +
              " NPP\") field(CALC, \"A+1\") }\n";
    }
    return db;
}

std::vector<std::string> names(const char* stem, int n = kChannels) { return benchSupport::channelNames(stem, n); }

Connect& library() {
    static Connect zc;
    return zc;
}

/// Channels outside the registry on both priorities keep the circuits between iterations, so no
/// iteration pays for (or races with) a circuit being torn down and built again.
chid gHeld[2] = {nullptr, nullptr};

void holdCircuits() {
    if (gHeld[0] != nullptr) {
        return;
    }
    unsigned int dummy = 0;
    library().open("pelmoBench:ao0", dummy);  // makes the context, preemptive
    ca_create_channel("pelmoBench:ao0", nullptr, nullptr, CA_PRIORITY_MAX, &gHeld[0]);
    ca_create_channel("pelmoBench:ao0", nullptr, nullptr, CA_PRIORITY_DEFAULT, &gHeld[1]);
    ca_pend_io(5.0);
    library().terminate();
}

/// Closes everything while the IOC still runs: a circuit the IOC drops prints a disconnect warning.
void releaseCircuits() {
    for (chid& c : gHeld) {
        if (c != nullptr) {
            ca_clear_channel(c);
            c = nullptr;
        }
    }
    if (ca_current_context() != nullptr) {
        library().terminate();
        library().contextDestroy();
    }
}

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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

void BM_OpenSingle_RawFirstValue(benchmark::State& state) {
    holdCircuits();
    for (auto _ : state) {
        chid id = nullptr;
        ca_create_channel("pelmoBench:ao7", nullptr, nullptr, CA_PRIORITY_DEFAULT, &id);
        ca_pend_io(5.0);
        double value = 0;
        ca_get(DBR_DOUBLE, id, &value);
        if (ca_pend_io(5.0) != ECA_NORMAL) {
            state.SkipWithError("get timed out");
        }
        benchmark::DoNotOptimize(value);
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
BENCHMARK(BM_OpenSingle_Library)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_OpenSingle_Raw)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_OpenSingle_RawFirstValue)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_MonitorEvents_Library)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MonitorEvents_BareCounter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- resident memory, in a process of its own --------------------------------------------------------

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/// Child mode: the growth of resident memory while 10,000 channels open, connect and (for the
/// library) receive their connection-time values, over a process that already holds the context
/// and the circuit. Prints "pelmo-memory <KiB>", or "pelmo-memory -1" when not all connected.
/// Modes: "library" and "raw" on the ao records, "library-enum" on the mbbo records.
int measureMemory(const std::string& mode) {
    const std::vector<std::string> v =
        names(mode == "library-enum" ? "pelmoBench:mbbo" : "pelmoBench:ao", kMemoryChannels);
    long before = 0, after = 0;
    bool ok = false;
    if (mode == "library" || mode == "library-enum") {
        Connect zc;
        unsigned int first = 0;
        zc.open("pelmoBench:count0", first);  // context and circuit
        malloc_trim(0);
        before = residentKiB();
        std::vector<unsigned int> handles;
        zc.open(v, handles);
        ok = waitFor([&] { return zc.handleHelper.areChannelsConnectedV(handles) && zc.initCallbackComplete(handles); },
                     30.0);
        after = residentKiB();
        zc.terminate();
        zc.contextDestroy();
    } else {
        ca_context_create(ca_enable_preemptive_callback);
        chid first = nullptr;
        ca_create_channel("pelmoBench:count0", nullptr, nullptr, CA_PRIORITY_DEFAULT, &first);
        ca_pend_io(5.0);
        malloc_trim(0);
        before = residentKiB();
        std::vector<chid> ids(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            ca_create_channel(v[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]);
        }
        ok = ca_pend_io(30.0) == ECA_NORMAL;
        after = residentKiB();
        ca_context_destroy();
    }
    std::printf("pelmo-memory %ld\n", ok ? after - before : -1L);
    return ok ? 0 : 1;
}

long memoryOf(const char* mode) {
    const std::string cmd = "'/proc/" + std::to_string(getpid()) + "/exe' " + kMemoryFlag + mode + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    long kib = -1;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::sscanf(line, "pelmo-memory %ld", &kib);
    }
    pclose(p);
    return kib;
}

// --- reporting -----------------------------------------------------------------------------------------

/// The console table, then a summary of the pairs and their rows of the summary table.
class PairReporter : public benchSupport::Reporter {
public:
    void summary(long libraryKiB, long enumKiB, long rawKiB) {
        std::printf("\nSummary (library against its baseline, same run, same IOC)\n");
        std::printf("%-44s %12s %12s %7s %12s %12s %8s\n", "pair", "lib wall", "base wall", "ratio", "lib CPU",
                    "base CPU", "ratio");
        pair("open 1000 as one list", "BM_OpenList1000_Library", "BM_OpenList1000_Raw", 1e3, "ms");
        pair("single open / create + pend", "BM_OpenSingle_Library", "BM_OpenSingle_Raw", 1e6, "us");
        pair("single open / create + pend + get + pend", "BM_OpenSingle_Library", "BM_OpenSingle_RawFirstValue", 1e6,
             "us");
        pairRow("open 1000 by list vs create + pend", "BM_OpenList1000_Library",
                "BM_OpenList1000_Raw", 1.3);
        const Figures* list = find("BM_OpenList1000_Library");
        const Figures* rawList = find("BM_OpenList1000_Raw");
        if (list != nullptr && rawList != nullptr && rawList->cpu > 0) {
            const double perChannel = list->cpu / kChannels;
            std::printf("caller-thread CPU per channel opened by list: %.2f us (goal <= 10 us)\n", perChannel * 1e6);
            benchSupport::summaryRow({"open 1000 by list, CPU per channel", benchSupport::duration(perChannel),
                                      benchSupport::duration(rawList->cpu / kChannels),
                                      benchSupport::fixed("%.1fx", list->cpu / rawList->cpu), "1 run", "<= 10 us",
                                      benchSupport::verdict(perChannel <= 10e-6)});
        }
        pairRow("single open vs create + pend + get + pend", "BM_OpenSingle_Library",
                "BM_OpenSingle_RawFirstValue", 0);
        const Figures* lib = find("BM_MonitorEvents_Library");
        const Figures* bare = find("BM_MonitorEvents_BareCounter");
        if (lib != nullptr && bare != nullptr && lib->counters.count("ns_per_event") != 0 &&
            bare->counters.count("ns_per_event") != 0) {
            const double a = lib->counters.at("ns_per_event"), b = bare->counters.at("ns_per_event");
            std::printf("monitor event handler: library %.0f ns, bare counter %.0f ns, extra %.0f ns per event\n", a,
                        b, a - b);
            benchSupport::summaryRow({"monitor event handler vs a counting one",
                                      benchSupport::duration(a * 1e-9), benchSupport::duration(b * 1e-9),
                                      benchSupport::fixed("%+.2f us", (a - b) * 1e-3), "1 run", "<= +0.3 us",
                                      benchSupport::verdict(a - b <= 300)});
        }
        std::printf("sizeof(Conduit): %zu bytes (+ %zu bytes of enumeration state names on enumeration channels)\n",
                    sizeof(Conduit), sizeof(ChannelEnumStrings));
        auto mem = [](const char* what, long kib) {
            if (kib < 0) {
                std::printf("resident memory of %d open channels, %s: not measured (not all connected)\n",
                            kMemoryChannels, what);
            } else {
                std::printf("resident memory of %d open channels, %s: %.1f MiB (%.2f KiB per channel)\n",
                            kMemoryChannels, what, kib / 1024.0, static_cast<double>(kib) / kMemoryChannels);
            }
        };
        mem("library (records, buffers, connection-time values)", libraryKiB);
        mem("library, enumeration channels (mbbo)", enumKiB);
        mem("raw channel access (create + pend only)", rawKiB);
        auto memRow = [rawKiB](const char* what, long kib) {
            if (kib >= 0 && rawKiB > 0) {
                benchSupport::summaryRow({what, benchSupport::fixed("%.2f KiB", static_cast<double>(kib) / kMemoryChannels),
                                          benchSupport::fixed("%.2f KiB", static_cast<double>(rawKiB) / kMemoryChannels),
                                          benchSupport::fixed("%.1fx", static_cast<double>(kib) / rawKiB), "1 run", "",
                                          ""});
            }
        };
        memRow("memory per open channel, 10,000 ao", libraryKiB);
        memRow("memory per open channel, 10,000 mbbo", enumKiB);
    }

private:
    void pair(const char* what, const std::string& lib, const std::string& base, double scale, const char* unit) {
        const Figures* a = find(lib);
        const Figures* b = find(base);
        if (a == nullptr || b == nullptr || b->wall <= 0 || b->cpu <= 0) {
            std::printf("%-44s (not measured)\n", what);
            return;
        }
        std::printf("%-44s %9.3f %s %9.3f %s %7.2f %9.3f %s %9.3f %s %8.2f\n", what, a->wall * scale, unit,
                    b->wall * scale, unit, a->wall / b->wall, a->cpu * scale, unit, b->cpu * scale, unit,
                    a->cpu / b->cpu);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], kMemoryFlag, std::strlen(kMemoryFlag)) == 0) {
        return measureMemory(argv[1] + std::strlen(kMemoryFlag));
    }
    BenchIoc ioc("pelmo-bench", benchDatabase());
    if (!ioc.ok()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchSupport::QuietLibrary quiet;  // the library's lines: off
    PairReporter reporter;
    reporter.SetOutputStream(&quiet.report());
    reporter.SetErrorStream(&quiet.report());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    releaseCircuits();
    const long libraryKiB = memoryOf("library");
    const long enumKiB = memoryOf("library-enum");
    const long rawKiB = memoryOf("raw");
    reporter.summary(libraryKiB, enumKiB, rawKiB);
    benchmark::Shutdown();
    return 0;
}
