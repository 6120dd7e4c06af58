// Error messages from a server must not end the host process: channel access's own exception
// handler aborts for every status of error or fatal severity, so the library installs its own,
// which prints. The server here is a small one of the test's own on loopback: it answers one
// search and one channel creation, then sends CA_PROTO_ERROR messages when the test asks. (The
// harness IOC of this executable is not used.) Its sockets are EPICS's portable ones (osiSock),
// so it serves on Windows too.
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
#include <osiSock.h>

#include "captureStdout.h"
#include "connect.h"
#include "iocHarness.h"
#include "testEnv.h"
#include "tsanWithoutLockOrder.h"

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

#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;  // a closed circuit is an error return, not SIGPIPE
#else
const int kSendFlags = 0;  // no SIGPIPE on Windows
#endif

SOCKET boundSocket(int type, unsigned short& port) {
    const SOCKET s = epicsSocketCreate(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    osiSocklen_t len = sizeof a;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s != INVALID_SOCKET) {
            epicsSocketDestroy(s);
        }
        return INVALID_SOCKET;
    }
    port = ntohs(a.sin_port);
    return s;
}

/// A channel-access server of one channel, on loopback only.
class LoopbackServer {
public:
    LoopbackServer() {
        socketsAttached_ = osiSockAttach() != 0;  // Windows sockets need it before any use
        udp_ = boundSocket(SOCK_DGRAM, udpPort_);
        listen_ = boundSocket(SOCK_STREAM, tcpPort_);
        if (udp_ != INVALID_SOCKET && listen_ != INVALID_SOCKET && ::listen(listen_, 4) == 0) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (SOCKET s : {udp_, listen_, conn_.load()}) {
            if (s != INVALID_SOCKET) {
                epicsSocketDestroy(s);
            }
        }
        if (socketsAttached_) {
            osiSockRelease();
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
            const auto n = ::send(conn_, reinterpret_cast<const char*>(m.data() + done),
                                  static_cast<int>(m.size() - done), kSendFlags);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void run() {
        std::vector<unsigned char> stream;
        while (!stop_) {
            const SOCKET conn = conn_;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(udp_, &readable);
            FD_SET(listen_, &readable);
            SOCKET highest = udp_ > listen_ ? udp_ : listen_;
            if (conn != INVALID_SOCKET) {
                FD_SET(conn, &readable);
                highest = conn > highest ? conn : highest;
            }
            timeval wait = {0, 50000};
            if (::select(static_cast<int>(highest + 1), &readable, nullptr, nullptr, &wait) <= 0) {
                continue;
            }
            if (FD_ISSET(udp_, &readable)) {
                answerSearch();
            }
            if (FD_ISSET(listen_, &readable) && conn == INVALID_SOCKET) {
                conn_ = ::accept(listen_, nullptr, nullptr);
            }
            if (conn != INVALID_SOCKET && FD_ISSET(conn, &readable)) {
                unsigned char buf[4096];
                const auto n = ::recv(conn, reinterpret_cast<char*>(buf), sizeof buf, 0);
                if (n > 0) {
                    stream.insert(stream.end(), buf, buf + n);
                    serve(stream);
                } else {
                    // The client closed the circuit: so does the server, which the client waits for.
                    std::lock_guard<std::mutex> lock(sendMutex_);
                    epicsSocketDestroy(conn);
                    conn_ = INVALID_SOCKET;
                }
            }
        }
    }

    /// Every search is answered: this server has the channel whatever its name.
    void answerSearch() {
        unsigned char buf[1500];
        sockaddr_in from{};
        osiSocklen_t len = sizeof from;
        const long n = static_cast<long>(
            ::recvfrom(udp_, reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len));
        for (long at = 0; at + static_cast<long>(sizeof(caHdr)) <= n;) {
            const unsigned char* h = buf + at;
            if (get16(h) == CA_PROTO_SEARCH) {
                std::vector<unsigned char> r;
                header(r, CA_PROTO_SEARCH, 8, tcpPort_, 0, 0xffffffffu, get32(h + 8));
                put16(r, kMinorVersion);
                r.resize(r.size() + 6, 0);
                ::sendto(udp_, reinterpret_cast<const char*>(r.data()), static_cast<int>(r.size()), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
            at += static_cast<long>(sizeof(caHdr) + get16(h + 2));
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

    bool socketsAttached_ = false;
    SOCKET udp_ = INVALID_SOCKET;
    SOCKET listen_ = INVALID_SOCKET;
    std::atomic<SOCKET> conn_{INVALID_SOCKET};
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
    pelmoTest::setEnv("EPICS_CA_SERVER_PORT", std::to_string(server.searchPort()).c_str());
    pelmoTest::setEnv("EPICS_CA_ADDR_LIST", "127.0.0.1");
    pelmoTest::setEnv("EPICS_CA_AUTO_ADDR_LIST", "NO");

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
