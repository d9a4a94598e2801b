// A hostile far end against our gateway tube: aiortc, speaking the frame
// format from its wire form alone, floods the channel with OpenConnections,
// closes connections whose backends stopped reading, sends a fatal frame
// header and floods it with Pings it does not read the answers to. Each
// case checks what the gateway must still do.
#include <gtest/gtest.h>
#include <poll.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log_records.hpp"
#include "common/signal_log.hpp"
#include "common/wait_until.hpp"
#include "e2e/e2e_support.hpp"
#include "webrtc/child_process.hpp"

namespace nqw::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Sets one environment variable for the life of a test.
class HostileScopedEnv {
public:
    HostileScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~HostileScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The scripted aiortc peer playing one scenario against a gateway tube of
// ours, made through the registry as the host makes one.
class HostilePeer {
public:
    HostilePeer(const std::string& scenario, std::vector<std::string> args)
        : child_(peer_argv(scenario, std::move(args))) {}
    ~HostilePeer() {
        child_.write_line(R"({"type":"bye"})");
        if (!tube_id_.empty()) (void)on_runtime(registry::TubeRegistry::instance().close_tube_via_actor(tube_id_, std::nullopt));
    }

    // Answers the peer's offer with a gateway tube forwarding to
    // 127.0.0.1:`backend_port` and waits for its data channel to open.
    ::testing::AssertionResult start(int backend_port) {
        auto offer = next("offer", 60s);
        if (!offer) return ::testing::AssertionFailure() << "no offer from aiortc";
        registry::CreateTubeRequest g;
        g.conversation_id = kLabel;
        g.settings = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend_port}};
        g.trickle_ice = false;
        g.callback_token = "token-hostile";
        g.client_version = "test-1.0";
        g.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
        g.initial_offer_sdp = core::encode_base64(offer->at("sdp").get<std::string>(), core::Base64Alphabet::Standard);
        g.signal_sender = signals_.sender();
        auto made = on_runtime(registry::TubeRegistry::instance().create_tube_via_actor(g));
        if (!made.ok()) return ::testing::AssertionFailure() << made.message();
        auto result = made.value();
        tube_id_ = result["tube_id"];
        auto answer = core::decode_base64(result["answer"], core::Base64Alphabet::Standard);
        if (!answer.ok()) return ::testing::AssertionFailure() << "undecodable answer";
        child_.write_line(
            json{{"type", "answer"}, {"sdp", std::string(answer.value().begin(), answer.value().end())}}.dump());
        if (!next("open", 30s)) return ::testing::AssertionFailure() << "aiortc's data channel did not open";
        return ::testing::AssertionSuccess();
    }

    // The peer's next line of `type`, skipping others; nullopt past `limit`.
    std::optional<json> next(const std::string& type, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 100; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto line = child_.read_line(left);
            if (!line) break;
            auto j = json::parse(*line, nullptr, false);
            if (!j.is_discarded() && j.value("type", "") == type) return j;
        }
        return std::nullopt;
    }
    void tell(const json& j) { child_.write_line(j.dump()); }
    const test::SignalLog& signals() const { return signals_; }

private:
    static constexpr const char* kLabel = "conv-hostile";
    static std::vector<std::string> peer_argv(const std::string& scenario, std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_hostile_peer.py", kLabel, scenario};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    webrtc::test::ChildProcess child_;
    test::SignalLog signals_;
    std::string tube_id_;
};

// Accepts and keeps every connection until the gateway drops it, counting them.
struct HoldingBackend {
    std::atomic<int> accepted{0};
    TcpBackend server{[this](int fd) {
        ++accepted;
        set_io_timeouts(fd, std::chrono::seconds(20));
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }};
};

TEST(HostileFarEnd, AnOpenConnectionFloodPastTheCapIsRefusedOnceEachAndPingsStillAnswered) {
    constexpr int kCap = 20, kOpens = 60;
    HostileScopedEnv cap("NORVEL_GATEWAY_MAX_CONNECTIONS_PER_CHANNEL", std::to_string(kCap));
    HoldingBackend backend;
    HostilePeer peer("open_flood", {"count=" + std::to_string(kOpens)});
    ASSERT_TRUE(peer.start(backend.server.port()));
    auto r = peer.next("result", 60s);
    ASSERT_TRUE(r) << "no result from aiortc";
    ASSERT_EQ(r->value("error", "?"), "");

    std::set<int> opened;
    std::vector<std::string> faults;
    const auto& answers = r->at("answers");
    for (int n = 1; n <= kOpens; ++n) {
        const auto key = std::to_string(n);
        if (!answers.contains(key)) {
            faults.push_back(key + ": no answer");
            continue;
        }
        const auto& a = answers.at(key);
        if (a.size() != 1) faults.push_back(key + ": " + std::to_string(a.size()) + " answers " + a.dump());
        if (a.at(0).at(0) == "opened") {
            opened.insert(n);
            continue;
        }
        const auto& reason = a.at(0).at(1);
        const auto& text = a.at(0).at(2);
        if (reason != 4 || !text.is_string() ||
            text.get<std::string>().find("NORVEL_GATEWAY_MAX_CONNECTIONS_PER_CHANNEL") == std::string::npos)
            faults.push_back(key + ": refused as " + a.at(0).dump());
    }
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    std::set<int> first;
    for (int n = 1; n <= kCap; ++n) first.insert(n);
    EXPECT_EQ(opened, first) << opened.size() << " of " << kOpens << " opens got ConnectionOpened with the cap at " << kCap;
    EXPECT_TRUE(r->value("pong", false)) << "no Pong for the Ping sent after the flood";

    // Every backend the gateway opened reaches the accept queue; none past the cap.
    EXPECT_TRUE(test::wait_until([&] { return backend.accepted.load() >= static_cast<int>(opened.size()); }, 10s));
    EXPECT_LE(backend.accepted.load(), kCap) << "backend sockets opened";
}

std::uint16_t hostile_port_of(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// The gateway runs in this process: its sockets to the backend at `port`,
// by local port, with the bytes each holds unacknowledged in its send queue.
std::map<std::uint16_t, int> gateway_send_queues(int port) {
    std::map<std::uint16_t, int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || hostile_port_of(fd, true) != port) continue;
        int n = 0;
        if (::ioctl(fd, SIOCOUTQ, &n) == 0) out[hostile_port_of(fd, false)] = n;
    }
    return out;
}

// Accepts and never reads; the bytes waiting in each socket can be looked at.
class NeverReadingBackend {
public:
    ~NeverReadingBackend() { stop_ = true; }
    int port() const { return server_.port(); }
    // Bytes waiting unread, by the gateway's port of each connection.
    std::map<std::uint16_t, int> unread() {
        std::lock_guard lk(m_);
        std::map<std::uint16_t, int> out;
        for (int fd : fds_) {
            int n = 0;
            ::ioctl(fd, SIOCINQ, &n);
            out[hostile_port_of(fd, true)] = n;
        }
        return out;
    }

private:
    void serve(int fd) {
        {
            std::lock_guard lk(m_);
            fds_.insert(fd);
        }
        // Until the gateway hangs up or the test ends, at most a minute.
        for (int i = 0; i < 1200 && !stop_; ++i) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        std::lock_guard lk(m_);
        fds_.erase(fd);
    }

    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::set<int> fds_;
    // A small segment size and receive buffer, as a backend across a real
    // network might have: the gateway's socket then takes in only a couple
    // of hundred KiB before its writer blocks (loopback's 64 KiB segments
    // let the kernel's send buffer grow to 4 MiB).
    static void small_buffers(int listen_fd) {
        const int mss = 1400, rcvbuf = 16384;
        ::setsockopt(listen_fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }

    TcpBackend server_{[this](int fd) { serve(fd); }, small_buffers};
};

TEST(HostileFarEnd, ClosingTenConnectionsWhoseBackendsStoppedReadingLeavesPingsAnswered) {
    constexpr int kConns = 10;
    constexpr int kStalledBytes = 3 << 19;  // several times what both sockets of one take in
    NeverReadingBackend backend;
    HostilePeer peer("stalled_close", {"conns=" + std::to_string(kConns), "bytes=" + std::to_string(kStalledBytes)});
    ASSERT_TRUE(peer.start(backend.port()));
    auto pushed = peer.next("pushed", 90s);
    ASSERT_TRUE(pushed) << "aiortc did not finish pushing";
    // The gateway took every byte off the channel (the Ping behind them was
    // answered); what neither socket of a connection holds waits in the
    // gateway, its writer blocked on a full socket.
    const long per_conn = pushed->at("per_connection").get<long>();
    const auto unread = backend.unread();
    const auto in_flight = gateway_send_queues(backend.port());
    ASSERT_EQ(unread.size(), static_cast<std::size_t>(kConns));
    for (const auto& [gw_port, n] : unread) {
        ASSERT_TRUE(in_flight.count(gw_port)) << "no gateway socket on port " << gw_port;
        EXPECT_LT(n + in_flight.at(gw_port), per_conn) << "of " << per_conn << " bytes pushed, " << n
                                                       << " unread at the backend, " << in_flight.at(gw_port)
                                                       << " in the gateway's socket: its writer is not blocked";
    }

    peer.tell({{"type", "go"}});
    auto r = peer.next("result", 60s);
    ASSERT_TRUE(r) << "no result from aiortc";
    ASSERT_EQ(r->value("error", "?"), "");
    ASSERT_FALSE(r->at("pong_ms").is_null()) << "no Pong within 30 s of the Ping after the closes";
    EXPECT_LT(r->at("pong_ms").get<int>(), 1000) << "ms from the Ping after the closes to its Pong";
}

TEST(HostileFarEnd, AnOversizedFrameHeaderClosesTheFarEndsDataChannel) {
    HostilePeer peer("oversized_header", {"wait_s=5"});
    ASSERT_TRUE(peer.start(test::free_port()));
    auto r = peer.next("result", 30s);
    ASSERT_TRUE(r) << "no result from aiortc";
    ASSERT_EQ(r->value("error", "?"), "");
    EXPECT_TRUE(r->value("closed", false)) << "aiortc's data channel is still " << r->value("state", "?")
                                           << " 5 s after the bad header";
    EXPECT_TRUE(test::wait_until([&] { return !peer.signals().of_kind("channel_closed").empty(); }, 10s))
        << "the host got no channel_closed";
}

// The inode of the gateway's socket whose peer is `backend_fd`'s own end, 0
// when there is none.
ino_t hostile_gateway_socket_of(int backend_fd) {
    const auto gateway_port = hostile_port_of(backend_fd, true);
    const auto backend_port = hostile_port_of(backend_fd, false);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        struct stat st{};
        if (fd == backend_fd || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (hostile_port_of(fd, false) == gateway_port && hostile_port_of(fd, true) == backend_port) return st.st_ino;
    }
    return 0;
}

// Whether any descriptor of this process still holds the socket `ino`.
bool hostile_socket_held(ino_t ino) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st{};
        if (::fstat(std::atoi(e.path().filename().c_str()), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino)
            return true;
    }
    return false;
}

// Answers "request" with "reply" and ends its write side, before or after
// reading the gateway's end of stream; then reads to end of stream.
class HalfClosingBackend {
public:
    explicit HalfClosingBackend(bool reply_after_eof) : reply_after_eof_(reply_after_eof) {}
    int port() const { return server_.port(); }
    ino_t gateway_socket() const { return gateway_socket_.load(); }
    bool saw_eof() const { return saw_eof_.load(); }
    std::string got() {
        std::lock_guard lk(m_);
        return got_;
    }

private:
    void serve(int fd) {
        gateway_socket_ = hostile_gateway_socket_of(fd);
        set_io_timeouts(fd, std::chrono::seconds(20));
        if (!reply_after_eof_) {
            read_some(fd, 7);
            answer(fd);
        }
        read_some(fd, SIZE_MAX);
        saw_eof_ = true;
        if (reply_after_eof_) answer(fd);
    }
    // Until `want` bytes in all, the end of stream or an error.
    void read_some(int fd, std::size_t want) {
        char buf[256];
        for (;;) {
            if (got().size() >= want) return;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard lk(m_);
            got_.append(buf, static_cast<std::size_t>(n));
        }
    }
    static void answer(int fd) {
        (void)::send(fd, "reply", 5, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    }

    const bool reply_after_eof_;
    std::atomic<ino_t> gateway_socket_{0};
    std::atomic<bool> saw_eof_{false};
    std::mutex m_;
    std::string got_;
    TcpBackend server_{[this](int fd) { serve(fd); }};
};

// A far end built to the frame format alone answers an end of stream with
// its own and never closes: once both directions of a connection have
// ended, whichever ended first, the gateway closes it (CloseConnection
// Normal, once) and lets go of it and of its backend socket.
TEST(HostileFarEnd, AConnectionWhoseDirectionsBothEndedIsClosedAndFreedByTheGateway) {
    struct Case {
        const char* first;  // whose end of stream comes first
        bool reply_after_eof;
    };
    for (const Case c : {Case{"gateway", false}, Case{"peer", true}}) {
        SCOPED_TRACE(c.first);
        HalfClosingBackend backend(c.reply_after_eof);
        HostilePeer peer("half_close", {std::string("first=") + c.first});
        ASSERT_TRUE(peer.start(backend.port()));
        auto r = peer.next("result", 90s);
        ASSERT_TRUE(r) << "no result from aiortc";
        ASSERT_EQ(r->value("error", "?"), "") << r->dump();
        EXPECT_EQ(r->value("reply", ""), "reply");
        EXPECT_EQ(r->at("events"), json::parse(R"(["data", "eof", "close"])")) << r->dump();
        EXPECT_EQ(r->at("closes"), json::parse("[[0, null]]")) << "CloseConnections the gateway sent for the connection";
        EXPECT_TRUE(r->value("freed", false)) << "the gateway still answers Pings for the connection";
        EXPECT_EQ(backend.got(), "request");
        EXPECT_TRUE(test::wait_until([&] { return backend.saw_eof(); }, 10s)) << "the backend never saw the far end's end of stream";
        ASSERT_NE(backend.gateway_socket(), 0u);
        EXPECT_TRUE(test::wait_until([&] { return !hostile_socket_held(backend.gateway_socket()); }, 10s))
            << "the gateway still holds its socket to the backend";
    }
}

// A record about a Pong that could not be sent: any ERROR or WARN (today
// each drop writes two ERROR records, "Error processing control message"
// and "Error handling frame"; nothing else does during the flood), an INFO
// naming the Pong, or a record at any level carrying the send failure.
bool hostile_counts_as_drop_record(const log::LogMessage& r) {
    const auto has = [&](const char* s) { return r.message.find(s) != std::string::npos; };
    return r.level == log::Level::Error || r.level == log::Level::Warn ||
           (r.level == log::Level::Info && has("Pong")) || has("send buffer full");
}

TEST(HostileFarEnd, APingFloodTheFarEndDoesNotReadLogsABoundedNumberOfRecords) {
    // Pongs as big as the Pings they answer: 50,000 of them are well past
    // the stack's 16 MiB send buffer.
    constexpr int kPings = 50000, kPad = 600;
    auto& logs = test::logs();
    HostilePeer peer("pong_flood", {"pings=" + std::to_string(kPings), "pad=" + std::to_string(kPad)});
    ASSERT_TRUE(peer.start(test::free_port()));
    const auto mark = logs.mark();
    auto r = peer.next("result", 180s);
    ASSERT_TRUE(r) << "no result from aiortc";
    ASSERT_EQ(r->value("error", "?"), "");
    ASSERT_TRUE(r->value("marker", false)) << "the channel answered no Ping after the flood";
    const int dropped = kPings - r->value("pongs", 0);
    // On a loaded machine (or under the sanitizers) the gateway may answer
    // slower than aiortc sends, and aiortc reads again before the Pongs have
    // filled the send buffer: then nothing here was exercised.
    if (dropped == 0) GTEST_SKIP() << "the flood did not outrun the gateway: no Pong was dropped";

    std::size_t records = 0;
    std::map<std::string, std::size_t> samples;
    for (const auto& rec : logs.records_since(mark)) {
        if (!hostile_counts_as_drop_record(rec)) continue;
        ++records;
        ++samples[rec.message.substr(0, 60)];
    }
    EXPECT_LE(records, 50u) << dropped << " Pongs dropped; records about them: "
                                 << ::testing::PrintToString(samples);
}

}  // namespace
}  // namespace nqw::e2e
