// Error messages from a server must not end the host process: channel access's own exception
// handler aborts for every status of error or fatal severity, so the library installs its own,
// which prints. The server here is a small one of the test's own on loopback: it answers one
// search and one channel creation, then sends CA_PROTO_ERROR messages when the test asks. (The
// harness IOC of this executable is not used.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <caProto.h>
#include <gtest/gtest.h>

#include "captureStdout.h"
#include "connect.h"
#include "iocHarness.h"

using pelmoTest::waitFor;
using namespace std::chrono_literals;

namespace {

const unsigned short kMinorVersion = 13;
const unsigned int kServerId = 7;

void put16(std::vector<unsigned char>& b, unsigned int v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void put32(std::vector<unsigned char>& b, unsigned int v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

unsigned int get16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
unsigned int get32(const unsigned char* p) { return (get16(p) << 16) | get16(p + 2); }

void header(std::vector<unsigned char>& b, unsigned int cmd, unsigned int postsize, unsigned int type,
            unsigned int count, unsigned int p1, unsigned int p2) {
    put16(b, cmd);
    put16(b, postsize);
    put16(b, type);
    put16(b, count);
    put32(b, p1);
    put32(b, p2);
}

int boundSocket(int type, unsigned short& port) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

/// A channel-access server of one channel, on loopback only.
class LoopbackServer {
public:
    LoopbackServer() {
        udp_ = boundSocket(SOCK_DGRAM, udpPort_);
        listen_ = boundSocket(SOCK_STREAM, tcpPort_);
        if (udp_ >= 0 && listen_ >= 0 && ::listen(listen_, 4) == 0) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int s : {udp_, listen_, conn_.load()}) {
            if (s >= 0) {
                ::close(s);
            }
        }
    }

    bool ready() const { return thread_.joinable(); }
    unsigned short searchPort() const { return udpPort_; }

    /// An error message about a request the client never made (a monitor cancel), with the
    /// status given, followed by an access-rights change: the client handles a circuit's
    /// messages in order, so the rights it then shows tell that the error was handled.
    void sendErrorThenRights(int status, const char* context, unsigned int rights) {
        std::vector<unsigned char> m;
        const std::size_t text = std::strlen(context) + 1;
        const std::size_t body = (sizeof(caHdr) + text + 7) / 8 * 8;
        header(m, CA_PROTO_ERROR, static_cast<unsigned int>(body), 0, 0, cid_, static_cast<unsigned int>(status));
        header(m, CA_PROTO_EVENT_CANCEL, 0, DBR_DOUBLE, 1, kServerId, 4096);
        m.insert(m.end(), context, context + text);
        m.resize(sizeof(caHdr) + body, 0);
        header(m, CA_PROTO_ACCESS_RIGHTS, 0, 0, 0, cid_, rights);
        send(m);
    }

private:
    void send(const std::vector<unsigned char>& m) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        std::size_t done = 0;
        while (done < m.size()) {
            const ssize_t n = ::send(conn_, m.data() + done, m.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void run() {
        std::vector<unsigned char> stream;
        while (!stop_) {
            pollfd fds[3] = {{udp_, POLLIN, 0}, {listen_, POLLIN, 0}, {conn_, POLLIN, 0}};
            if (::poll(fds, conn_ >= 0 ? 3 : 2, 50) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                answerSearch();
            }
            if ((fds[1].revents & POLLIN) && conn_ < 0) {
                conn_ = ::accept(listen_, nullptr, nullptr);
            }
            if (conn_ >= 0 && (fds[2].revents & POLLIN)) {
                unsigned char buf[4096];
                const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
                if (n > 0) {
                    stream.insert(stream.end(), buf, buf + n);
                    serve(stream);
                } else {
                    // The client closed the circuit: so does the server, which the client waits for.
                    std::lock_guard<std::mutex> lock(sendMutex_);
                    ::close(conn_);
                    conn_ = -1;
                }
            }
        }
    }

    /// Every search is answered: this server has the channel whatever its name.
    void answerSearch() {
        unsigned char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(caHdr)) <= n;) {
            const unsigned char* h = buf + at;
            if (get16(h) == CA_PROTO_SEARCH) {
                std::vector<unsigned char> r;
                header(r, CA_PROTO_SEARCH, 8, tcpPort_, 0, 0xffffffffu, get32(h + 8));
                put16(r, kMinorVersion);
                r.resize(r.size() + 6, 0);
                ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            at += static_cast<ssize_t>(sizeof(caHdr) + get16(h + 2));
        }
    }

    /// The creation is answered; the connection-time gets are left unanswered.
    void serve(std::vector<unsigned char>& stream) {
        std::size_t at = 0;
        while (stream.size() - at >= sizeof(caHdr)) {
            const unsigned char* h = stream.data() + at;
            std::size_t size = sizeof(caHdr) + get16(h + 2);
            if (get16(h + 2) == 0xffff) {
                if (stream.size() - at < sizeof(caHdr) + 8) {
                    break;
                }
                size = sizeof(caHdr) + 8 + get32(h + 16);
            }
            if (stream.size() - at < size) {
                break;
            }
            if (get16(h) == CA_PROTO_CREATE_CHAN) {
                cid_ = get32(h + 8);
                std::vector<unsigned char> r;
                header(r, CA_PROTO_VERSION, 0, 0, kMinorVersion, 0, 0);
                header(r, CA_PROTO_ACCESS_RIGHTS, 0, 0, 0, cid_, CA_PROTO_ACCESS_RIGHT_READ | CA_PROTO_ACCESS_RIGHT_WRITE);
                header(r, CA_PROTO_CREATE_CHAN, 0, DBR_DOUBLE, 1, cid_, kServerId);
                send(r);
            }
            at += size;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }

    int udp_ = -1;
    int listen_ = -1;
    std::atomic<int> conn_{-1};
    std::atomic<unsigned int> cid_{0};
    unsigned short udpPort_ = 0;
    unsigned short tcpPort_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex sendMutex_;
    std::thread thread_;
};

TEST(ConnectException, ServerErrorsOfErrorAndFatalSeverityArePrintedAndTheProcessLives) {
    LoopbackServer server;
    ASSERT_TRUE(server.ready());
    // Before the context exists: channel access reads its environment when the context is made.
    setenv("EPICS_CA_SERVER_PORT", std::to_string(server.searchPort()).c_str(), 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);

    Connect zc;
    ASSERT_EQ(ECA_NORMAL, zc.init());
    unsigned int h = 0;
    pelmoTest::captureStdout([&] { zc.open("pelmoLoopback:value", h); });
    ASSERT_NE(0u, h);
    ASSERT_TRUE(waitFor([&] { return zc.isChannelConnected(h) && zc.getWriteAccess(h); }, 20000ms));

    const struct {
        int status;
        const char* context;
        unsigned int rightsAfter;
    } rows[] = {
        {ECA_INTERNAL, "fatal from the loopback server", CA_PROTO_ACCESS_RIGHT_READ},
        {ECA_BADMONID, "error from the loopback server",
         CA_PROTO_ACCESS_RIGHT_READ | CA_PROTO_ACCESS_RIGHT_WRITE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.context);
        const bool writable = (r.rightsAfter & CA_PROTO_ACCESS_RIGHT_WRITE) != 0;
        const std::string out = pelmoTest::captureStdout([&] {
            server.sendErrorThenRights(r.status, r.context, r.rightsAfter);
            EXPECT_TRUE(waitFor([&] { return zc.getWriteAccess(h) == writable; }, 20000ms));
        });
        EXPECT_NE(std::string::npos, out.find("CA.Client.Exception...")) << out;
        EXPECT_NE(std::string::npos, out.find(std::string("    Status: \"") + ca_message(r.status) + "\"")) << out;
        EXPECT_NE(std::string::npos, out.find(r.context)) << out;
        EXPECT_NE(std::string::npos, out.find("with channel=unknown")) << out;
    }
    EXPECT_TRUE(zc.isChannelConnected(h));

    pelmoTest::captureStdout([&] { zc.terminate(); });
    ca_context_destroy();
}

}  // namespace
