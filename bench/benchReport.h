// How the benchmarks report: Google Benchmark's console table for the program's own output, and
// the rows of the one summary table that `make bench` prints at the end (bench/summary).
#ifndef PELMO_BENCH_REPORT_H
#define PELMO_BENCH_REPORT_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace benchSupport {

/// "1.09 ms", "56.1 us", "462 ns": three significant figures in the unit that suits.
inline std::string duration(double seconds) {
    const char* unit = "s";
    double v = seconds;
    if (seconds < 1e-6) {
        unit = "ns";
        v = seconds * 1e9;
    } else if (seconds < 1e-3) {
        unit = "us";
        v = seconds * 1e6;
    } else if (seconds < 1.0) {
        unit = "ms";
        v = seconds * 1e3;
    }
    char text[32];
    std::snprintf(text, sizeof text, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, unit);
    return text;
}

inline std::string fixed(const char* format, double v) {
    char text[48];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

/// One row of the summary table: the call measured, the library's figure, the raw figure it is
/// held against, the comparison the goal is about ("1.71x", "+0.42 us"), the spread of that
/// comparison over the interleaved rounds ("1 run" where there were none), the goal, and "met",
/// "missed" or "" for a row without a goal. Appended, one line of tab-separated fields, to the
/// file that PELMO_BENCH_ROWS names; without it the rows are not written.
inline void summaryRow(std::vector<std::string> fields) {
    const char* file = std::getenv("PELMO_BENCH_ROWS");
    if (file == nullptr || *file == '\0') {
        return;
    }
    std::ofstream out(file, std::ios::app);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (char& c : fields[i]) {
            if (c == '\t' || c == '\n') {
                c = ' ';
            }
        }
        out << (i == 0 ? "" : "\t") << fields[i];
    }
    out << "\n";
}

inline std::string verdict(bool met) { return met ? "met" : "missed"; }

/// The usual row: the library's and the raw time per call, their ratio (the median over the
/// rounds), the lowest and highest round (lo < 0: a single run) and the goal as the highest ratio
/// allowed (0: no goal).
inline void ratioRow(const std::string& call, double librarySeconds, double rawSeconds, double ratio, double lo,
                     double hi, double goalAtMost) {
    summaryRow({call, duration(librarySeconds), duration(rawSeconds), fixed("%.2fx", ratio),
                lo < 0 ? "1 run" : fixed("%.2f", lo) + "-" + fixed("%.2f", hi),
                goalAtMost > 0 ? fixed("<= %.3gx", goalAtMost) : "", goalAtMost > 0 ? verdict(ratio <= goalAtMost) : ""});
}

/// The console reporter of every Google Benchmark program here: colour only on a terminal, and
/// the context block without the benchmark library's line about its own build (Debian builds it
/// without NDEBUG, which reads as if the code measured were a debug build; this program's own
/// build is stated instead). It keeps each benchmark's figures, the median where repeated.
class Reporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double wall = 0;  // seconds per iteration
        double cpu = 0;   // caller-thread CPU seconds per iteration
        std::map<std::string, double> counters;
    };

    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    bool ReportContext(const Context& context) override {
        name_field_width_ = context.name_field_width;
        printed_header_ = false;
        prev_counters_.clear();
        std::ostringstream basic;
        PrintBasicContext(&basic, context);
        std::istringstream lines(basic.str());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("Library was built as DEBUG") == std::string::npos) {
                GetErrorStream() << line << "\n";
            }
        }
#ifdef NDEBUG
        GetErrorStream() << "pelmo built with NDEBUG (optimised); the benchmark library's own build does not "
                            "enter the timings\n";
#else
        GetErrorStream() << "***WARNING*** pelmo built without NDEBUG: timings may be affected\n";
#endif
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) {
                continue;
            }
            // With repetitions the median stands for the benchmark; single runs otherwise.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            const std::string name = r.run_name.function_name;
            if (!median && medianSeen_.count(name) != 0) {
                continue;
            }
            if (median) {
                medianSeen_[name] = true;
            }
            Figures f;
            const double toSeconds = 1.0 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            f.wall = r.GetAdjustedRealTime() * toSeconds;
            f.cpu = r.GetAdjustedCPUTime() * toSeconds;
            for (const auto& c : r.counters) {
                f.counters[c.first] = c.second.value;
            }
            figures_[name + argumentsOf(r)] = f;
        }
    }

    /// The figures of a benchmark by its function name ("BM_Set1000_Raw"), with "/<arg>" for an
    /// argument; null when it did not run or failed.
    const Figures* find(const std::string& name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }

    /// The row of a pair of benchmarks by real time; no row when either is missing.
    void pairRow(const std::string& call, const std::string& library, const std::string& raw,
                 double goalAtMost) const {
        const Figures* a = find(library);
        const Figures* b = find(raw);
        if (a != nullptr && b != nullptr && b->wall > 0) {
            ratioRow(call, a->wall, b->wall, a->wall / b->wall, -1, -1, goalAtMost);
        }
    }

private:
    static std::string argumentsOf(const Run& r) {
        return r.run_name.args.empty() ? std::string() : "/" + r.run_name.args;
    }
    std::map<std::string, Figures> figures_;
    std::map<std::string, bool> medianSeen_;
};

}  // namespace benchSupport

#endif
