// The facade's many-channel calls against the same requests through raw channel access, in one
// process on one IOC with 1000 ao records, in interleaved rounds: each round runs a block of calls
// of the library (A) and of raw channel access (B) in the order A B B A, and its ratio is the
// median of the A calls over the median of the B calls. A row gives the median ratio over the
// rounds and its spread (the lowest and the highest round), for wall and for process CPU time.
//   - get:    ZELK::get over 1000 handles into value records, against 1000 ca_array_get_callback
//             (DBR_TIME_DOUBLE), one flush and a wait for the 1000 completions; once more with
//             every channel sent through the single get (the batch switched off), for comparison;
//   - put:    the typed many-channel set of 1000 doubles and ZELK::waitForPut, against 1000
//             ca_array_put_callback, one flush and a wait for the 1000 completions; once more with
//             every channel sent through the single set (the batch switched off), for comparison;
//   - cached: ZELK::getCache over 1000 handles into value records, and the typed many-channel
//             cache read into a double array (once more with every channel read by the single
//             read, for comparison), against a copy loop over 1000 DBR_TIME_DOUBLE values
//             that the raw completions wrote, each copied under the lock a raw client's callbacks
//             would take (one uncontended mutex hold per channel).
// Report only: the host is shared, so a goal is met or missed, never a pass or a fail. The
// library's diagnostics (its lines on standard output) are switched off while the calls run.
//
// Starts its own softIoc (tests/ioc/iocctl, generated database) on a free loopback port.
// Run: bench_manyBench [--rounds=N] [--block=N]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchIoc.h"
#include "benchReport.h"
#include "instant.h"
#include "zelk.h"

namespace {

const unsigned int kChannels = 1000;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Row {
    std::string name;
    std::vector<double> wall, cpu;  // per-round ratios
    double aMs = 0, bMs = 0;        // medians of the call times over all rounds
};

/// The ABBA rounds of one pair; `ok` says whether the library's calls succeeded.
Row measure(const std::string& name, const std::function<bool()>& a, const std::function<void()>& b,
            unsigned int rounds, unsigned int block) {
    Row row;
    row.name = name;
    std::vector<double> allA, allB;
    bool ok = true;
    for (unsigned int r = 0; r < rounds + 1; ++r) {  // round 0 warms up
        std::vector<double> wa, wb, ca, cb;
        auto runA = [&] {
            for (unsigned int k = 0; k < block; ++k) {
                const double t0 = now(), c0 = cpuNow();
                ok = a() && ok;
                wa.push_back(now() - t0);
                ca.push_back(cpuNow() - c0);
            }
        };
        auto runB = [&] {
            for (unsigned int k = 0; k < block; ++k) {
                const double t0 = now(), c0 = cpuNow();
                b();
                wb.push_back(now() - t0);
                cb.push_back(cpuNow() - c0);
            }
        };
        runA();
        runB();
        runB();
        runA();
        if (r == 0) {
            continue;
        }
        row.wall.push_back(median(wa) / median(wb));
        row.cpu.push_back(median(ca) / median(cb));
        allA.insert(allA.end(), wa.begin(), wa.end());
        allB.insert(allB.end(), wb.begin(), wb.end());
    }
    row.aMs = 1e3 * median(allA);
    row.bMs = 1e3 * median(allB);
    if (!ok) {
        row.name += " (a call failed)";
    }
    return row;
}

std::atomic<unsigned int> gDone{0};
dbr_time_double gRaw[kChannels];
std::mutex gRawLock;

void rawGetHandler(struct event_handler_args args) {
    const std::size_t i = reinterpret_cast<std::size_t>(args.usr);
    if (args.status == ECA_NORMAL && args.dbr != nullptr && i < kChannels) {
        std::lock_guard<std::mutex> hold(gRawLock);
        std::memcpy(&gRaw[i], args.dbr, sizeof(dbr_time_double));
    }
    gDone.fetch_add(1, std::memory_order_release);
}

void rawPutHandler(struct event_handler_args) { gDone.fetch_add(1, std::memory_order_release); }

void waitForAll() {
    while (gDone.load(std::memory_order_acquire) < kChannels) {
        std::this_thread::yield();
    }
}

unsigned int flagValue(int argc, char** argv, const char* flag, unsigned int fallback) {
    const std::size_t n = std::strlen(flag);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, n) == 0) {
            return static_cast<unsigned int>(std::max(1, std::atoi(argv[i] + n)));
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned int rounds = flagValue(argc, argv, "--rounds=", 11);
    const unsigned int block = flagValue(argc, argv, "--block=", 15);
    benchSupport::BenchIoc ioc("pelmo-manybench", benchSupport::aoRecords("pelmoManyBench:ao", kChannels));
    if (!ioc.ok()) {
        return 1;
    }
    benchSupport::QuietLibrary quiet;  // the library's diagnostics: off
    std::ostream& out = quiet.report();

    std::vector<Row> rows;
    ca_context_create(ca_enable_preemptive_callback);
    {
        ZELK zelk;
        const std::vector<std::string> names = benchSupport::channelNames("pelmoManyBench:ao", kChannels);
        std::vector<unsigned int> handles;
        benchSupport::openAndWait(zelk, names, handles);
        std::vector<chid> raw(kChannels, nullptr);
        for (unsigned int i = 0; i < kChannels; ++i) {
            ca_create_channel(names[i].c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &raw[i]);
        }
        ca_pend_io(10.0);

        std::vector<PVDataHolder> pvd(kChannels);
        std::vector<double> values(kChannels), typed(kChannels);
        std::vector<int> statuses(kChannels);
        std::vector<dbr_short_t> as(kChannels), sev(kChannels);
        std::vector<epicsTimeStamp> ts(kChannels);
        double next = 0;

        auto rawGet = [&] {
            gDone = 0;
            for (unsigned int i = 0; i < kChannels; ++i) {
                ca_array_get_callback(DBR_TIME_DOUBLE, 1, raw[i], rawGetHandler, reinterpret_cast<void*>(std::size_t{i}));
            }
            ca_flush_io();
            waitForAll();
        };
        rows.push_back(measure(
            "get (ZELK::get into value records)",
            [&] { return zelk.get(handles.data(), kChannels, pvd.data()) == ECA_NORMAL; }, rawGet, rounds, block));
        rows.push_back(measure(
            "get, channel by channel (get, one wait, getCache)",
            [&] {
                bool ok = true;
                for (unsigned int h : handles) {
                    ok = zelk.get(h) == ECA_NORMAL && ok;
                }
                std::vector<int> answers;
                ok = zelk.waitForBundledEvents(handles, answers) == ECA_NORMAL && ok;
                for (unsigned int i = 0; i < kChannels; ++i) {
                    ok = zelk.getCache(handles[i], pvd[i]) == ECA_NORMAL && ok;
                }
                return ok;
            },
            rawGet, rounds, block));

        auto rawPut = [&] {
            next += 1;
            gDone = 0;
            for (unsigned int i = 0; i < kChannels; ++i) {
                ca_array_put_callback(DBR_DOUBLE, 1, raw[i], &next, rawPutHandler, nullptr);
            }
            ca_flush_io();
            waitForAll();
        };
        rows.push_back(measure(
            "set + waitForPut",
            [&] {
                next += 1;
                std::fill(values.begin(), values.end(), next);
                const int s = zelk.set(handles.data(), kChannels, values.data(), statuses.data());
                return zelk.waitForPut(handles.data(), kChannels) == ECA_NORMAL && s == ECA_NORMAL;
            },
            rawPut, rounds, block));
        rows.push_back(measure(
            "set + waitForPut, channel by channel",
            [&] {
                next += 1;
                bool ok = true;
                for (unsigned int h : handles) {
                    ok = zelk.set(h, next) == ECA_NORMAL && ok;
                }
                return zelk.waitForPut(handles.data(), kChannels) == ECA_NORMAL && ok;
            },
            rawPut, rounds, block));

        rawGet();  // the raw cache holds values
        std::vector<dbr_time_double> copies(kChannels);
        auto rawCopy = [&] {
            for (unsigned int i = 0; i < kChannels; ++i) {
                std::lock_guard<std::mutex> hold(gRawLock);
                copies[i] = gRaw[i];
            }
            asm volatile("" : : "r"(copies.data()) : "memory");
        };
        rows.push_back(measure(
            "cached read into value records (ZELK::getCache)",
            [&] { return zelk.getCache(handles.data(), kChannels, pvd.data()) == ECA_NORMAL; }, rawCopy, rounds,
            block));
        Instant<double> engine;
        rows.push_back(measure(
            "cached read into doubles (Instant<double>::getCache)",
            [&] {
                return engine.getCache(handles.data(), kChannels, DBR_TIME_DOUBLE, typed.data(), statuses.data(),
                                       as.data(), sev.data(), ts.data()) == ECA_NORMAL;
            },
            rawCopy, rounds, block));
        rows.push_back(measure(
            "cached doubles, channel by channel",
            [&] {
                bool ok = true;
                for (unsigned int i = 0; i < kChannels; ++i) {
                    ok = engine.getCache(handles[i], DBR_TIME_DOUBLE, &typed[i], as[i], sev[i], ts[i]) == ECA_NORMAL &&
                         ok;
                }
                return ok;
            },
            rawCopy, rounds, block));

        for (chid id : raw) {
            ca_clear_channel(id);
        }
        zelk.terminate();
    }
    ca_context_destroy();

    char line[256];
    out << "many-channel calls, " << kChannels << " channels, " << rounds << " ABBA rounds of " << block
        << " calls each\n";
    std::snprintf(line, sizeof line, "%-54s %9s %9s %8s %15s %8s %15s\n", "call", "lib ms", "raw ms", "x raw",
                  "spread", "CPU x", "CPU spread");
    out << line;
    for (const Row& r : rows) {
        const auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
        const auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        char spread[32], cpuSpread[32];
        std::snprintf(spread, sizeof spread, "%.2f-%.2f", lo(r.wall), hi(r.wall));
        std::snprintf(cpuSpread, sizeof cpuSpread, "%.2f-%.2f", lo(r.cpu), hi(r.cpu));
        std::snprintf(line, sizeof line, "%-54s %9.3f %9.3f %8.2f %15s %8.2f %15s\n", r.name.c_str(), r.aMs, r.bMs,
                      median(r.wall), spread, median(r.cpu), cpuSpread);
        out << line;
    }
    // The summary's rows, by the call's name: a shorter name and the goal (the comparisons
    // through the single-channel path have none).
    struct Summary {
        const char* name;
        const char* call;
        double goal;
    };
    const Summary summaries[] = {
        {"get (ZELK::get into value records)", "ZELK::get of 1000 records vs raw gets", 1.2},
        {"get, every channel through the single get", "the same, channel by channel", 0},
        {"set + waitForPut", "set + waitForPut of 1000 vs raw puts", 1.1},
        {"set + waitForPut, every channel through the single set", "the same, channel by channel", 0},
        {"cached read into value records (ZELK::getCache)", "getCache of 1000 records vs copies", 2.0},
        {"cached read into doubles (Instant<double>::getCache)", "getCache of 1000 doubles vs copies", 1.3},
        {"cached doubles, every channel by the single read", "the same, channel by channel", 0},
    };
    for (const Row& r : rows) {
        std::string call = r.name;
        double goal = 0;
        for (const Summary& s : summaries) {
            if (r.name == s.name) {
                call = s.call;
                goal = s.goal;
            }
        }
        benchSupport::ratioRow(call, 1e-3 * r.aMs, 1e-3 * r.bMs, median(r.wall),
                               *std::min_element(r.wall.begin(), r.wall.end()),
                               *std::max_element(r.wall.begin(), r.wall.end()), goal);
    }
    return 0;
}
