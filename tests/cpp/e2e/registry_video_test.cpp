// A remote-desktop tube with video, made through the registry as the host
// makes it: aiortc offers video and a data channel, our tube answers with the
// video bandwidth line, and the access units handed to the tube's video
// output come out of aiortc's decoder whole. A data-only tunnel of two more
// tubes carries a checked TCP stream in the same process meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "common/h264_clip.hpp"
#include "e2e/e2e_support.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFrames = 30;
constexpr int kWidth = 320, kHeight = 240;

std::string decoded(const std::string& b64) {
    auto bytes = core::decode_base64(b64, core::Base64Alphabet::Standard);
    return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end()) : std::string();
}

// The piece after the first "m=video" line of an SDP text.
std::string line_after_video(const std::string& sdp) {
    auto m = sdp.find("m=video");
    if (m == std::string::npos) return {};
    auto start = sdp.find("\r\n", m);
    if (start == std::string::npos) return {};
    start += 2;
    return sdp.substr(start, sdp.find("\r\n", start) + 2 - start);
}

class AiortcVideoPeer {
public:
    AiortcVideoPeer() : child_({"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_video_peer.py"}) {}
    ~AiortcVideoPeer() { child_.write_line(R"({"type":"bye"})"); }
    bool started() { return child_.started(); }
    webrtc::test::ChildProcess& child() { return child_; }

    // Reads lines until `pred` holds for one; every line is kept in `seen`.
    std::optional<json> expect(const std::function<bool(const json&)>& pred, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < end; ++i) {
            auto line = child_.read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            auto j = json::parse(*line, nullptr, false);
            if (j.is_discarded()) continue;
            seen.push_back(j);
            if (pred(j)) return j;
        }
        return std::nullopt;
    }
    std::optional<json> expect_type(const std::string& t) {
        return expect([&](const json& j) { return j.value("type", "") == t; });
    }

    std::vector<json> seen;

private:
    webrtc::test::ChildProcess child_;
};

// Neither tube of a data-only tunnel has a media engine, a track or a
// video output, and its answer no video bandwidth line.
void expect_data_only(InProcessTunnel& tunnel) {
    for (const auto& t : {tunnel.server, tunnel.gateway}) {
        EXPECT_EQ(t->video_output(), nullptr);
        auto pc = t->peer_connection();
        ASSERT_TRUE(pc);
        EXPECT_FALSE(pc->isolated_api()->factory()->has_media_engine());
        EXPECT_FALSE(pc->video_track());
    }
    EXPECT_EQ(decoded(tunnel.gateway_result["answer"]).find("b=TIAS:"), std::string::npos);
}

// A remote-desktop tube with video, answering `offer_sdp`, as the host asks for it.
registry::CreateTubeRequest video_tube_request(const std::string& offer_sdp) {
    registry::CreateTubeRequest r;
    r.conversation_id = "conv-video";
    r.settings = {{"conversationType", "rdp"}, {"guacd_params", {{"use_drelm", "true"}}}};
    r.trickle_ice = false;
    r.callback_token = "token-video";
    r.client_version = "test-1.0";
    r.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
    r.initial_offer_sdp = core::encode_base64(offer_sdp, core::Base64Alphabet::Standard);
    r.signal_sender = [](SignalMessage) { return true; };
    return r;
}

// Every frame aiortc reported was decoded at the clip's size, `sent` of
// them, and some RTP packet carried the playout delay 0..250 ms.
void expect_decoded(const std::vector<json>& seen, int sent) {
    int frames = 0;
    bool hint = false;
    for (const auto& j : seen) {
        if (j["type"] == "frame") {
            ++frames;
            EXPECT_EQ(j["width"], kWidth);
            EXPECT_EQ(j["height"], kHeight);
        }
        hint = hint || (j["type"] == "playout" && j["min"] == 0 && j["max"] == 25);
    }
    EXPECT_EQ(frames, sent);
    EXPECT_TRUE(hint) << "no RTP packet carried the playout delay 0..250 ms";
}

// Hands the clip to the tube's video output; false when the stack stopped
// taking frames.
bool write_clip(webrtc::VideoOutput& output, webrtc::stack::VideoTrack& track, const std::vector<Bytes>& units) {
    // The stack holds frames back until it has a rate for the track, and
    // drops one that arrives while the previous still waits for its encoder:
    // the keyframe is offered until one went through, then each frame waits
    // for the one before.
    bool through = false;
    for (int i = 0; i < 100 && !through; ++i) {
        auto w = on_runtime(output.write_sample(units[0]));
        EXPECT_TRUE(w.ok()) << w.message();
        through = test::wait_until([&] { return track.frames_sent() > 0; }, 100ms);
    }
    if (!through) return false;
    auto write = [&](const Bytes& unit) {
        const auto before = track.frames_sent();
        auto w = on_runtime(output.write_sample(unit));
        EXPECT_TRUE(w.ok()) << w.message();
        return test::wait_until([&] { return track.frames_sent() > before; }, 2s);
    };
    for (std::size_t i = 1; i < units.size(); ++i)
        if (!write(units[i])) return false;
    // aiortc hands a frame on once the next begins: a trailing keyframe lets
    // the clip's last frame out.
    return write(units[0]);
}

TEST(RegistryVideo, AiortcDecodesTheFramesOfAnAnsweringVideoTubeBesideADataOnlyTunnel) {
    if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    setenv("DRELM_PLAYOUT_DELAY_MAX_MS", "250", 1);
    const std::string dir = ::testing::TempDir() + "nqw-regvideo-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    auto clip = test::encode_clip(dir, kWidth, kHeight, kFrames, 30);
    (void)std::system(("rm -rf " + dir).c_str());
    ASSERT_TRUE(clip) << "ffmpeg could not encode the clip";
    const auto units = test::split_access_units(*clip);
    ASSERT_EQ(units.size(), std::size_t(kFrames));
    auto& reg = registry::TubeRegistry::instance();

    // The data-only tunnel: a server-mode tube and its gateway to an echo backend.
    TcpBackend echo([](int fd) {
        set_io_timeouts(fd, 60s);
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            const auto n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (::send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    });
    InProcessTunnel tunnel;
    auto o = InProcessTunnel::forwarding_to(echo.port(), "conv-beside-video");
    ASSERT_TRUE(tunnel.open(o)) << tunnel.error;
    ASSERT_TRUE(tunnel.wait_ready()) << "the data-only tunnel did not get ready";
    expect_data_only(tunnel);

    // The video tube answers aiortc's offer of video and a data channel.
    AiortcVideoPeer peer;
    ASSERT_TRUE(peer.started());
    peer.child().write_line(R"({"type":"make_offer","data_channel":"conv-video"})");
    auto offer = peer.expect_type("offer");
    ASSERT_TRUE(offer) << "no offer from aiortc";
    auto made = on_runtime(reg.create_tube_via_actor(video_tube_request(offer->at("sdp").get<std::string>())));
    ASSERT_TRUE(made.ok()) << made.message();
    auto result = made.value();
    EXPECT_FALSE(result.count("offer"));
    const std::string answer = decoded(result["answer"]);
    EXPECT_EQ(line_after_video(answer), "b=TIAS:8000000\r\n") << answer;
    EXPECT_NE(answer.find("H264/90000"), std::string::npos);
    auto tube = reg.get_tube_by_id(result["tube_id"]);
    ASSERT_TRUE(tube);
    auto output = tube->video_output();
    ASSERT_TRUE(output) << "the video tube has no video output";
    auto pc = tube->peer_connection();
    ASSERT_TRUE(pc && pc->video_track());
    EXPECT_EQ(pc->video_track()->id(), "video-" + tube->id);
    peer.child().write_line(json{{"type", "answer"}, {"sdp", answer}}.dump());
    ASSERT_TRUE(peer.expect_type("open")) << "aiortc's data channel did not open";
    ASSERT_TRUE(test::wait_until([&] { return tube->get_status() == tube::TubeStatus::Ready; }, 20s));

    // The checked stream runs through the data-only tunnel while frames go out.
    constexpr std::uint64_t kStreamBytes = 4 * 1024 * 1024;
    Received echoed;
    std::thread stream([&] {
        const int fd = connect_loopback(tunnel.listen_addr());
        if (fd < 0) return;
        echoed = exchange_checked(fd, kStreamBytes, 11, 11);
        ::close(fd);
    });

    auto& track = *pc->video_track();
    const bool all_taken = write_clip(*output, track, units);
    const auto sent = track.frames_sent() - 1;
    std::optional<json> last;
    if (all_taken) last = peer.expect([&](const json& j) { return j.value("type", "") == "frame" && j["n"] == sent; });
    stream.join();  // before any assertion can leave the test
    ASSERT_TRUE(all_taken) << "the stack stopped taking frames at " << track.frames_sent();
    ASSERT_TRUE(last) << "aiortc decoded fewer frames than the " << sent << " sent";
    expect_decoded(peer.seen, static_cast<int>(sent));

    // The data-only tunnel was untouched by the video beside it.
    EXPECT_TRUE(echoed.matches(kStreamBytes)) << echoed.count << " bytes came back";
    EXPECT_EQ(tunnel.server->get_status(), tube::TubeStatus::Ready);
    EXPECT_EQ(tunnel.gateway->get_status(), tube::TubeStatus::Ready);

    output.reset();
    auto closed = on_runtime(reg.close_tube_via_actor(tube->id, std::nullopt));
    EXPECT_TRUE(closed.ok()) << closed.message();
    EXPECT_TRUE(tunnel.close()) << tunnel.error;
}

}  // namespace
}  // namespace nqw::e2e
