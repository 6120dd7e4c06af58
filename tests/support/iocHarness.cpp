/*
 * Runs a live test program against an IOC of its own and supplies the control functions the tests
 * call. main registers an environment whose SetUp starts the IOC and copies its client settings
 * into this process, and whose TearDown stops it again. The verbs of TestIoc go through ctl, which
 * runs the iocctl script on one state folder; the process id, port and client settings are read
 * back from files there. The folder outlives the tests and is removed only after the last verb has
 * run.
 */
#include "iocHarness.h"

#include "zelkTestSeams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "testEnv.h"

namespace pelmoTest {

namespace {

// The client half of the environment of the IOC: set in this process before any context exists.
void exportClientEnvironment() {
    // The settings come from the env file in the state folder, so the start must have returned
    // before this runs.
    std::istringstream in(TestIoc::instance().clientEnvironment());
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Cuts at the first '=' only, so a value may itself contain one: "A=b=c" sets A to "b=c".
        // Lines without '=' are skipped.
        if (eq != std::string::npos) {
            setEnv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        }
    }
}

class IocEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        TestIoc::instance().start();
        exportClientEnvironment();
    }
    void TearDown() override { TestIoc::instance().stop(); }
};

}  // namespace

TestIoc& TestIoc::instance() {
    // Built on the first call, which also makes the state folder.
    static TestIoc ioc;
    return ioc;
}

void TestIoc::start() { ctl("start"); }
void TestIoc::kill() { ctl("kill"); }
void TestIoc::restart() { ctl("restart"); }
void TestIoc::resume() { ctl("resume"); }
void TestIoc::stop() { ctl("stop"); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            // One last look, because the condition may have come true between the check above and
            // the reading of the clock.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#ifndef _WIN32
namespace {

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes: close, add an escaped one,
            // reopen. it's becomes 'it'\''s'.
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string iocctl() { return std::string(PELMO_IOC_DIR) + "/iocctl"; }

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
}

}  // namespace

TestIoc::TestIoc() {
    char tmpl[] = "/tmp/pelmo-ioc.XXXXXX";
    // mkdtemp writes the final name into tmpl itself, so this must be a writable array, copied to
    // state_ before it goes out of scope.
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) {
        throw std::runtime_error("cannot make the IOC state folder");
    }
    state_ = d;
}

void TestIoc::ctl(const char* verb) const {
    std::string cmd = "PELMO_IOC_OWNER=" + std::to_string(getpid()) + " PELMO_EPICS_BIN=" + shellQuote(PELMO_EPICS_BIN) + " " + shellQuote(iocctl()) + " " +
                      verb + " " + shellQuote(state_);
    // Blocks until the script ends; a non-zero exit or a shell that could not be run becomes an
    // exception.
    if (std::system(cmd.c_str()) != 0) {
        throw std::runtime_error(std::string("iocctl ") + verb + " failed");
    }
}

// SIGSTOP reaches the IOC's threads one by one: a request sent right after the signal could
// still be answered. The pause is done when every thread of the IOC shows the stopped state.
void TestIoc::pause() {
    ctl("pause");
    const std::string pid = readFile(state_ + "/ioc.pid");
    const std::string tasks = "/proc/" + pid.substr(0, pid.find_first_of(" \n")) + "/task";
    waitFor(
        [&] {
            DIR* d = opendir(tasks.c_str());
            if (d == nullptr) {
                return true;  // no such process: nothing answers
            }
            bool stopped = true;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') {
                    continue;
                }
                const std::string stat = readFile(tasks + "/" + e->d_name + "/stat");
                // The command name stands in parentheses and may itself hold spaces or ')', so the
                // search is from the right. In "4711 (softIoc) T 1" the state letter is two places
                // after the last ')'.
                const std::string::size_type close = stat.rfind(')');
                // A zombie main thread (softIoc -S) counts as stopped.
                if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T' &&
                    stat[close + 2] != 't' && stat[close + 2] != 'Z') {
                    stopped = false;
                }
            }
            closedir(d);
            return stopped;
        },
        std::chrono::milliseconds(5000));
}

unsigned short TestIoc::port() const {
    // stoi stops at the first non-digit, so a trailing newline does no harm; an empty or missing
    // file makes it throw.
    return static_cast<unsigned short>(std::stoi(readFile(state_ + "/port")));
}

std::string TestIoc::clientEnvironment() const { return readFile(state_ + "/env"); }

std::string TestIoc::tool(const std::string& nameAndArgs) const {
    // The environment of this process already holds the client settings.
    std::string cmd = std::string(PELMO_EPICS_BIN) + "/" + nameAndArgs + " 2>&1";
    std::string out;
    // The command passes through the shell, which splits the arguments, and error messages arrive
    // mixed into the returned text.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

void killPausedIoc(std::chrono::milliseconds after) {
    std::this_thread::sleep_for(after);
    std::ifstream in(TestIoc::instance().stateDir() + "/ioc.pid");
    pid_t pid = 0;
    // A zero or negative pid would make kill signal a whole process group.
    if (in >> pid && pid > 0) {
        ::kill(pid, SIGKILL);
    }
    TestIoc::instance().kill();
}
#endif  // _WIN32

}  // namespace pelmoTest

namespace {

/// Fails a test at whose many-channel batches a record's progress mirror disagreed with its field.
class MirrorCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { zelkTestSeams::clearMirrorMismatches(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        // Googletest calls listeners in reverse order for end events, so this failure is recorded
        // before the default printer reports the test's result.
        EXPECT_EQ(0u, zelkTestSeams::mirrorMismatches()) << "records whose progress mirror disagreed at a batch end";
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new pelmoTest::IocEnvironment);
    zelkTestSeams::checkMirrorsAtBatchEnd(true);
    ::testing::UnitTest::GetInstance()->listeners().Append(new MirrorCheck);
    int rc = RUN_ALL_TESTS();
#ifndef _WIN32
    // Must follow RUN_ALL_TESTS, since stopping the IOC still uses this folder.
    std::string state = pelmoTest::TestIoc::instance().stateDir();
    std::system(("rm -rf '" + state + "'").c_str());
#endif
    return rc;
}
