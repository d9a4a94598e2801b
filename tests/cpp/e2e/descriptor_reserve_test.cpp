// A far end floods one gateway tube with more OpenConnection than the
// process has descriptors: the opens past the descriptor reserve are refused
// once each with a reason and a text that names the setting, and another
// tube of the same process can still be made, open its backend and carry a
// checked stream. The memory of the flood's connections, once closed, is
// reported.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/process_memory.hpp"
#include "e2e/e2e_support.hpp"
#include "router/router_test_support.hpp"
#include "webrtc/child_process.hpp"

namespace nqw::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr rlim_t kDescriptorLimit = 1500;
constexpr int kFlood = 2000;  // more opens than descriptors
constexpr std::size_t kStream = 1024 * 1024 + 3;
constexpr std::uint32_t kUpSeed = 31, kDownSeed = 37;
constexpr rlim_t kReserve = 256;
constexpr int kServerRefuse = 4;

std::size_t open_descriptors() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
        ++n;
    return n;
}

// The process's soft descriptor limit, lowered for the test's life.
class LowDescriptorLimit {
public:
    explicit LowDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

// A backend that completes every TCP handshake (its backlog holds them all)
// and never accepts, so the flood's backends take descriptors only on the
// gateway's side.
struct NeverAcceptingBackend {
    test::LoopbackListener l = test::listen_loopback(4096);
    ~NeverAcceptingBackend() { ::close(l.fd); }
};

// The far end's next report of `type`, skipping others.
std::optional<json> flood_peer_line(webrtc::test::ChildProcess& child, const std::string& type,
                                    std::chrono::seconds limit) {
    for (int i = 0; i < 50; ++i) {
        auto line = child.read_line(limit);
        if (!line) return std::nullopt;
        auto j = json::parse(*line, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
}

// The flooding far end and the gateway tube that answers it.
struct FloodedTube {
    webrtc::test::ChildProcess child;
    std::string tube_id;

    FloodedTube(const std::string& label, int count)
        : child({"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_open_flood_peer.py", label, std::to_string(count)}) {}

    // Answers the far end's offer with a port forward to `port`; true once
    // its data channel is open.
    bool open(const std::string& label, int port, std::string& error) {
        auto offer = flood_peer_line(child, "offer", 30s);
        if (!offer) return (error = "no offer from aiortc"), false;
        registry::CreateTubeRequest g;
        g.conversation_id = label;
        g.settings = InProcessTunnel::port_forward(port);
        g.trickle_ice = false;
        g.callback_token = "token-flood";
        g.client_version = "test-1.0";
        g.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
        g.initial_offer_sdp = core::encode_base64(offer->at("sdp").get<std::string>(), core::Base64Alphabet::Standard);
        g.signal_sender = [](SignalMessage) { return true; };
        auto made = on_runtime(registry::TubeRegistry::instance().create_tube_via_actor(g));
        if (!made.ok()) return (error = "gateway create_tube: " + made.message()), false;
        tube_id = made.value()["tube_id"];
        auto answer = core::decode_base64(made.value()["answer"], core::Base64Alphabet::Standard);
        if (!answer.ok()) return (error = "answer is not base64"), false;
        const std::string sdp(answer.value().begin(), answer.value().end());
        child.write_line(json{{"type", "answer"}, {"sdp", sdp}}.dump());
        if (!flood_peer_line(child, "open", 30s)) return (error = "aiortc's data channel did not open"), false;
        return true;
    }
    ~FloodedTube() {
        child.write_line(R"({"type":"bye"})");
        // A tube already gone with its far end is fine here.
        if (!tube_id.empty())
            (void)on_runtime(registry::TubeRegistry::instance().close_tube_via_actor(tube_id, std::nullopt));
    }
};

// Another tube pair of the same process carries a checked stream both ways
// to a backend of its own.
void expect_another_tube_carries_a_stream() {
    std::mutex m;
    std::vector<Received> at_backend;
    TcpBackend backend([&](int fd) {
        auto got = exchange_checked(fd, kStream, kDownSeed, kUpSeed, 20);
        std::lock_guard lk(m);
        at_backend.push_back(got);
    });
    InProcessTunnel t;
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-reserve-other");
    ASSERT_TRUE(t.open(o)) << "another tube could not be made: " << t.error;
    ASSERT_TRUE(t.wait_ready(20s)) << "another tube did not get ready: server "
                                   << tube::tube_status_name(t.server->get_status()) << ", gateway "
                                   << tube::tube_status_name(t.gateway->get_status());
    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    const auto back = exchange_checked(fd, kStream, kUpSeed, kDownSeed, 20);
    ::close(fd);
    EXPECT_TRUE(back.matches(kStream)) << "another tube's stream: " << back.count << " bytes back";
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::lock_guard lk(m);
            return !at_backend.empty();
        },
        20000ms))
        << "another tube opened no backend";
    std::lock_guard lk(m);
    EXPECT_TRUE(at_backend.front().matches(kStream)) << at_backend.front().count << " bytes at its backend";
    EXPECT_TRUE(t.close()) << t.error;
}

// Each open answered once; the backends stop short of the reserve and the
// rest are refused naming it.
void expect_refusals(const json& flood, std::size_t fds_before) {
    EXPECT_EQ(flood.value("error", "?"), "");
    EXPECT_EQ(flood.value("unanswered", -1), 0);
    EXPECT_TRUE(flood.at("answers").empty()) << "answered more than once: " << flood.at("answers");
    const int opened = flood.value("opened", 0);
    EXPECT_LE(fds_before + opened, kDescriptorLimit - kReserve + 16)
        << "the flood's " << opened << " backends over " << fds_before << " descriptors ate the reserve";
    const auto& refused = flood.at("refused");
    EXPECT_EQ(refused.size(), 1u) << refused;
    EXPECT_EQ(refused.value(std::to_string(kServerRefuse), 0), kFlood - opened) << refused;
    for (const auto& text : flood.at("messages"))
        EXPECT_NE(text.get<std::string>().find("NORVEL_GATEWAY_DESCRIPTOR_RESERVE"), std::string::npos) << text;
}

TEST(DescriptorReserve, AFloodOnOneTubeLeavesAnotherTubeAbleToOpenABackend) {
    // Only the descriptor reserve stops this flood, not the per-channel cap.
    router::test::ScopedEnv per_channel("NORVEL_GATEWAY_MAX_CONNECTIONS_PER_CHANNEL", "100000");
    router::test::ScopedEnv reserve("NORVEL_GATEWAY_DESCRIPTOR_RESERVE", std::to_string(kReserve));
    NeverAcceptingBackend flood_backend;
    FloodedTube flooded("conv-reserve-flood", kFlood);
    ASSERT_TRUE(flooded.child.started());
    LowDescriptorLimit limit(kDescriptorLimit);
    ASSERT_TRUE(limit.ok());
    std::string error;
    ASSERT_TRUE(flooded.open("conv-reserve-flood", flood_backend.l.port, error)) << error;
    const auto rss_before = test::rss_bytes();
    const auto fds_before = open_descriptors();

    auto flood = flood_peer_line(flooded.child, "flood", 90s);
    ASSERT_TRUE(flood) << "no flood report from aiortc";
    // Read without a new descriptor: there may be none left.
    const auto rss_flooded = test::rss_bytes();
    expect_refusals(*flood, fds_before);

    expect_another_tube_carries_a_stream();

    // The flood's connections closed: the descriptors come back; the
    // memory is reported (a figure, not a check: the allocator keeps what
    // it likes).
    flooded.child.write_line(R"({"type":"close"})");
    auto closed = flood_peer_line(flooded.child, "closed", 90s);
    ASSERT_TRUE(closed) << "no close report from aiortc";
    EXPECT_TRUE(closed->value("pong", false)) << "no Pong after the closes";
    EXPECT_TRUE(test::wait_until([&] { return open_descriptors() <= fds_before + 16; }, 20000ms))
        << open_descriptors() << " descriptors open, " << fds_before << " before the flood";
    const auto rss_after = test::rss_bytes();
    ::malloc_trim(0);  // what the allocator kept free, apart from what is still held
    const auto rss_trimmed = test::rss_bytes();
    std::printf("[ reserve ] opened %d of %d; descriptors %zu before, %zu after the closes; RSS %.1f -> %.1f -> %.1f "
                "MiB (before, flooded, closed), %.1f MiB after malloc_trim; closes answered by a Pong in %.2f s\n",
                flood->value("opened", 0), kFlood, fds_before, open_descriptors(),
                static_cast<double>(rss_before) / (1 << 20), static_cast<double>(rss_flooded) / (1 << 20),
                static_cast<double>(rss_after) / (1 << 20), static_cast<double>(rss_trimmed) / (1 << 20),
                closed->value("seconds", -1.0));
}

}  // namespace
}  // namespace nqw::e2e
