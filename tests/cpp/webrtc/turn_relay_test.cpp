// A relay-only connection through a real coturn started on loopback with
// long-term credentials, over TURN/UDP and TURN/TCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "child_process.hpp"
#include "common/loopback_port.hpp"
#include "test_support.hpp"
#include "webrtc/announced_channel.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using nqw::test::free_port;
using nqw::test::tcp_listening;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

class TurnRelay : public ::testing::TestWithParam<const char*> {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }

    void SetUp() override {
        if (!fs::exists("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
        dir = fs::temp_directory_path() / ("nqw-turn-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        fs::create_directories(dir);
        port = free_port();
        std::ifstream in(NQW_PEERS_DIR "/turn_server.conf.in");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string conf = ss.str();
        int base = 40000 + (getpid() % 200) * 100;
        replace_all(conf, "@PORT@", std::to_string(port));
        replace_all(conf, "@MIN_PORT@", std::to_string(base));
        replace_all(conf, "@MAX_PORT@", std::to_string(base + 99));
        replace_all(conf, "@USER@", user);
        replace_all(conf, "@PASSWORD@", password);
        replace_all(conf, "@DIR@", dir.string());
        std::ofstream(dir / "turnserver.conf") << conf;
        server = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/turnserver", "-c", (dir / "turnserver.conf").string()}, true);
        ASSERT_TRUE(test::wait_until([&] { return tcp_listening(port); }, 10s)) << "coturn did not start";
    }
    void TearDown() override {
        if (a) {
            EXPECT_TRUE(io.run(a->close()).ok());
        }
        if (b) {
            EXPECT_TRUE(io.run(b->close()).ok());
        }
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, const std::string& transport) {
        stack::RtcConfiguration cfg;
        cfg.servers.push_back(
            {{"turn:127.0.0.1:" + std::to_string(port) + "?transport=" + transport}, user, password, false});
        PeerConnectionParams p;
        p.tube_id = id;
        p.configuration = cfg;
        p.trickle_ice = false;
        p.turn_only = true;
        p.executor = io.io().get_executor();
        return io.run(WebRTCPeerConnection::create(std::move(p))).value();
    }

    static inline int counter = 0;
    fs::path dir;
    int port = 0;
    std::string user = "nqw-test", password = "relay-secret";
    std::unique_ptr<test::ChildProcess> server;
    test::IoThread io;
    std::shared_ptr<WebRTCPeerConnection> a, b;
};

TEST_P(TurnRelay, RelayOnlyConnectionCarriesData) {
    std::string transport = GetParam();
    a = make("ta", transport);
    b = make("tb", transport);
    auto dca = a->peer_connection()->create_data_channel("relay").value();
    test::AnnouncedChannel far(b->peer_connection());
    auto offer = io.run(create_offer_or_answer(a, true), 40s);
    ASSERT_TRUE(offer.ok()) << offer.message();
    EXPECT_NE(offer.value().find("typ relay"), std::string::npos);
    EXPECT_EQ(offer.value().find("typ host"), std::string::npos);
    ASSERT_TRUE(io.run(b->set_remote_description_checked(offer.value(), false)).ok());
    auto answer = io.run(create_offer_or_answer(b, false), 40s);
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_TRUE(io.run(a->set_remote_description_checked(answer.value(), true)).ok());
    const auto dcb = far.wait_open(20s);
    ASSERT_TRUE(dcb);
    std::atomic<int> at_a{0}, at_b{0};
    dca->on_message([&](Bytes, bool) { ++at_a; });
    dcb->on_message([&](Bytes, bool) { ++at_b; });
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(io.run(dca->send(Bytes::copy_from(std::string(1000, 'a')))).ok());
        EXPECT_TRUE(io.run(dcb->send(Bytes::copy_from(std::string(1000, 'b')))).ok());
    }
    EXPECT_TRUE(test::wait_until([&] { return at_a == 5 && at_b == 5; }, 10s));
    auto stats = io.run(a->peer_connection()->get_stats());
    const auto* pair = stats.selected_pair();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->local.candidate_type, "relay");
    EXPECT_EQ(pair->local.relay_protocol, transport);
    dca->on_message(nullptr);
    dcb->on_message(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelay, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace nqw::webrtc
