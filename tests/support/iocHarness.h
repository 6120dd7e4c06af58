///
/// \file    iocHarness.h
/// \brief   The test IOC of a live test executable: a softIoc with the test database on a free
///          loopback port, started before the first test and stopped after the last.
///
/// On Windows (programs under wine) the IOC and its control stay on the Linux side: the
/// members are served by the agent the test runs under (tests/windows/iocAgentClient.cpp).
///
/// The executable's main (in iocHarness.cpp) starts the IOC and exports the client environment
/// (EPICS_CA_SERVER_PORT, EPICS_CA_ADDR_LIST=127.0.0.1, no auto address list, a raised
/// EPICS_CA_MAX_ARRAY_BYTES) before any test creates a channel-access context. Tests that kill,
/// restart or pause the IOC say so in their names and leave it running when they end.
///
#ifndef PELMO_TEST_IOC_HARNESS_H
#define PELMO_TEST_IOC_HARNESS_H

#include <chrono>
#include <functional>
#include <string>

namespace pelmoTest {

class TestIoc {
public:
    /// The one IOC of this executable.
    static TestIoc& instance();

    void start();    ///< start (again) on the same port; no-op when running
    void kill();     ///< SIGKILL the IOC: clients see their channels disconnect
    void restart();  ///< kill and start on the same port
    void pause();    ///< SIGSTOP: requests time out while the TCP connection stays
    void resume();   ///< SIGCONT
    void stop();     ///< IOC and caRepeater gone

    unsigned short port() const;
    const std::string& stateDir() const { return state_; }
    /// The client environment of the IOC as NAME=VALUE lines.
    std::string clientEnvironment() const;
    /// Runs an EPICS command-line tool (caget, caput, ...) with the client environment and
    /// returns its standard output.
    std::string tool(const std::string& nameAndArgs) const;

private:
    TestIoc();
    void ctl(const char* verb) const;
    std::string state_;
};

/// After `after`, SIGKILL to the paused IOC itself (the harness's kill resumes it first, and it
/// would answer), then the harness's kill, which waits until it is gone.
void killPausedIoc(std::chrono::milliseconds after);

/// Polls `done` every millisecond until it is true or `limit` has passed on the monotonic clock.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace pelmoTest

#endif  // PELMO_TEST_IOC_HARNESS_H
