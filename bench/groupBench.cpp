// Reading a group of 1000 channels: the facade's group get of a record attached beforehand (as
// the gateway reads groups) against the raw channel-access baseline of one synchronous group with
// 1000 time-stamped double gets and one block, in the same run on the same IOC.
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database of 1000 records) on a free
// loopback port and stops it at the end. Run: bench_groupBench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "zelk.h"
#include "benchIoc.h"

namespace {

using benchSupport::BenchIoc;

const int kMembers = 1000;

std::vector<std::string> memberNames() { return benchSupport::channelNames("pelmoGroupBench:ao", kMembers); }

ZELK& library() {
    static ZELK z;
    return z;
}

/// The group, opened once and attached once, as the gateway keeps it.
struct OpenGroup {
    unsigned int handle = 0;
    PVGroup pvgroup;
};

OpenGroup& group() {
    static OpenGroup g;
    if (g.handle == 0) {
        library().groupDefine("bench", memberNames());
        library().groupOpen("bench", g.handle);
        library().openGroupNowAndWait(10.0);
        library().groupAttach(g.handle, g.pvgroup);
    }
    return g;
}

void BM_GroupGet1000_Library(benchmark::State& state) {
    OpenGroup& g = group();
    for (auto _ : state) {
        if (library().groupGet(g.handle, g.pvgroup) != IZELK_NORMAL) {
            state.SkipWithError("group get failed");
            break;
        }
    }
}

void BM_GroupGet1000_Raw(benchmark::State& state) {
    group();  // the same context and circuit
    const std::vector<std::string> names = memberNames();
    std::vector<chid> ids(kMembers);
    for (int i = 0; i < kMembers; ++i) {
        ca_create_channel(names[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]);
    }
    ca_pend_io(10.0);
    std::vector<dbr_time_double> values(kMembers);
    for (auto _ : state) {
        CA_SYNC_GID gid = 0;
        ca_sg_create(&gid);
        for (int i = 0; i < kMembers; ++i) {
            ca_sg_array_get(gid, DBR_TIME_DOUBLE, 1, ids[i], &values[i]);
        }
        if (ca_sg_block(gid, 5.0) != ECA_NORMAL) {
            state.SkipWithError("ca_sg_block failed");
        }
        ca_sg_delete(gid);
        benchmark::DoNotOptimize(values.data());
    }
    for (chid id : ids) {
        ca_clear_channel(id);
    }
    ca_pend_io(1.0);
}

BENCHMARK(BM_GroupGet1000_Library)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_GroupGet1000_Raw)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

/// Prints the library/baseline ratio of the real time per iteration after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration) {
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double lib = find("Library"), raw = find("Raw");
        if (lib > 0 && raw > 0) {
            std::printf("ratio library/baseline, groupGet of %d members: %.2f\n", kMembers, lib / raw);
        }
    }

private:
    double find(const char* what) const {
        for (const auto& kv : times_) {
            if (kv.first.find(what) != std::string::npos) return kv.second;
        }
        return 0;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    BenchIoc ioc("pelmo-groupbench", benchSupport::aoRecords("pelmoGroupBench:ao", kMembers));
    if (!ioc.ok()) {
        std::cerr << "the benchmark IOC did not start" << std::endl;
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchSupport::QuietLibrary quiet;  // the library's lines: off
    RatioReporter reporter;
    reporter.SetOutputStream(&quiet.report());
    reporter.SetErrorStream(&quiet.report());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (ca_current_context() != nullptr) {
        library().terminate();
        library().contextDestroy();
    }
    benchmark::Shutdown();
    return 0;
}
