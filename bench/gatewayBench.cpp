// The plug-in's reads against raw channel access, in one run on one IOC:
//   - pelmo('get', h) per call from octave-cli, against ca_get + ca_pend_io per call from this
//     program and from a bare MEX (bench/mex/rawGet.cpp) in the same Octave; goal <= 1.15 times
//   - against pyepics PV.get per call (when python3 has pyepics): goal faster
//   - pelmo('getscalararray', 1000 handles) against 1000 ca_array_get and one ca_pend_io; goal
//     <= 1.2 times
//   - pelmo('getscalararray', 1000 handles) (goal <= 1.3 times), pelmo('getgroup', name) of 1000
//     members (with the names also open alone, and open only through the group) and
//     pelmo('getpvarray', 1000 handles) (goals <= 1.2 times) against a bare MEX doing the same raw
//     requests in the same Octave (for the struct arrays: a synchronous group of gets, building
//     the same 1 x 1000 struct array): interleaved A B B A rounds, the median ratio over the
//     rounds and its range. Report only.
// Starts its own softIoc with 1000 ao records on a free loopback port and stops it at the end.
// Run: bench_gatewayBench [calls per measure, default 3000]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <cadef.h>

#include "benchIoc.h"
#include "benchReport.h"

namespace {

using benchSupport::BenchIoc;

const unsigned int kChannels = 1000;
const int kBatches = 30;

std::string name(unsigned int i) { return "pelmoGatewayBench:ao" + std::to_string(i); }

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Raw channel access from this program: per-call get and the 1000-channel batch.
void rawChannelAccess(int calls, double& perCall, double& perBatch) {
    ca_context_create(ca_enable_preemptive_callback);
    std::vector<chid> ids(kChannels, nullptr);
    for (unsigned int i = 0; i < kChannels; ++i) {
        ca_create_channel(name(i).c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &ids[i]);
    }
    ca_pend_io(10.0);
    double v = 0;
    for (int k = 0; k < 100; ++k) {
        ca_get(DBR_DOUBLE, ids[0], &v);
        ca_pend_io(5.0);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) {
        ca_get(DBR_DOUBLE, ids[0], &v);
        ca_pend_io(5.0);
    }
    perCall = secondsSince(t0) / calls;
    std::vector<dbr_double_t> values(kChannels);
    t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatches; ++b) {
        for (unsigned int i = 0; i < kChannels; ++i) {
            ca_array_get(DBR_DOUBLE, 1, ids[i], &values[i]);
        }
        ca_pend_io(10.0);
    }
    perBatch = secondsSince(t0) / kBatches;
    for (chid id : ids) {
        ca_clear_channel(id);
    }
    ca_context_destroy();
}

std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) {
        return out;
    }
    std::array<char, 4096> buf;
    while (fgets(buf.data(), buf.size(), p.get()) != nullptr) {
        out += buf.data();
    }
    return out;
}

/// The value after "key=" in the output, or a negative number when absent.
double field(const std::string& out, const std::string& key) {
    const std::string::size_type at = out.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size() + 1);
}

/// A function file for Octave: the A B B A rounds of two calls, `k` calls per block; prints
/// key_ratio (median over the rounds), key_min, key_max and the median times key_a and key_b.
const char* const kAbba = R"(function abba(key, fa, fb, rounds, k)
  ratios = zeros(1, rounds); ta = ratios; tb = ratios;
  for q = 1:rounds
    a1 = block(fa, k); b1 = block(fb, k); b2 = block(fb, k); a2 = block(fa, k);
    ratios(q) = (a1 + a2) / (b1 + b2);
    ta(q) = (a1 + a2) / 2;
    tb(q) = (b1 + b2) / 2;
  end
  printf('%s_ratio=%.9g\n%s_min=%.9g\n%s_max=%.9g\n%s_a=%.9g\n%s_b=%.9g\n', key, median(ratios), ...
         key, min(ratios), key, max(ratios), key, median(ta), key, median(tb));
end
function t = block(f, k)
  ts = zeros(1, k);
  for j = 1:k
    t0 = tic; f(); ts(j) = toc(t0);
  end
  t = median(ts);
end
)";

/// One A B B A row: the plug-in's median time, its ratio to the bare MEX and the range of the
/// rounds' ratios, here and in the summary table.
void abbaRow(const char* what, const char* summaryCall, const std::string& out, const std::string& key,
             double goal) {
    const double ratio = field(out, key + "_ratio");
    if (ratio < 0) {
        std::printf("%-46s %12s\n", what, "not run");
        return;
    }
    std::printf("%-46s %9.1f us %8.2fx  (rounds %.2f-%.2f; bare MEX %.1f us)  goal <= %.3gx\n", what,
                field(out, key + "_a") * 1e6, ratio, field(out, key + "_min"), field(out, key + "_max"),
                field(out, key + "_b") * 1e6, goal);
    benchSupport::ratioRow(std::string(summaryCall) + " vs bare MEX", field(out, key + "_a"), field(out, key + "_b"),
                           ratio, field(out, key + "_min"), field(out, key + "_max"), goal);
}

void row(const char* what, double seconds, double baseline, const char* goal) {
    if (seconds < 0) {
        std::printf("%-46s %12s\n", what, "not run");
        return;
    }
    std::printf("%-46s %9.1f us %8.2fx  %s\n", what, seconds * 1e6, baseline > 0 ? seconds / baseline : 0.0, goal);
}

/// A summary row of one timed loop against another (no rounds).
void loopRow(const std::string& call, double seconds, double baseline, double goalAtMost) {
    if (seconds > 0 && baseline > 0) {
        benchSupport::ratioRow(call, seconds, baseline, seconds / baseline, -1, -1, goalAtMost);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    // its client environment is set in this process for the children
    BenchIoc ioc("pelmo-gatewaybench", benchSupport::aoRecords("pelmoGatewayBench:ao", kChannels));

    double rawCall = 0;
    double rawBatch = 0;
    rawChannelAccess(calls, rawCall, rawBatch);

    std::ostringstream m;
    m << "n = " << calls << "; names = arrayfun(@(i) sprintf('pelmoGatewayBench:ao%d', i), 0:" << kChannels - 1
      << ", 'UniformOutput', false);"
      << "h = pelmo('open', names{1}); for k = 1:100, pelmo('get', h); end;"
      << "t = tic; for k = 1:n, pelmo('get', h); end; printf('pelmo=%.9g\\n', toc(t) / n);"
      << "rawGet('open', names{1}); for k = 1:100, rawGet('get'); end;"
      << "t = tic; for k = 1:n, rawGet('get'); end; printf('bare=%.9g\\n', toc(t) / n);"
      << "hs = pelmo('open', names); pelmo('getscalararray', hs);"
      << "t = tic; for k = 1:" << kBatches << ", [v, s] = pelmo('getscalararray', hs); end;"
      << "printf('many=%.9g\\n', toc(t) / " << kBatches << "); printf('manyStatus=%d\\n', s);"
      << "rawGet('openmany', names); rawGet('getmany'); rawGet('groupget');"
      << "abba('scalar', @() pelmo('getscalararray', hs), @() rawGet('getmany'), 11, 10);"
      << "evalc('pelmo(''definegroup'', ''gBench'', names)'); [g, s] = pelmo('getgroup', 'gBench');"
      << "printf('groupStatus=%d\\n', s);"
      << "abba('groupAlone', @() pelmo('getgroup', 'gBench'), @() rawGet('groupget'), 11, 5);"
      << "pelmo('close', hs); pelmo('getgroup', 'gBench');"
      << "abba('groupOnly', @() pelmo('getgroup', 'gBench'), @() rawGet('groupget'), 11, 5);"
      << "hs = pelmo('open', names); pelmo('getpvarray', hs);"
      << "abba('pvArray', @() pelmo('getpvarray', hs), @() rawGet('groupget'), 11, 5);"
      << "pelmo('close');";
    std::ofstream(ioc.dir() + "/abba.m") << kAbba;
    const std::string octave = run(std::string("'" OCTAVE_CLI "' --no-gui --norc --quiet --path '" PELMO_MEX_DIR
                                               "' --path '" PELMO_RAW_MEX_DIR "' --path '" + ioc.dir() + "' --eval \"") +
                                   m.str() + "\" 2>/dev/null");

    std::ostringstream py;
    py << "import os, time\n"
       << "os.environ.setdefault('PYEPICS_LIBCA', '" EPICS_CA_LIBRARY_FILE "')\n"
       << "import epics\n"
       << "pv = epics.PV('" << name(0) << "', auto_monitor=False)\n"
       << "pv.wait_for_connection(5)\n"
       << "for k in range(100): pv.get(use_monitor=False)\n"
       << "t = time.perf_counter()\n"
       << "for k in range(" << calls << "): pv.get(use_monitor=False)\n"
       << "print('pyepics=%.9g' % ((time.perf_counter() - t) / " << calls << "))\n";
    const std::string pyFile = ioc.dir() + "/pyget.py";
    std::ofstream(pyFile) << py.str();
    const std::string python = run("/usr/bin/python3 '" + pyFile + "' 2>/dev/null");

    std::printf("pelmo gateway reads, %d calls per measure, %u channels in the batch\n", calls, kChannels);
    row("raw ca_get + ca_pend_io (this program)", rawCall, rawCall, "baseline");
    row("raw ca_get + ca_pend_io (bare MEX)", field(octave, "bare"), rawCall, "");
    const double pelmo = field(octave, "pelmo");
    row("pelmo('get', h) vs this program", pelmo, rawCall, "goal <= 1.15x");
    row("pelmo('get', h) vs the bare MEX", pelmo, field(octave, "bare"), "goal <= 1.15x");
    row("pyepics PV.get, against pelmo('get', h)", field(python, "pyepics"), pelmo, "goal > 1x (pelmo faster)");
    std::printf("%-46s %9.1f us\n", "raw 1000 ca_array_get + one ca_pend_io", rawBatch * 1e6);
    row("pelmo('getscalararray', 1000 handles)", field(octave, "many"), rawBatch, "goal <= 1.2x");
    if (field(octave, "manyStatus") != 1) {
        std::printf("the batch read did not succeed (status %g)\n", field(octave, "manyStatus"));
    }
    std::printf("A B B A rounds in one Octave, against a bare MEX doing the same raw requests:\n");
    abbaRow("pelmo('getscalararray', 1000 handles)", "getscalararray of 1000", octave, "scalar", 1.3);
    abbaRow("pelmo('getgroup'), names also open alone", "getgroup of 1000 (names open too)", octave, "groupAlone", 1.2);
    abbaRow("pelmo('getgroup'), names open only in the group", "getgroup of 1000 (group only)", octave, "groupOnly",
            1.2);
    abbaRow("pelmo('getpvarray', 1000 handles)", "getpvarray of 1000", octave, "pvArray", 1.2);
    loopRow("get, one scalar, vs ca_get + pend in C++", pelmo, rawCall, 1.15);
    loopRow("get, one scalar, vs bare MEX", pelmo, field(octave, "bare"), 1.15);
    const double pyepics = field(python, "pyepics");
    if (pelmo > 0 && pyepics > 0) {
        benchSupport::summaryRow({"get, one scalar, vs pyepics PV.get", benchSupport::duration(pelmo),
                                  benchSupport::duration(pyepics), benchSupport::fixed("%.2fx", pelmo / pyepics),
                                  "1 run", "< 1x", benchSupport::verdict(pelmo < pyepics)});
    }
    loopRow("getscalararray of 1000 vs ca_array_get + pend in C++", field(octave, "many"), rawBatch, 1.2);
    if (field(octave, "groupStatus") != 1) {
        std::printf("the group read did not succeed (status %g)\n", field(octave, "groupStatus"));
    }
    return 0;
}
