// The test IOC of a Windows test program under wine: a Windows program can neither signal nor
// watch the Linux softIoc, so every control request goes to the agent the program runs under
// (tests/windows/ioc-agent), which serves it with tests/ioc/iocctl on the Linux side.
#include "iocHarness.h"

#include <winsock2.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace pelmoTest {

namespace {

struct Reply {
    int status;          // 0: done
    std::string output;  // what the request printed
};

/// One request: one loopback connection, one line out; the status line and the output back.
Reply ask(const std::string& request) {
    static const bool socketsReady = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    const char* where = std::getenv("PELMO_IOC_AGENT");
    if (!socketsReady || where == nullptr || std::strchr(where, ':') == nullptr) {
        throw std::runtime_error("no IOC agent (PELMO_IOC_AGENT): run the program under tests/windows/ioc-agent");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(std::atoi(std::strrchr(where, ':') + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback whatever the host part says
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        throw std::runtime_error("no socket for the IOC agent");
    }
    const std::string line = request + "\n";
    std::string all;
    bool sent = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    for (std::size_t done = 0; sent && done < line.size();) {
        const int n = send(s, line.data() + done, static_cast<int>(line.size() - done), 0);
        sent = n > 0;
        done += sent ? static_cast<std::size_t>(n) : 0;
    }
    if (sent) {
        shutdown(s, SD_SEND);
        char buf[4096];
        int n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
    }
    closesocket(s);
    const std::string::size_type nl = all.find('\n');
    if (nl == std::string::npos) {
        throw std::runtime_error("the IOC agent did not answer \"" + request + "\"");
    }
    return {std::atoi(all.substr(0, nl).c_str()), all.substr(nl + 1)};
}

}  // namespace

TestIoc::TestIoc() : state_(ask("state").output) {}

void TestIoc::ctl(const char* verb) const {
    std::string request = std::string("ctl ") + verb;
    // A database named for the next start reaches iocctl as on Linux: through PELMO_IOC_DB.
    if (const char* db = std::getenv("PELMO_IOC_DB")) {
        request += std::string(" PELMO_IOC_DB=") + db;
    }
    const Reply r = ask(request);
    if (r.status != 0) {
        throw std::runtime_error(std::string("iocctl ") + verb + " failed: " + r.output);
    }
}

// The agent answers once every thread of the IOC shows the stopped state.
void TestIoc::pause() { ctl("pause"); }

unsigned short TestIoc::port() const { return static_cast<unsigned short>(std::stoi(ask("port").output)); }

std::string TestIoc::clientEnvironment() const { return ask("env").output; }

std::string TestIoc::tool(const std::string& nameAndArgs) const { return ask("tool " + nameAndArgs).output; }

void killPausedIoc(std::chrono::milliseconds after) {
    std::this_thread::sleep_for(after);
    ask("sigkill");
    TestIoc::instance().kill();
}

}  // namespace pelmoTest
