#pragma once
// Two tubes whose peer connections are joined over loopback with trickle
// ICE: a server-mode tube "ta" that makes the offer and a gateway tube "tb"
// that answers and sets up the far end's data channels. Each tube's signals
// are recorded; the tube's neighbours are the process-wide fakes of
// tube_support.hpp.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/signal_log.hpp"
#include "tube/tube.hpp"
#include "tube_support.hpp"
#include "tube/tube_services.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::tube::test {

using namespace std::chrono_literals;
namespace stack = webrtc::stack;

inline constexpr const char* kClientVersion = "ms16.5.0";
inline constexpr const char* kToken = "token-1";
inline constexpr const char* kTestQzv = "TEST_MODE_QZV_CONFIG_tubes";

using nqw::test::SignalLog;

class TubePeers : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }

    void SetUp() override {
        neighbours = &fresh_neighbours();
        mark = logs().mark();
    }

    // Log records of this test holding `needle`.
    std::vector<router::test::Record> log_lines_containing(const std::string& needle) const {
        return logs().since(mark, needle);
    }

    // Everything a test started ends before the next one (or the process's
    // exit): channels, their data channels, and the tasks holding the tubes.
    void TearDown() override {
        for (auto* t : {&a, &b}) {
            if (!*t) continue;
            for (auto& [name, latch] : (*t)->channel_shutdown_notifiers())
                if (latch) latch->set();
            EXPECT_TRUE(webrtc::test::wait_until([&] { return (*t)->channel_shutdown_notifiers().empty(); }, 10s))
                << (*t)->id;
            for (auto& [label, dc] : (*t)->data_channels()) {
                if (dc) {
                    EXPECT_TRUE(io.run(dc->close_async()).ok()) << (*t)->id << " " << label;
                }
            }
        }
        for (auto* t : {&a, &b}) {
            if (!*t) continue;
            if (auto pc = (*t)->take_peer_connection()) {
                EXPECT_TRUE(io.run(pc->close()).ok()) << (*t)->id;
            }
        }
        for (auto* t : {&a, &b})
            if (*t) {
                EXPECT_TRUE(webrtc::test::wait_until([&] { return t->use_count() == 1; }, 10s)) << (*t)->id;
            }
        a.reset();
        b.reset();
    }

    std::shared_ptr<Tube> make_tube(const std::string& id, bool server_mode, SignalLog& sig) {
        auto t = Tube::create(server_mode, "conv-" + id, sig.sender(), id, channel::Capabilities(0));
        EXPECT_TRUE(t.ok());
        auto tube = t.value();
        tube->adopt_client_version(std::string(kClientVersion));
        webrtc::PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.client_version = kClientVersion;
        p.signal_sender = sig.sender();
        p.trickle_ice = true;
        p.executor = tube->executor();
        auto pc = io.run(webrtc::WebRTCPeerConnection::create(std::move(p)));
        EXPECT_TRUE(pc.ok()) << (pc.ok() ? "" : pc.message());
        if (pc.ok()) {
            tube->set_peer_connection(pc.value());
            pc.value()->setup_ice_candidate_handler();
        }
        return tube;
    }

    // The server-mode tube "ta" and the gateway tube "tb", whose far-end
    // data channels get channels built from `gateway_settings`.
    void make_tubes(channel::SettingsMap gateway_settings) {
        a = make_tube("ta", true, sa);
        b = make_tube("tb", false, sb);
        ASSERT_TRUE(a->peer_connection() && b->peer_connection());
        RemoteChannelCaptures c;
        c.callback_token = kToken;
        c.qzv_config = kTestQzv;
        c.protocol_settings = std::move(gateway_settings);
        c.peer_connection = b->peer_connection();
        b->peer_connection()->peer_connection()->on_data_channel(on_data_channel(b, std::move(c)));
        relay(sa, b);
        relay(sb, a);
    }

    // Offer from "ta", answer from "tb"; candidates trickle between them.
    void negotiate() {
        io.run([](std::shared_ptr<webrtc::WebRTCPeerConnection> pa,
                  std::shared_ptr<webrtc::WebRTCPeerConnection> pb) -> asio::awaitable<void> {
            auto offer = co_await webrtc::create_offer_or_answer(pa, true);
            EXPECT_TRUE(offer.ok()) << offer.message();
            auto applied = co_await pb->set_remote_description_checked(offer.value(), false);
            EXPECT_TRUE(applied.ok()) << applied.message();
            auto answer = co_await webrtc::create_offer_or_answer(pb, false);
            EXPECT_TRUE(answer.ok()) << answer.message();
            applied = co_await pa->set_remote_description_checked(answer.value(), true);
            EXPECT_TRUE(applied.ok()) << applied.message();
        }(a->peer_connection(), b->peer_connection()));
    }

    // A data channel of "ta" made by the tube itself.
    std::shared_ptr<WebRTCDataChannel> local_data_channel(const std::string& label) {
        auto dc = io.run(a->create_data_channel(label, kTestQzv, kToken, kClientVersion));
        EXPECT_TRUE(dc.ok()) << (dc.ok() ? "" : dc.message());
        return dc.ok() ? dc.value() : nullptr;
    }

    webrtc::test::IoThread io;
    FakeNeighbours* neighbours = nullptr;
    std::size_t mark = 0;
    SignalLog sa, sb;
    std::shared_ptr<Tube> a, b;

private:
    void relay(SignalLog& from, std::shared_ptr<Tube> to) {
        std::weak_ptr<Tube> weak = to;
        from.forward([this, weak](const SignalMessage& m) {
            if (m.kind != "icecandidate") return;
            auto t = weak.lock();
            if (!t) return;
            if (auto pc = t->peer_connection())
                asio::co_spawn(io.io(), [](std::shared_ptr<webrtc::WebRTCPeerConnection> pc, std::string c) -> asio::awaitable<void> {
                    (void)co_await pc->add_ice_candidate(std::move(c));
                }(pc, m.data), asio::detached);
        });
    }
};

}  // namespace nqw::tube::test
