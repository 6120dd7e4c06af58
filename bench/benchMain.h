// The main of a benchmark that keeps one channel list open for its whole run.
#ifndef PELMO_BENCH_MAIN_H
#define PELMO_BENCH_MAIN_H

#include <functional>
#include <string>

#include <benchmark/benchmark.h>
#include <cadef.h>

#include "benchIoc.h"
#include "benchReport.h"

namespace benchSupport {

/// The body of a benchmark main over one channel list: its IOC serving `database`, a preemptive
/// context, and one `Channels` open for the whole run, reachable through `current` meanwhile.
/// The channels and the context are gone before the IOC stops, so no circuit sees it go.
/// `rows` writes the program's summary rows from the reporter's figures.
template <typename Channels>
int runOnChannels(int& argc, char** argv, const std::string& stem, const std::string& database,
                  Channels*& current, const std::function<void(const Reporter&)>& rows) {
    benchmark::Initialize(&argc, argv);
    BenchIoc ioc(stem, database);
    if (!ioc.ok()) {
        return 1;
    }
    ca_context_create(ca_enable_preemptive_callback);
    QuietLibrary quiet;
    Reporter reporter;
    reporter.SetOutputStream(&quiet.report());
    reporter.SetErrorStream(&quiet.report());
    {
        Channels channels;
        current = &channels;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        current = nullptr;
    }
    ca_context_destroy();
    rows(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchSupport

#endif
