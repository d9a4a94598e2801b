// ICE restarts between two tunnel_peer processes in two network namespaces
// joined by a veth pair, while a checksummed TCP stream runs through the
// tunnel: the link goes down and up, or one side's address moves; the
// server-mode end (or the end whose address moved) restarts ICE, its
// "ice_restart_offer" is answered, and
// the stream completes byte for byte on the connection it started on. With
// two paths, the loss of the address the selected one runs on restarts ICE
// while the tube still reads Connected. A
// link that stays down past the answer time-out (signalling over that same
// link) closes the tube with Timeout.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/netns_pair.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/peer_process.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::NetnsPair;

// A one-way gate with a bounded wait.
class Gate {
public:
    void open() {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The client end of the stream: three parts of one seeded sequence, the
// second and third each held back by a gate; the backend echoes, and the
// echo is checked against the same sequence as it comes back.
class PacedEcho {
public:
    static constexpr std::uint64_t kPart1 = 1 << 20, kPart2 = 256 << 10, kPart3 = 1 << 20;
    static constexpr std::uint64_t kTotal = kPart1 + kPart2 + kPart3;

    explicit PacedEcho(int fd) : fd_(fd) {
        set_io_timeouts(fd_, 120s);
        writer_ = std::thread([this] {
            ByteSequence seq(7);
            std::vector<std::uint8_t> buf(64 * 1024);
            auto send_part = [&](std::uint64_t n) {
                while (n > 0) {
                    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n));
                    seq.fill(buf.data(), chunk);
                    std::size_t off = 0;
                    while (off < chunk) {
                        const auto k = ::send(fd_, buf.data() + off, chunk - off, MSG_NOSIGNAL);
                        if (k <= 0) return false;
                        off += static_cast<std::size_t>(k);
                    }
                    n -= chunk;
                }
                return true;
            };
            const bool ok = send_part(kPart1) && second.wait(120s) && send_part(kPart2) && third.wait(120s) &&
                            send_part(kPart3);
            (void)ok;
            ::shutdown(fd_, SHUT_WR);
        });
        reader_ = std::thread([this] {
            ByteSequence expect(7);
            std::vector<std::uint8_t> buf(64 * 1024), want(buf.size());
            for (;;) {
                const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                const auto len = static_cast<std::size_t>(n);
                expect.fill(want.data(), len);
                std::lock_guard lk(m_);
                if (!got_.first_mismatch && std::memcmp(buf.data(), want.data(), len) != 0) {
                    std::size_t i = 0;
                    while (buf[i] == want[i]) ++i;
                    got_.first_mismatch = got_.count + i;
                }
                got_.count += len;
            }
            done_ = true;
        });
    }
    ~PacedEcho() {
        second.open();
        third.open();
        ::shutdown(fd_, SHUT_RDWR);
        writer_.join();
        reader_.join();
        ::close(fd_);
    }
    std::uint64_t echoed() {
        std::lock_guard lk(m_);
        return got_.count;
    }
    bool done() const { return done_.load(); }
    Received result() {
        std::lock_guard lk(m_);
        return got_;
    }

    Gate second, third;

private:
    int fd_;
    std::mutex m_;
    Received got_;
    std::atomic<bool> done_{false};
    std::thread writer_, reader_;
};

class IceRestartNetns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        static std::atomic<int> net{77};
        auto made = NetnsPair::make("ice", net++, why);
        if (!made) GTEST_SKIP() << "no network namespaces: " << why;
        pair_.emplace(std::move(*made));
        // The echo backend lives beside the gateway end.
        NetnsPair::in_netns(pair_->ns_b(), [&] {
            backend_ = std::make_unique<TcpBackend>([this](int fd) {
                ++accepted_;
                set_io_timeouts(fd, std::chrono::seconds(120));
                std::vector<std::uint8_t> buf(64 * 1024);
                for (;;) {
                    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) break;
                    std::size_t off = 0;
                    while (off < static_cast<std::size_t>(n)) {
                        const auto k = ::send(fd, buf.data() + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
                        if (k <= 0) return;
                        off += static_cast<std::size_t>(k);
                    }
                }
                ::shutdown(fd, SHUT_WR);
            });
        });
        ASSERT_TRUE(backend_);
    }

    // Starts both ends (the server end in A restarts after 1 s of
    // disconnection, the gateway end in B leaves restarting to it) and
    // waits until both are ready. `tcp_signal`: signalling over the veth.
    void open(bool tcp_signal, std::vector<std::string> server_env = {}) {
        const json server = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
        const json gateway = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"},
                              {"target_port", backend_->port()}};
        server_env.push_back("NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS=1");
        const std::vector<std::string> gateway_env = {"NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS=600"};
        const auto sp = NetnsPair::exec_prefix(pair_->ns_a(), server_env);
        const auto gp = NetnsPair::exec_prefix(pair_->ns_b(), gateway_env);
        if (tcp_signal) {
            const std::string at = pair_->addr_a() + ":7000";
            server_.emplace(NQW_TUNNEL_PEER, "server", -1, true, server.dump(), sp, "tcp-listen:" + at);
            gateway_.emplace(NQW_TUNNEL_PEER, "gateway", -1, true, gateway.dump(), gp, "tcp-connect:" + at);
        } else {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            gateway_.emplace(NQW_TUNNEL_PEER, "gateway", fds[1], true, gateway.dump(), gp);
            server_.emplace(NQW_TUNNEL_PEER, "server", fds[0], true, server.dump(), sp);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        ASSERT_TRUE(server_->started() && gateway_->started());
        auto addr = server_->wait_for("listen ", 60s);
        ASSERT_TRUE(addr) << "no listen line";
        listen_addr_ = *addr;
        ASSERT_TRUE(server_->wait_for("ready", 60s));
        ASSERT_TRUE(gateway_->wait_for("ready", 60s));
    }

    std::unique_ptr<PacedEcho> start_stream() {
        int fd = -1;
        NetnsPair::in_netns(pair_->ns_a(), [&] { fd = connect_loopback(listen_addr_); });
        EXPECT_GE(fd, 0);
        if (fd < 0) return nullptr;
        auto s = std::make_unique<PacedEcho>(fd);
        EXPECT_TRUE(test::wait_until([&] { return s->echoed() >= PacedEcho::kPart1; }, 30s))
            << "first part not echoed";
        return s;
    }

    // The restart seen from both ends: offered, answered, answer applied.
    // By default the server end offers (the gateway end leaves a lost
    // connection to it); an end whose own address goes offers itself.
    void expect_restart_answered(bool server_offers = true) {
        auto& offering = server_offers ? *server_ : *gateway_;
        auto& answering = server_offers ? *gateway_ : *server_;
        EXPECT_TRUE(offering.wait_for("restart-offer", 120s)) << "no restart offer";
        EXPECT_TRUE(answering.wait_for("restart-answered", 30s)) << "restart offer not answered";
        EXPECT_TRUE(offering.wait_for("restart-answer-applied", 30s)) << "restart answer not applied";
    }

    void expect_stream_complete(PacedEcho& s) {
        s.third.open();
        ASSERT_TRUE(test::wait_until([&] { return s.done(); }, 120s)) << "echo at " << s.echoed();
        const auto got = s.result();
        EXPECT_TRUE(got.matches(PacedEcho::kTotal))
            << "echoed " << got.count << " of " << PacedEcho::kTotal << ", first bad byte at "
            << got.first_mismatch.value_or(~0ull);
        EXPECT_EQ(accepted_.load(), 1);  // the same backend connection throughout
    }

    std::optional<NetnsPair> pair_;
    std::unique_ptr<TcpBackend> backend_;
    std::atomic<int> accepted_{0};
    std::optional<PeerProcess> server_, gateway_;
    std::string listen_addr_;
};

TEST_F(IceRestartNetns, LinkDownAndUpRestartsIceAndTheStreamCompletesOnTheSameConnection) {
    open(false);
    auto stream = start_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(pair_->link(false));
    stream->second.open();  // these bytes are in flight while the link is down
    expect_restart_answered();
    ASSERT_TRUE(pair_->link(true));
    expect_stream_complete(*stream);
}

TEST_F(IceRestartNetns, AnAddressChangeOfOneSideRestartsIceAndTheStreamCompletes) {
    open(false);
    auto stream = start_stream();
    ASSERT_TRUE(stream);
    const std::string moved = "10." + pair_->addr_b().substr(3, pair_->addr_b().rfind('.') - 3) + ".3";
    ASSERT_TRUE(pair_->move_b_address(pair_->addr_b(), moved));
    stream->second.open();
    expect_restart_answered(/*server_offers=*/false);  // the gateway end's address moved
    expect_stream_complete(*stream);
}

// Two paths; the one the stream runs on loses the server end's address
// while the tube reads Connected. The restart starts on the address change,
// before the stack would declare the connection Disconnected, and the
// stream completes over the other path.
TEST_F(IceRestartNetns, LosingTheSelectedPathsAddressRestartsIceBeforeDisconnected) {
    ASSERT_TRUE(pair_->add_second_path());
    open(false);
    long long before[2] = {pair_->a_sent_bytes(0), pair_->a_sent_bytes(1)};
    auto stream = start_stream();
    ASSERT_TRUE(stream);
    long long sent[2] = {pair_->a_sent_bytes(0) - before[0], pair_->a_sent_bytes(1) - before[1]};
    ASSERT_TRUE(before[0] >= 0 && before[1] >= 0) << "no veth counters";
    const int selected = sent[1] > sent[0] ? 1 : 0;  // the first part went this way
    ASSERT_GT(sent[selected], static_cast<long long>(PacedEcho::kPart1 / 2));
    ASSERT_TRUE(pair_->drop_a_address(selected));
    stream->second.open();
    ASSERT_TRUE(server_->wait_for("restart-offer", 60s)) << "no restart offer";
    for (const auto& line : server_->skipped) EXPECT_NE(line, "state disconnected") << "the restart waited for Disconnected";
    EXPECT_TRUE(gateway_->wait_for("restart-answered", 30s)) << "restart offer not answered";
    EXPECT_TRUE(server_->wait_for("restart-answer-applied", 30s)) << "restart answer not applied";
    expect_stream_complete(*stream);
}

TEST_F(IceRestartNetns, ALinkDownPastTheAnswerTimeoutClosesTheTubeWithTimeout) {
    open(true, {"NORVEL_GATEWAY_ICE_RESTART_ANSWER_TIMEOUT_SECS=3"});
    auto stream = start_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(pair_->link(false));
    ASSERT_TRUE(server_->wait_for("restart-offer", 120s));
    auto closed = server_->wait_for("channel_closed ", 60s);
    ASSERT_TRUE(closed) << "the tube did not close";
    const auto doc = json::parse(*closed);
    EXPECT_EQ(doc["close_reason"]["name"], "Timeout") << *closed;
    EXPECT_TRUE(server_->wait_for("gone", 30s));
    for (const auto& line : server_->skipped) EXPECT_NE(line, "restart-answer-applied");
}

}  // namespace
}  // namespace nqw::e2e
