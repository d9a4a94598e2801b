// aiortc as the far end of a gateway tube: it offers and opens the data
// channel, and its frames, written from the wire form alone, open a port
// forward whose stream comes back whole from an echo backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.hpp"
#include "webrtc/child_process.hpp"

namespace nqw::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::optional<json> expect(webrtc::test::ChildProcess& child, const std::string& type) {
    for (int i = 0; i < 50; ++i) {
        auto line = child.read_line(60s);
        if (!line) return std::nullopt;
        auto j = json::parse(*line, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
}

// aiortc offers, our gateway tube answers; the frames come from the wire
// format alone, so this is the compatibility check with a foreign peer.
TEST(AiortcGateway, ItsFramesOpenAPortForwardAndTheStreamComesBack) {
    constexpr std::size_t kBytes = 1024 * 1024 + 333;
    std::vector<std::uint8_t> payload(kBytes);
    ByteSequence(5).fill(payload.data(), payload.size());
    const std::string path = ::testing::TempDir() + "aiortc_payload_" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()), payload.size());

    // Echoes every byte back and keeps what it read.
    std::mutex m;
    std::vector<std::uint8_t> at_backend;
    TcpBackend backend([&](int fd) {
        set_io_timeouts(fd, std::chrono::seconds(60));
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            const auto n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            {
                std::lock_guard lk(m);
                at_backend.insert(at_backend.end(), buf.begin(), buf.begin() + n);
            }
            if (::send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    });

    webrtc::test::ChildProcess child({"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_tunnel_peer.py", "conv-aiortc", path});
    auto offer = expect(child, "offer");
    ASSERT_TRUE(offer) << "no offer from aiortc";

    registry::CreateTubeRequest g;
    g.conversation_id = "conv-aiortc";
    g.settings = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.port()}};
    g.trickle_ice = false;
    g.callback_token = "token-aiortc";
    g.client_version = "test-1.0";
    g.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
    g.initial_offer_sdp = core::encode_base64(offer->at("sdp").get<std::string>(), core::Base64Alphabet::Standard);
    g.signal_sender = [](SignalMessage) { return true; };
    auto& reg = registry::TubeRegistry::instance();
    auto made = on_runtime(reg.create_tube_via_actor(g));
    ASSERT_TRUE(made.ok()) << made.message();
    auto result = made.value();
    auto answer = core::decode_base64(result["answer"], core::Base64Alphabet::Standard);
    ASSERT_TRUE(answer.ok());
    child.write_line(json{{"type", "answer"}, {"sdp", std::string(answer.value().begin(), answer.value().end())}}.dump());

    ASSERT_TRUE(expect(child, "open")) << "aiortc's data channel did not open";
    auto r = expect(child, "result");
    ASSERT_TRUE(r) << "no result from aiortc";
    EXPECT_EQ(r->value("error", "?"), "");
    EXPECT_TRUE(r->value("opened", false)) << "no ConnectionOpened for conn_no 1; control seen: " << r->at("control");
    EXPECT_EQ(r->value("received", 0u), kBytes);
    EXPECT_TRUE(r->value("echo_ok", false));
    {
        std::lock_guard lk(m);
        EXPECT_EQ(at_backend.size(), kBytes);
        EXPECT_TRUE(at_backend == payload);
    }
    child.write_line(R"({"type":"bye"})");
    auto closed = on_runtime(reg.close_tube_via_actor(result["tube_id"], std::nullopt));
    EXPECT_TRUE(closed.ok()) << closed.message();
    std::remove(path.c_str());
}

}  // namespace
}  // namespace nqw::e2e
