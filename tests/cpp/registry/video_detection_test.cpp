// When a new tube carries video: only an answering remote-desktop tube whose
// settings ask for it with the JSON string "true" and whose offer has a video
// section. Each condition turned off alone gives a data-only tube: no media
// engine, no video output, no bandwidth line in its answer, which turns the
// far end's video down. Audio is turned down by every tube.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/block_on.hpp"
#include "registry/tube_registry.hpp"
#include "core/base64.hpp"
#include "tube/tube.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/peer_connection.hpp"
#include "common/on_runtime.hpp"

namespace nqw::registry::test {
namespace {

using json = nlohmann::json;
using nqw::test::on_runtime;
using namespace std::chrono_literals;

std::string decoded(const std::string& b64) {
    auto bytes = core::decode_base64(b64, core::Base64Alphabet::Standard);
    return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end()) : std::string();
}

// A remote-desktop client's offer: receive-only video (and audio) and a data channel.
std::optional<std::string> aiortc_video_offer(bool audio) {
    webrtc::test::ChildProcess child({"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_video_peer.py"});
    if (!child.started()) return std::nullopt;
    child.write_line(json{{"type", "make_offer"}, {"data_channel", "conv-detect"}, {"audio", audio}}.dump());
    std::optional<std::string> sdp;
    for (int i = 0; i < 20 && !sdp; ++i) {
        auto line = child.read_line(30s);
        if (!line) break;
        auto j = json::parse(*line, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == "offer") sdp = j["sdp"].get<std::string>();
    }
    child.write_line(R"({"type":"bye"})");
    return sdp;
}

CreateTubeRequest request(const std::string& conv, channel::SettingsMap settings, std::optional<std::string> offer) {
    CreateTubeRequest r;
    r.conversation_id = conv;
    r.settings = std::move(settings);
    r.trickle_ice = true;
    r.callback_token = "token-" + conv;
    r.client_version = "test-1.0";
    r.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
    if (offer) r.initial_offer_sdp = core::encode_base64(*offer, core::Base64Alphabet::Standard);
    r.signal_sender = [](SignalMessage) { return true; };
    return r;
}

TEST(VideoDetection, OnlyAnAnsweringRemoteDesktopThatAsksForVideoGetsIt) {
    auto video_offer = aiortc_video_offer(false);
    auto audio_video_offer = aiortc_video_offer(true);
    ASSERT_TRUE(video_offer && audio_video_offer) << "no offer from aiortc";
    ASSERT_NE(video_offer->find("m=video"), std::string::npos);
    ASSERT_NE(audio_video_offer->find("m=audio"), std::string::npos);
    auto& reg = TubeRegistry::instance();
    std::vector<std::string> made;

    const json drelm = {{"use_drelm", "true"}};
    const auto desktop = [&](json type, json guacd_params) {
        channel::SettingsMap s{{"conversationType", std::move(type)}};
        if (!guacd_params.is_null()) s["guacd_params"] = std::move(guacd_params);
        return s;
    };
    // Server mode first: its data-only offer is the client cases' offer without video.
    auto server = on_runtime(reg.create_tube_via_actor(request("conv-detect-server", desktop("rdp", drelm), std::nullopt)));
    ASSERT_TRUE(server.ok()) << server.message();
    made.push_back(server.value()["tube_id"]);
    const std::string data_offer = decoded(server.value()["offer"]);
    ASSERT_EQ(data_offer.find("m=video"), std::string::npos);
    ASSERT_NE(data_offer.find("m=application"), std::string::npos);
    {
        auto t = reg.get_tube_by_id(made.back());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->video_output(), nullptr) << "server mode";
    }

    struct Case {
        const char* name;
        channel::SettingsMap settings;
        std::string offer;
        bool video;
    };
    const Case cases[] = {
        {"rdp", desktop("rdp", drelm), *video_offer, true},
        {"vnc", desktop("vnc", drelm), *video_offer, true},
        {"http", desktop("http", drelm), *video_offer, true},
        {"rbi", desktop("rbi", drelm), *video_offer, true},
        {"use_drelm a JSON boolean", desktop("rdp", {{"use_drelm", true}}), *video_offer, false},
        {"use_drelm \"True\"", desktop("rdp", {{"use_drelm", "True"}}), *video_offer, false},
        {"use_drelm \"false\"", desktop("rdp", {{"use_drelm", "false"}}), *video_offer, false},
        {"no use_drelm", desktop("rdp", json::object()), *video_offer, false},
        {"no guacd_params", desktop("rdp", nullptr), *video_offer, false},
        {"guacd_params not an object", desktop("rdp", "use_drelm"), *video_offer, false},
        {"conversationType in upper case", desktop("RDP", drelm), *video_offer, false},
        {"conversationType not a desktop", desktop("tunnel", drelm), *video_offer, false},
        {"conversationType not a string", desktop(1, drelm), *video_offer, false},
        {"offer without video", desktop("rdp", drelm), data_offer, false},
        {"rdp offered audio too", desktop("rdp", drelm), *audio_video_offer, true},
        {"tunnel offered audio too", desktop("tunnel", drelm), *audio_video_offer, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string conv = "conv-detect-" + std::to_string(n++);
        auto out = on_runtime(reg.create_tube_via_actor(request(conv, c.settings, c.offer)));
        if (!out.ok()) {
            ADD_FAILURE() << c.name << ": " << out.message();
            continue;
        }
        made.push_back(out.value()["tube_id"]);
        auto t = reg.get_tube_by_id(made.back());
        ASSERT_TRUE(t) << c.name;
        auto pc = t->peer_connection();
        ASSERT_TRUE(pc) << c.name;
        const std::string answer = decoded(out.value()["answer"]);
        EXPECT_EQ(t->video_output() != nullptr, c.video) << c.name;
        EXPECT_EQ(pc->isolated_api()->factory()->has_media_engine(), c.video) << c.name;
        EXPECT_EQ(answer.find("b=TIAS:8000000\r\n") != std::string::npos, c.video) << c.name << "\n" << answer;
        const bool offered_video = c.offer.find("m=video") != std::string::npos;
        EXPECT_EQ(answer.find("m=video 0 ") != std::string::npos, offered_video && !c.video) << c.name << "\n" << answer;
        if (c.offer.find("m=audio") != std::string::npos) {
            EXPECT_NE(answer.find("m=audio 0 "), std::string::npos) << c.name << "\n" << answer;
        }
    }
    for (const auto& id : made) {
        auto closed = on_runtime(reg.close_tube_via_actor(id, std::nullopt));
        EXPECT_TRUE(closed.ok()) << id << ": " << closed.message();
    }
}

}  // namespace
}  // namespace nqw::registry::test
