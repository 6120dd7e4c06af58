// The main of a benchmark that keeps one channel list open for its whole run.
#ifndef PELMO_BENCH_MAIN_H
#define PELMO_BENCH_MAIN_H

#include <string>

#include <benchmark/benchmark.h>
#include <cadef.h>

#include "benchIoc.h"

namespace benchSupport {

/// The body of a benchmark main over one channel list: its IOC serving `database`, a preemptive
/// context, and one `Channels` open for the whole run, reachable through `current` meanwhile.
template <typename Channels>
int runOnChannels(int& argc, char** argv, const std::string& stem, const std::string& database,
                  Channels*& current) {
    benchmark::Initialize(&argc, argv);
    BenchIoc ioc(stem, database);
    ca_context_create(ca_enable_preemptive_callback);
    {
        Channels channels;
        current = &channels;
        QuietLibrary quiet;
        benchmark::ConsoleReporter reporter;
        reporter.SetOutputStream(&quiet.report());
        reporter.SetErrorStream(&quiet.report());
        benchmark::RunSpecifiedBenchmarks(&reporter);
        current = nullptr;
    }
    ca_context_destroy();
    return 0;
}

}  // namespace benchSupport

#endif
