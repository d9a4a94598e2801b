// What a video tube's API registers, as the stack reports it and as its offer shows it.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "webrtc/isolated_api.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/video.hpp"

namespace nqw::webrtc {
namespace {

using test::threads_named;

// Splits at CRLF and returns matching lines in order, without their line endings. A last line with
// no CRLF still counts: for "a=x\r\nb=y", 8 characters long, the second search finds nothing, so
// end becomes 8, "b=y" is tested, and pos moves to 10, which ends the loop.
std::vector<std::string> lines_with(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        auto end = sdp.find("\r\n", pos);
        if (end == std::string::npos) end = sdp.size();
        auto line = sdp.substr(pos, end - pos);
        if (line.starts_with(prefix)) out.push_back(line);
        pos = end + 2;
    }
    return out;
}

class VideoApi : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    // Counts only records at index `from` and later, so callers must take the size of the log
    // before the action under test. Messages match by prefix, so any text after it is left
    // unchecked.
    std::size_t log_count(const std::string& prefix, std::size_t from) {
        auto recs = test::LogRecords::get().records();
        std::size_t n = 0;
        for (std::size_t i = from; i < recs.size(); ++i) n += recs[i].message.starts_with(prefix);
        return n;
    }
};

TEST_F(VideoApi, RegistersOneH264CodecAndTwoExtensions) {
    auto from = test::LogRecords::get().records().size();
    auto v = IsolatedWebRTCApi::create_with_video("t1", std::nullopt);
    ASSERT_TRUE(v.ok()) << v.message();
    auto api = v.value();
    // A video tube is expected not to log its ICE timeouts here, while the data tube created
    // further down must log them exactly once.
    EXPECT_EQ(log_count("Configured ICE timeouts for tube t1", from), 0u);
    EXPECT_EQ(log_count("Created video track for tube t1 (conversation_id: -)", from), 1u);
    ASSERT_TRUE(api->factory()->has_media_engine());
    auto codecs = api->factory()->video_codecs();
    ASSERT_EQ(codecs.size(), 1u);
    EXPECT_EQ(codecs[0].mime_type, "video/H264");
    EXPECT_EQ(codecs[0].clock_rate, 90000);
    EXPECT_EQ(codecs[0].channels, 0);
    EXPECT_EQ(codecs[0].payload_type, 96);
    EXPECT_EQ(codecs[0].format_parameters, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    std::vector<stack::RtcpFeedbackSpec> fb{{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
    // Vector equality makes the order of the feedback entries count here, unlike the offer test,
    // which sorts both sides first.
    EXPECT_EQ(codecs[0].feedback, fb);
    auto ext = api->factory()->header_extensions();
    // Three entries are registered, but only the first two are for video. The third has its video
    // flag off, so the test's name counts just the video ones.
    ASSERT_EQ(ext.size(), 3u);
    EXPECT_EQ(ext[0].uri, "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
    EXPECT_EQ(ext[0].direction, stack::ExtensionDirection::SendOnly);
    EXPECT_TRUE(ext[0].video);
    EXPECT_EQ(ext[1].uri, stack::kTransportCcUri);
    EXPECT_TRUE(ext[1].video);
    EXPECT_FALSE(ext[2].video);
    ASSERT_TRUE(api->video_track());
    // The track id is "video-" followed by the tube id, so t1 gives video-t1. The offer test
    // relies on the same rule when it looks for video-offer1.
    EXPECT_EQ(api->video_track()->id(), "video-t1");
    EXPECT_EQ(api->video_track()->stream_id(), "drelm-stream");

    // Moves the starting index forward so that the next count covers the second tube alone.
    from = test::LogRecords::get().records().size();
    auto data = IsolatedWebRTCApi::create("t2", "c2");
    EXPECT_EQ(log_count("Configured ICE timeouts for tube t2 (conversation_id: c2, disconnected: 30s, failed: 60s, "
                        "keepalive: 200ms)",
                        from),
              1u);
    EXPECT_FALSE(data->factory()->has_media_engine());
    EXPECT_TRUE(data->factory()->video_codecs().empty());
    EXPECT_FALSE(data->video_track());
}

TEST_F(VideoApi, OfferOfAVideoTubeNamesOnlyThatCodec) {
    test::IoThread io;
    PeerConnectionParams p;
    p.tube_id = "offer1";
    p.trickle_ice = true;
    p.video = true;
    p.executor = io.io().get_executor();
    auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
    ASSERT_TRUE(r.ok()) << r.message();
    auto pc = r.value();
    ASSERT_TRUE(pc->video_track() && pc->video_rtp_sender());
    auto offer = io.run(pc->peer_connection()->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().to_string();
    const auto& sdp = offer.value();
    auto m = lines_with(sdp, "m=video");
    ASSERT_EQ(m.size(), 1u) << sdp;
    // Exact equality matters: the payload list must stop after 96, so an extra payload type, such
    // as one for retransmission, would fail here.
    EXPECT_EQ(m[0], "m=video 9 UDP/TLS/RTP/SAVPF 96");
    // The search covers the whole SDP, so a codec mapped in any other section would also break
    // this equality.
    EXPECT_EQ(lines_with(sdp, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:96 H264/90000"});
    EXPECT_EQ(lines_with(sdp, "a=fmtp:"),
              std::vector<std::string>{
                  "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
    std::vector<std::string> fb{"a=rtcp-fb:96 goog-remb", "a=rtcp-fb:96 transport-cc", "a=rtcp-fb:96 nack",
                                "a=rtcp-fb:96 nack pli"};
    auto got = lines_with(sdp, "a=rtcp-fb:");
    // Both lists are sorted because only the set of feedback lines is being checked, not the order
    // in which the offer writes them.
    std::sort(got.begin(), got.end());
    std::sort(fb.begin(), fb.end());
    EXPECT_EQ(got, fb);
    auto ext = lines_with(sdp, "a=extmap:");
    bool playout = false, twcc = false;
    // Only the end of each line is compared, which leaves the numeric extension id free to change.
    // The leading space makes the whole URI match, not just the tail of a longer one.
    for (auto& e : ext) {
        playout = playout || e.ends_with(" http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
        twcc = twcc || e.ends_with(std::string(" ") + stack::kTransportCcUri);
    }
    EXPECT_TRUE(playout && twcc) << sdp;
    EXPECT_NE(sdp.find("a=msid:drelm-stream video-offer1"), std::string::npos) << sdp;
    (void)io.run(pc->close());
}

std::shared_ptr<WebRTCPeerConnection> open_peer(test::IoThread& io, const std::string& id, bool video,
                                                bool trickle = true) {
    PeerConnectionParams p;
    p.tube_id = id;
    p.trickle_ice = trickle;
    p.video = video;
    p.executor = io.io().get_executor();
    auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
    EXPECT_TRUE(r.ok()) << r.message();
    return r.value();
}

// A data-only tube costs no thread beyond the shared pool, however many
// video tubes the process runs beside it.
TEST_F(VideoApi, DataOnlyTubesStartNoMediaThreads) {
    test::IoThread io;
    auto make = [&](const std::string& id, bool video) { return open_peer(io, id, video); };
    auto warm = make("warm", false);  // the shared pool exists from here on
    auto video = make("with-video", true);
    (void)io.run(video->peer_connection()->create_offer());
    // The baseline is taken after the video tube has made its offer, so threads started for it are
    // already counted and are not blamed on the data tubes.
    auto before = threads_named("");
    std::vector<std::shared_ptr<WebRTCPeerConnection>> data;
    // The vector keeps all four tubes open until the counts are compared. Closing one earlier
    // could hide a thread that it had started.
    for (int i = 0; i < 4; ++i) {
        data.push_back(make("data-" + std::to_string(i), false));
        (void)data.back()->peer_connection()->create_data_channel("c");
        (void)io.run(data.back()->peer_connection()->create_offer());
    }
    EXPECT_EQ(threads_named(""), before);
    for (auto& d : data) (void)io.run(d->close());
    (void)io.run(video->close());
    (void)io.run(warm->close());
}

// A receiving far end names its own stream in its video section (aiortc and
// Firefox do, with a=ssrc). A video tube sends only, so that stream must
// cost it nothing: no receive stream, hence none of a receive stream's
// decoding and packet threads or its NACK and RTCP timers.
TEST_F(VideoApi, TheFarEndsReceiveOnlyStreamGetsNoReceiveStream) {
    test::IoThread io;
    auto make = [&](const std::string& id) { return open_peer(io, id, true, false); };
    auto far = make("far-end");
    auto tube = make("sender");
    auto offer = io.run(far->peer_connection()->create_offer());
    ASSERT_TRUE(offer.ok()) << offer.error().to_string();
    std::string sdp = offer.value();
    // The scenario depends on the far end naming a stream. Without an a=ssrc line the thread
    // checks below would pass without testing anything.
    ASSERT_NE(sdp.find("a=ssrc:"), std::string::npos) << sdp;
    // Searching from the video section leaves other sections' directions alone. If there is no
    // m=video, the inner find returns npos, the outer one then does too, and the next assertion
    // stops the test.
    auto dir = sdp.find("a=sendrecv", sdp.find("m=video"));
    ASSERT_NE(dir, std::string::npos) << sdp;
    // Both attributes are 10 characters long, so the replacement leaves the rest of the SDP as it
    // was.
    sdp.replace(dir, 10, "a=recvonly");
    // Counted before the offer is applied, and compared with later counts instead of zero, because
    // the peers already made may own such threads. Linux keeps 15 characters of a thread name,
    // which is the length of "IncomingVideoSt".
    const auto decoders = threads_named("DecodingQueue"), incoming = threads_named("IncomingVideoSt");

    auto applied = io.run(tube->set_remote_description_checked(sdp, false));
    ASSERT_TRUE(applied.ok()) << applied.message();
    // Passing false asks for an answer, so the far end's offer has to be applied first.
    auto answer = io.run(create_offer_or_answer(tube, false));
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(lines_with(answer.value(), "m=video").size(), 1u) << answer.value();
    // A receive-only offer must be met with a sending answer. This shows that the video section
    // was accepted, not merely switched off to save threads.
    EXPECT_EQ(lines_with(answer.value(), "a=sendonly").size(), 1u) << answer.value();
    EXPECT_EQ(threads_named("DecodingQueue"), decoders);
    EXPECT_EQ(threads_named("IncomingVideoSt"), incoming);
    (void)io.run(tube->close());
    (void)io.run(far->close());
}

}  // namespace
}  // namespace nqw::webrtc
