// A video tube's sender against aiortc as the receiving far end: a real
// H.264 clip (encoded by ffmpeg at test time) decoded there frame by frame,
// the playout-delay extension on the wire, and the far end's PLI and REMB
// reaching the sender's cells; a data-only connection runs beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "common/h264_clip.hpp"
#include "test_support.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sdp_markers.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/video.hpp"
#include "webrtc/video_sender.hpp"

namespace nqw::webrtc {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFrames = 30;

using nqw::test::encode_clip;
using nqw::test::split_access_units;

class VideoToAiortc : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void SetUp() override {
        if (!nqw::test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        char tmpl[] = "/tmp/nqw-video-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        output.reset();
        if (child) child->write_line(R"({"type":"bye"})");
        for (auto& p : {video, data_a, data_b})
            if (p) (void)io.run(p->close());
        if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
    }

    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, bool video_on) {
        PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.trickle_ice = false;
        p.video = video_on;
        p.executor = io.io().get_executor();
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
        return r.ok() ? r.value() : nullptr;
    }

    // Reads far-end lines until `pred` holds for one; every line is recorded.
    std::optional<json> expect(const std::function<bool(const json&)>& pred, std::chrono::seconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < end; ++i) {
            auto line = child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            auto j = json::parse(*line);
            seen.push_back(j);
            if (pred(j)) return j;
        }
        return std::nullopt;
    }
    std::optional<json> expect_type(const std::string& t) {
        return expect([&](const json& j) { return j["type"] == t; });
    }

    std::size_t log_count(const std::string& text, std::size_t from = 0) {
        auto recs = test::LogRecords::get().records();
        std::size_t n = 0;
        for (std::size_t i = from; i < recs.size(); ++i) n += recs[i].message == text;
        return n;
    }

    // A data-only connection in the same process, before and during the video.
    void connect_data_pair() {
        data_a = make("data-a", false);
        data_b = make("data-b", false);
        ASSERT_TRUE(data_a && data_b);
        EXPECT_FALSE(data_a->isolated_api()->factory()->has_media_engine());
        EXPECT_FALSE(data_a->video_track());
        EXPECT_EQ(data_a->video_output(), nullptr);
        dca = data_a->peer_connection()->create_data_channel("beside").value();
        data_b->peer_connection()->on_data_channel([&](std::shared_ptr<stack::DataChannel> ch) {
            ch->on_message([&](Bytes, bool) { ++pings; });
            std::lock_guard lk(mu);
            dcb = ch;
        });
        {
            auto offer = io.run(create_offer_or_answer(data_a, true));
            ASSERT_TRUE(offer.ok()) << offer.message();
            EXPECT_EQ(offer.value().find("m=video"), std::string::npos);
            ASSERT_TRUE(io.run(data_b->set_remote_description_checked(offer.value(), false)).ok());
            auto answer = io.run(create_offer_or_answer(data_b, false));
            ASSERT_TRUE(answer.ok()) << answer.message();
            ASSERT_TRUE(io.run(data_a->set_remote_description_checked(answer.value(), true)).ok());
        }
        ASSERT_TRUE(test::wait_until([&] { return dca->ready_state() == stack::DataState::Open; }, 20s));
    }

    // The video tube answers aiortc's receive-only offer; the answer has
    // the video line, its bandwidth and the playout-delay extension.
    void answer_aiortc() {
        child = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_video_peer.py"});
        ASSERT_TRUE(child->started());
        video = make("vid1", true);
        ASSERT_TRUE(video);
        EXPECT_TRUE(video->isolated_api()->factory()->has_media_engine());
        ASSERT_TRUE(video->video_track() && video->video_rtp_sender());
        EXPECT_EQ(video->video_track()->id(), "video-vid1");
        EXPECT_EQ(video->video_track()->stream_id(), "drelm-stream");
        child->write_line(R"({"type":"make_offer"})");
        auto offer = expect_type("offer");
        ASSERT_TRUE(offer);
        ASSERT_TRUE(io.run(video->set_remote_description_checked((*offer)["sdp"], false)).ok());
        auto answer = io.run(create_offer_or_answer(video, false));
        ASSERT_TRUE(answer.ok()) << answer.message();
        sdp = add_video_bandwidth_attribute(answer.value(), 8'000'000);
        EXPECT_NE(sdp.find("m=video"), std::string::npos);
        EXPECT_NE(sdp.find("b=TIAS:8000000\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("H264/90000"), std::string::npos);
        EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
        EXPECT_NE(sdp.find(std::string("a=extmap:9 ") + stack::kPlayoutDelayUri), std::string::npos) << sdp;
        child->write_line(json{{"type", "answer"}, {"sdp", sdp}}.dump());
    }

    // PLI: accepted, then throttled within 500 ms. REMB: the bitrate cell
    // follows; a collapse asks for a keyframe.
    void feed_back_pli_and_remb() {
        auto keyframe = output->keyframe_flag();
        auto bitrate = output->bitrate();
        keyframe->store(false);
        auto from = test::LogRecords::get().records().size();
        child->write_line(R"({"type":"pli"})");
        ASSERT_TRUE(test::wait_until([&] { return keyframe->load(); }, 10s));
        auto accepted_at = std::chrono::steady_clock::now();
        keyframe->store(false);
        child->write_line(R"({"type":"pli"})");
        ASSERT_TRUE(test::wait_until([&] { return log_count("VideoSender: PLI throttled", from) > 0 || keyframe->load(); },
                                     10s));
        if (std::chrono::steady_clock::now() - accepted_at < 400ms) {
            EXPECT_FALSE(keyframe->load());
            EXPECT_GE(log_count("VideoSender: PLI throttled", from), 1u);
        }

        child->write_line(R"({"type":"remb","bitrate":1500000})");
        ASSERT_TRUE(test::wait_until([&] { return bitrate->load() == 1'500'000u; }, 10s)) << bitrate->load();
        keyframe->store(false);
        child->write_line(R"({"type":"remb","bitrate":150000})");
        ASSERT_TRUE(test::wait_until([&] { return bitrate->load() == 150'000u; }, 10s)) << bitrate->load();
        EXPECT_TRUE(keyframe->load());
    }

    std::string dir;
    test::IoThread io;
    std::unique_ptr<test::ChildProcess> child;
    std::shared_ptr<WebRTCPeerConnection> video, data_a, data_b;
    std::shared_ptr<VideoOutput> output;
    std::vector<json> seen;
    std::shared_ptr<stack::DataChannel> dca, dcb;
    std::mutex mu;
    std::atomic<int> pings{0};
    std::string sdp;  // the video tube's answer as aiortc got it
};

TEST_F(VideoToAiortc, DecodesEveryFrameWithThePlayoutHintAndFeedsBackPliAndRemb) {
    test::LogRecords::get();
    setenv("DRELM_PLAYOUT_DELAY_MAX_MS", " 250 ", 1);
    auto clip = encode_clip(dir, 320, 240, kFrames, 30);
    ASSERT_TRUE(clip) << "ffmpeg could not encode the clip";
    auto units = split_access_units(*clip);
    ASSERT_EQ(units.size(), std::size_t(kFrames));

    connect_data_pair();
    if (HasFatalFailure()) return;
    answer_aiortc();
    if (HasFatalFailure()) return;

    ASSERT_TRUE(test::wait_until(
        [&] { return video->peer_connection()->connection_state() == stack::PeerConnectionState::Connected; }, 20s));
    output = video->video_output();
    ASSERT_TRUE(output);

    // The stack sets up its encoder on the first frame and holds frames back
    // until it has a rate for the track: the keyframe is offered until one
    // went through.
    bool through = false;
    for (int i = 0; i < 100 && !through; ++i) {
        ASSERT_TRUE(io.run(output->write_sample(units[0])).ok());
        through = test::wait_until([&] { return video->video_track()->frames_sent() > 0; }, 100ms);
    }
    ASSERT_TRUE(through);
    EXPECT_GT(video->video_track()->target_bitrate_bps(), 0u);
    // The stack drops a frame that arrives while the one before is still
    // queued for its encoder, so each frame waits for the previous one.
    auto write = [&](const Bytes& unit) {
        auto before = video->video_track()->frames_sent();
        auto w = io.run(output->write_sample(unit));
        EXPECT_TRUE(w.ok()) << w.message();
        return test::wait_until([&] { return video->video_track()->frames_sent() > before; }, 2s);
    };
    for (int i = 1; i < kFrames; ++i) {
        ASSERT_TRUE(write(units[i])) << "frame " << i << " was not taken";
        auto st = io.run(dca->send(Bytes::copy_from("ping"), false));
        EXPECT_TRUE(st.ok());
    }
    // aiortc hands a frame on once the next one begins: a trailing keyframe
    // lets the last frame of the clip out.
    ASSERT_TRUE(write(units[0]));
    const auto sent = video->video_track()->frames_sent() - 1;
    auto last = expect([&](const json& j) { return j["type"] == "frame" && j["n"] == sent; }, 30s);
    if (!last) {
        std::string tail;
        for (auto& j : seen) tail += j.dump().substr(0, 120) + "\n";
        FAIL() << "aiortc decoded fewer frames than the " << sent << " sent; it said:\n" << tail;
    }
    for (auto& j : seen)
        if (j["type"] == "frame") {
            EXPECT_EQ(j["width"], 320);
            EXPECT_EQ(j["height"], 240);
        }
    bool hint = false;
    for (auto& j : seen) hint = hint || (j["type"] == "playout" && j["min"] == 0 && j["max"] == 25);
    EXPECT_TRUE(hint) << "no RTP packet carried playout delay 0..250 ms";
    std::string extmaps;
    for (std::size_t p = sdp.find("a=extmap:"); p != std::string::npos; p = sdp.find("a=extmap:", p + 1))
        extmaps += sdp.substr(p, sdp.find("\r\n", p) - p) + "; ";
    RecordProperty("answer_extmaps", extmaps);
    EXPECT_TRUE(test::wait_until([&] { return pings.load() == kFrames - 1; }, 10s)) << pings.load();

    feed_back_pli_and_remb();
    if (HasFatalFailure()) return;

    // The hint was read with the first frame and stays.
    setenv("DRELM_PLAYOUT_DELAY_MAX_MS", "0", 1);
    EXPECT_EQ(playout_delay_hint().max_units, std::optional<std::uint16_t>(25));

    // The data-only connection kept working throughout.
    EXPECT_EQ(dca->ready_state(), stack::DataState::Open);
}

// Releasing the last handle of a sender ends its RTCP reader.
TEST_F(VideoToAiortc, ReleasingTheSenderStopsItsReader) {
    test::LogRecords::get();
    video = make("vid2", true);
    ASSERT_TRUE(video);
    auto from = test::LogRecords::get().records().size();
    auto out = video->video_output();
    ASSERT_TRUE(out);
    auto flag = out->keyframe_flag();
    out.reset();
    EXPECT_TRUE(test::wait_until(
        [&] { return log_count("VideoSender: RTCP read stopped: RTCP feed closed", from) == 1; }, 5s));
    EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace nqw::webrtc
