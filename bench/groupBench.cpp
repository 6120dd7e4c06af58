// Reading a group of 1000 channels: the facade's group get of a record attached beforehand (as
// the gateway reads groups) against the raw channel-access baseline of one synchronous group with
// 1000 time-stamped double gets and one block, in the same run on the same IOC.
//
// Starts its own softIoc (tests/ioc/iocctl with a generated database of 1000 records) on a free
// loopback port and stops it at the end. Run: bench_groupBench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
#include "benchReport.h"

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

/// The raw synchronous-group read of the members, on channels of its own in the same context.
struct RawGroup {
    std::vector<chid> ids;
    std::vector<dbr_time_double> values;
    RawGroup() : ids(kMembers), values(kMembers) {
        const std::vector<std::string> names = memberNames();
        for (int i = 0; i < kMembers; ++i) {
            ca_create_channel(names[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]);
        }
        ca_pend_io(10.0);
    }
    ~RawGroup() {
        for (chid id : ids) {
            ca_clear_channel(id);
        }
        ca_pend_io(1.0);
    }
    bool get() {
        CA_SYNC_GID gid = 0;
        ca_sg_create(&gid);
        for (int i = 0; i < kMembers; ++i) {
            ca_sg_array_get(gid, DBR_TIME_DOUBLE, 1, ids[i], &values[i]);
        }
        const bool ok = ca_sg_block(gid, 5.0) == ECA_NORMAL;
        ca_sg_delete(gid);
        return ok;
    }
};

template <typename F>
double blockMedian(F f, int k) {
    std::vector<double> t(k);
    for (int j = 0; j < k; ++j) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t[j] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::nth_element(t.begin(), t.begin() + k / 2, t.end());
    return t[k / 2];
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

/// Interleaved A B B A rounds of the library's group get and the raw one: the median ratio over
/// the rounds, its range, and the median times. Report only.
void abbaRounds(int rounds, int k) {
    OpenGroup& g = group();
    RawGroup raw;
    std::vector<double> ratios, lib, base;
    bool ok = true;
    auto a = [&] { ok = library().groupGet(g.handle, g.pvgroup) == IZELK_NORMAL && ok; };
    auto b = [&] { ok = raw.get() && ok; };
    for (int q = 0; q < rounds; ++q) {
        const double a1 = blockMedian(a, k), b1 = blockMedian(b, k), b2 = blockMedian(b, k), a2 = blockMedian(a, k);
        ratios.push_back((a1 + a2) / (b1 + b2));
        lib.push_back((a1 + a2) / 2);
        base.push_back((b1 + b2) / 2);
    }
    std::printf("groupGet of %d members vs ca_sg_create + %d ca_sg_array_get + ca_sg_block, A B B A, %d rounds:\n",
                kMembers, kMembers, rounds);
    std::printf("  library %.3f ms, raw %.3f ms, ratio %.2f (rounds %.2f-%.2f)  goal <= 1.2x%s\n",
                median(lib) * 1e3, median(base) * 1e3, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                ok ? "" : "  (a read failed)");
    benchSupport::ratioRow(ok ? "groupGet of 1000 vs a raw synchronous group" : "groupGet of 1000 (a read failed)",
                           median(lib), median(base), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                           *std::max_element(ratios.begin(), ratios.end()), 1.2);
}

BENCHMARK(BM_GroupGet1000_Library)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_GroupGet1000_Raw)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    BenchIoc ioc("pelmo-groupbench", benchSupport::aoRecords("pelmoGroupBench:ao", kMembers));
    if (!ioc.ok()) {
        std::cerr << "the benchmark IOC did not start" << std::endl;
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchSupport::QuietLibrary quiet;  // the library's lines: off
    benchSupport::Reporter reporter;
    reporter.SetOutputStream(&quiet.report());
    reporter.SetErrorStream(&quiet.report());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    abbaRounds(11, 10);
    if (ca_current_context() != nullptr) {
        library().terminate();
        library().contextDestroy();
    }
    benchmark::Shutdown();
    return 0;
}
