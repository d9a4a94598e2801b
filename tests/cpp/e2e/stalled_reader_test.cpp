// One end of a tunnelled connection stops reading while the other pushes far
// more than a connection may hold: a backend that accepts and never reads,
// or a local client that never reads. The connection is closed at its cap,
// both its ends see it end, the process's memory stays within the cap and a
// fixed margin, and a connection on another channel of the same tube keeps
// carrying its checked stream meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process_memory.hpp"
#include "common/warn_records.hpp"
#include "e2e/e2e_support.hpp"
#include "router/router_test_support.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kCap = 8 * kMiB;
constexpr std::uint64_t kPushLimit = 128 * kMiB;
// Bytes in flight on the data channel, in socket-side buffers and freed
// but not yet returned memory, over the cap.
constexpr std::uint64_t kMargin = 40 * kMiB;
constexpr std::uint64_t kSideUp = 2 * kMiB + 11, kSideDown = 2 * kMiB + 7;
constexpr std::uint32_t kSideUpSeed = 21, kSideDownSeed = 23;
constexpr int kIoLimitS = 20;
const char* const kCapWarning = "Connection exceeded its buffer cap, closing it (channel_id: ";

double mib(std::uint64_t b) { return static_cast<double>(b) / kMiB; }

// A port-forward backend: its first connection is handed to the test and
// held open, unread, until the test lets it go (or its peer hangs up);
// every later one exchanges checked streams.
class HoldFirstBackend {
public:
    ~HoldFirstBackend() { release(); }
    int port() const { return server_.port(); }
    // The held connection's socket, once the backend has accepted it.
    int held_fd(std::chrono::seconds limit) {
        if (fd_future_.wait_for(limit) != std::future_status::ready) return -1;
        return fd_future_.get();
    }
    std::vector<Received> checked() {
        std::lock_guard lk(m_);
        return checked_;
    }
    void release() {
        std::lock_guard lk(m_);
        if (!released_) released_promise_.set_value();
        released_ = true;
    }

private:
    void serve(int fd) {
        if (first_.exchange(false)) {
            fd_promise_.set_value(fd);
            (void)released_future_.wait_for(60s);
            return;
        }
        auto got = exchange_checked(fd, kSideDown, kSideDownSeed, kSideUpSeed, kIoLimitS);
        std::lock_guard lk(m_);
        checked_.push_back(got);
    }

    std::atomic<bool> first_{true};
    std::promise<int> fd_promise_;
    std::future<int> fd_future_ = fd_promise_.get_future();
    std::promise<void> released_promise_;
    std::shared_future<void> released_future_ = released_promise_.get_future().share();
    std::mutex m_;
    bool released_ = false;
    std::vector<Received> checked_;
    TcpBackend server_{[this](int fd) { serve(fd); }};
};

// A second channel on the server tube (a conversation of its own, made
// through the registry on the same tube) with its own loopback listener;
// its address once the gateway took the channel in, else empty.
std::string open_side_channel(InProcessTunnel& t, const std::string& conversation) {
    const auto addr = "127.0.0.1:" + std::to_string(test::free_port());
    registry::CreateTubeRequest r;
    r.tube_id = t.server->id;
    r.conversation_id = conversation;
    r.settings = {{"conversationType", "tunnel"}, {"local_listen_addr", addr}};
    r.callback_token = "token-tunnel";
    r.client_version = "test-1.0";
    r.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
    r.signal_sender = t.server_signals.sender();
    auto made = on_runtime(t.registry().create_tube_via_actor(r));
    if (!made.ok() || made.value()["tube_id"] != t.server->id) return {};
    const bool taken = test::wait_until(
        [&] { return t.gateway->channel_metadata(conversation).has_value(); }, 20000ms);
    return taken ? addr : std::string{};
}

struct PushOutcome {
    std::uint64_t pushed = 0;
    int error = 0;  // errno of the send that failed; 0 when the limit was reached
};

// Pushes up to kPushLimit from `fd` until a send fails (a send that waits
// longer than its time-out fails with EAGAIN).
PushOutcome push(int fd) {
    test::set_io_timeouts(fd, std::chrono::seconds(5));
    std::vector<std::uint8_t> buf(256 * 1024);
    ByteSequence(99).fill(buf.data(), buf.size());
    PushOutcome out;
    while (out.pushed < kPushLimit) {
        const auto n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            out.error = n < 0 ? errno : EPIPE;
            return out;
        }
        out.pushed += static_cast<std::uint64_t>(n);
    }
    return out;
}

// True once `fd` shows its connection ended: reads (at most `most` bytes,
// each read waiting at most 2 s) reach EOF or a connection error.
bool reads_to_end(int fd, std::uint64_t most) {
    test::set_io_timeouts(fd, std::chrono::seconds(2));
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    while (total <= most) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        total += static_cast<std::uint64_t>(n);
    }
    return false;
}

// The pushing end sees its connection end: its push failed on a closed
// connection, or it reads EOF or an error within a few seconds.
bool pusher_saw_end(int fd, const PushOutcome& p) {
    if (p.error == EPIPE || p.error == ECONNRESET) return true;
    pollfd pfd{fd, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 5000) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct StallCase {
    bool backend_pushes;  // else the local client pushes into a backend that never reads
    const char* name;
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StalledReader : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledReader, ConnectionIsClosedAtItsCapAndAnotherChannelKeepsFlowing) {
    const auto& param = GetParam();
    router::test::ScopedEnv cap("NORVEL_GATEWAY_CONNECTION_BUFFER_BYTES", std::to_string(kCap));
    auto& warnings = test::WarnRecords::get();
    HoldFirstBackend backend;
    InProcessTunnel t;
    auto o = InProcessTunnel::forwarding_to(backend.port(), std::string("conv-stall-") + param.name);
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());
    const auto side_addr = open_side_channel(t, o.conversation + "-side");
    ASSERT_FALSE(side_addr.empty()) << "no second channel on the tube";

    const int local = connect_loopback(t.listen_addr());
    ASSERT_GE(local, 0);
    const int held = backend.held_fd(20s);
    ASSERT_GE(held, 0) << "the backend never got the connection";
    const int pusher = param.backend_pushes ? held : local;
    const int stalled = param.backend_pushes ? local : held;

    const auto before = test::rss_bytes();
    test::PeakRss peak;
    // The other channel's stream runs while the push fills the first one.
    std::promise<Received> side_done;
    auto side_result = side_done.get_future();
    std::thread side([&] {
        int fd = -1;
        test::wait_until([&] { return (fd = connect_loopback(side_addr)) >= 0; }, 10000ms);
        Received got;
        if (fd >= 0) got = exchange_checked(fd, kSideUp, kSideUpSeed, kSideDownSeed, kIoLimitS);
        if (fd >= 0) ::close(fd);
        side_done.set_value(got);
    });
    const auto pushed = push(pusher);
    const auto peak_bytes = peak.bytes();
    const bool pusher_end = pusher_saw_end(pusher, pushed);
    const bool stalled_end = reads_to_end(stalled, kPushLimit + 16 * kMiB);
    side.join();
    const auto side_got = side_result.get();
    std::printf("[ stall %s ] pushed %.1f MiB (send error %d), RSS before %.1f MiB, peak %.1f MiB (+%.1f MiB)\n",
                param.name, mib(pushed.pushed), pushed.error, mib(before), mib(peak_bytes),
                mib(peak_bytes > before ? peak_bytes - before : 0));

    EXPECT_LT(pushed.pushed, kPushLimit) << "the push of " << mib(kPushLimit)
                                         << " MiB into a reader that never reads was never stopped";
    EXPECT_TRUE(pusher_end) << "the pushing end's connection did not end (send error " << pushed.error << ")";
    EXPECT_TRUE(stalled_end) << "the stalled end's connection did not end";
#if !defined(__SANITIZE_ADDRESS__)
    // Under ASan freed blocks wait in its quarantine, so RSS says nothing of
    // what is held; the push's end above is the bound there.
    EXPECT_LE(peak_bytes, before + kCap + kMargin)
        << "RSS grew by " << mib(peak_bytes - before) << " MiB; cap " << mib(kCap) << " MiB + margin " << mib(kMargin);
#endif
    const auto capped = warnings.with(kCapWarning);
    EXPECT_FALSE(capped.empty()) << "no cap warning";
    for (const auto& w : capped) EXPECT_NE(w.find("cap_bytes: " + std::to_string(kCap)), std::string::npos) << w;

    // The other channel's connection carried its stream whole both ways.
    EXPECT_TRUE(side_got.matches(kSideDown)) << side_got.count << " bytes back on the other channel";
    ASSERT_TRUE(test::wait_until([&] { return !backend.checked().empty(); }, 20000ms));
    EXPECT_TRUE(backend.checked().front().matches(kSideUp)) << backend.checked().front().count;

    ::close(local);
    backend.release();
    EXPECT_TRUE(t.close()) << t.error;
}

INSTANTIATE_TEST_SUITE_P(Direction, StalledReader,
                         ::testing::Values(StallCase{false, "BackendNeverReads"},
                                           StallCase{true, "LocalClientNeverReads"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nqw::e2e
