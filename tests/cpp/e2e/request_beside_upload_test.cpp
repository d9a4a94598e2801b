// A small request on one connection of a tunnel while another connection of
// the same channel uploads in bulk over a link slower than the upload: the
// answer comes back while the upload is still far from done, and what of the
// upload reaches the backend between the request and its answer is about
// what the path carries at once, not the bulk the tunnel's sender queued.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/netns_pair.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/peer_process.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::NetnsPair;

constexpr std::uint64_t kBesideMiB = 1024 * 1024;
constexpr std::uint64_t kBesideUpload = 64 * kBesideMiB;  // about 13 s at the link's rate
constexpr std::size_t kBesideRequest = 64;
// The link: 40 Mbit/s each way, a queue of 100 ms.
const char* const kBesideLink = "tbf rate 40mbit burst 32kbit latency 100ms";

// Sends everything, or stops at the first failure or once `stop` is set.
bool beside_send_all(int fd, const std::uint8_t* p, std::size_t n, const std::atomic<bool>& stop) {
    while (n > 0 && !stop.load()) {
        const auto k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return n == 0;
}

bool beside_recv_exactly(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const auto k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// A connection whose first byte is 'R' is echoed; any other is read and
// counted.
class SinkOrEcho {
public:
    int port() const { return server_->port(); }
    std::uint64_t sunk() const { return sunk_.load(); }
    void start() {
        server_ = std::make_unique<TcpBackend>([this](int fd) { serve(fd); });
    }

private:
    void serve(int fd) {
        set_io_timeouts(fd, 60s);
        std::vector<std::uint8_t> buf(64 * 1024);
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        const bool echo = n > 0 && buf[0] == 'R';
        while (n > 0) {
            if (echo) {
                std::atomic<bool> never{false};
                if (!beside_send_all(fd, buf.data(), static_cast<std::size_t>(n), never)) return;
            } else {
                sunk_ += static_cast<std::uint64_t>(n);
            }
            n = ::recv(fd, buf.data(), buf.size(), 0);
        }
    }
    std::atomic<std::uint64_t> sunk_{0};
    std::unique_ptr<TcpBackend> server_;
};

TEST(RequestBesideUpload, TheAnswerComesBackAheadOfTheQueuedUpload) {
    std::string why;
    auto pair = NetnsPair::make("beside", 91, why);
    if (!pair) GTEST_SKIP() << "no network namespaces: " << why;
    if (!pair->shape(kBesideLink)) GTEST_SKIP() << "no traffic shaping here";
    SinkOrEcho backend;
    NetnsPair::in_netns(pair->ns_b(), [&] { backend.start(); });

    const json server = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
    const json gateway = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.port()}};
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PeerProcess gateway_end(NQW_TUNNEL_PEER, "gateway", fds[1], true, gateway.dump(), NetnsPair::exec_prefix(pair->ns_b()));
    PeerProcess server_end(NQW_TUNNEL_PEER, "server", fds[0], true, server.dump(), NetnsPair::exec_prefix(pair->ns_a()));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(server_end.started() && gateway_end.started());
    auto addr = server_end.wait_for("listen ", 60s);
    ASSERT_TRUE(addr) << "no listen line";
    ASSERT_TRUE(server_end.wait_for("ready", 60s));
    ASSERT_TRUE(gateway_end.wait_for("ready", 60s));

    int request_fd = -1, upload_fd = -1;
    NetnsPair::in_netns(pair->ns_a(), [&] {
        request_fd = connect_loopback(*addr);
        upload_fd = connect_loopback(*addr);
    });
    ASSERT_GE(request_fd, 0);
    ASSERT_GE(upload_fd, 0);
    set_io_timeouts(request_fd, 30s);
    set_io_timeouts(upload_fd, 30s);
    std::vector<std::uint8_t> request(kBesideRequest, 'R'), answer(kBesideRequest);
    std::atomic<bool> stop{false};
    // The request connection is open end to end before the upload begins.
    ASSERT_TRUE(beside_send_all(request_fd, request.data(), request.size(), stop));
    ASSERT_TRUE(beside_recv_exactly(request_fd, answer.data(), answer.size()));

    std::thread upload([&] {
        std::vector<std::uint8_t> chunk(256 * 1024, 'u');
        for (std::uint64_t sent = 0; sent < kBesideUpload && beside_send_all(upload_fd, chunk.data(), chunk.size(), stop);)
            sent += chunk.size();
        ::shutdown(upload_fd, SHUT_WR);
    });
    // Well under way: every queue on the way is as full as it gets.
    const bool flowing = test::wait_until([&] { return backend.sunk() >= 4 * kBesideMiB; }, 30s);
    std::uint64_t ahead = 0, before = 0;
    bool answered = false;
    if (flowing) {
        before = backend.sunk();
        answered = beside_send_all(request_fd, request.data(), request.size(), stop) &&
                   beside_recv_exactly(request_fd, answer.data(), answer.size());
        ahead = backend.sunk() - before;
    }
    const std::uint64_t done_at_answer = backend.sunk();
    stop = true;
    ::shutdown(upload_fd, SHUT_RDWR);
    upload.join();
    ::close(upload_fd);
    ::close(request_fd);

    ASSERT_TRUE(flowing) << "the upload never got going: " << backend.sunk() << " bytes at the backend";
    ASSERT_TRUE(answered) << "no answer to the request";
    EXPECT_EQ(answer, request);
    EXPECT_LT(done_at_answer, kBesideUpload / 2) << "the upload was nearly done before the answer came";
    std::printf("[ beside an upload ] %.2f MiB of the upload reached the backend between the request and its answer\n",
                double(ahead) / kBesideMiB);
    // Less than the sender's budget and the data channel's fixed buffer
    // together (4.5 MiB), which all went ahead of a request in one line: what
    // is left is the path's window, the link's queue and the sized buffer.
    EXPECT_LT(ahead, 4 * kBesideMiB) << "the request waited behind " << double(ahead) / kBesideMiB << " MiB of the upload";
}

}  // namespace
}  // namespace nqw::e2e
