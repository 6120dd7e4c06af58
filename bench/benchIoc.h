// What the benchmarks share: their own IOC, started through tests/ioc/iocctl on a free loopback
// port from a generated database, and the opening of their channel lists.
#ifndef PELMO_BENCH_IOC_H
#define PELMO_BENCH_IOC_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace benchSupport {

/// Switches the library's diagnostics (its lines on std::cout) off while it lives: a benchmark's
/// output is its table. The benchmark's own report goes to report(), the original standard output.
class QuietLibrary {
public:
    QuietLibrary() : report_(std::cout.rdbuf()), shown_(std::cout.rdbuf(&null_)) {}
    ~QuietLibrary() {
        report_.flush();
        std::cout.rdbuf(shown_);
    }
    QuietLibrary(const QuietLibrary&) = delete;
    QuietLibrary& operator=(const QuietLibrary&) = delete;
    std::ostream& report() { return report_; }

private:
    struct Null : std::streambuf {
        int overflow(int c) override { return c == EOF ? 0 : c; }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } null_;
    std::ostream report_;
    std::streambuf* shown_;
};

inline std::string repoDir() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/bench/"));
}

/// prefix0 .. prefix<n-1>.
inline std::vector<std::string> channelNames(const std::string& prefix, int n) {
    std::vector<std::string> v;
    v.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
        v.push_back(prefix + std::to_string(i));
    }
    return v;
}

/// n ao records prefix0 .. prefix<n-1>, each holding its index from the start.
inline std::string aoRecords(const std::string& prefix, int n) {
    std::string db;
    for (int i = 0; i < n; ++i) {
        db += "record(ao, \"" + prefix + std::to_string(i) + "\") { field(VAL, \"" + std::to_string(i) +
              "\") field(PINI, \"YES\") }\n";
    }
    return db;
}

/// Opens the channels and waits up to 5 s for all of them to connect.
template <typename Library>
void openAndWait(Library& library, const std::vector<std::string>& names, std::vector<unsigned int>& handles) {
    library.open(names, handles);
    const unsigned int n = static_cast<unsigned int>(handles.size());
    for (int k = 0; k < 500 && !library.initCallbackComplete(handles.data(), n); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// The benchmark's own IOC, serving `database`. Its client environment is set in this process
/// (and so in its children); at the end the IOC is stopped and its state folder removed.
class BenchIoc {
public:
    /// `stem` names the state folder, /tmp/<stem>.XXXXXX.
    BenchIoc(const std::string& stem, const std::string& database) {
        std::string tmpl = "/tmp/" + stem + ".XXXXXX";
        const char* d = mkdtemp(&tmpl[0]);
        state_ = d != nullptr ? d : "/tmp/" + stem;
        const std::string db = state_ + "/bench.db";
        std::ofstream(db) << database;
        ok_ = ctl("start", "PELMO_IOC_DB=" + db + " ");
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
    BenchIoc(const BenchIoc&) = delete;
    BenchIoc& operator=(const BenchIoc&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return state_; }

private:
    bool ctl(const char* verb, const std::string& env) {
        const std::string cmd = env + "PELMO_IOC_OWNER=" + std::to_string(getpid()) + " '" + repoDir() +
                                "/tests/ioc/iocctl' " + verb + " '" + state_ + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::cerr << "iocctl " << verb << " failed" << std::endl;
            return false;
        }
        return true;
    }
    std::string state_;
    bool ok_ = false;
};

}  // namespace benchSupport

#endif
