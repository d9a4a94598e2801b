#include <gtest/gtest.h>

#include "webrtc/sdp_markers.hpp"

namespace nqw::webrtc {
namespace {

TEST(SdpMarkers, PiecesRejoinToTheInput) {
    for (const char* sdp : {"", "v=0\r\n", "v=0\r\nm=a", "a\r\n\r\nb", "v=0\nm=audio 0\n"}) {
        std::string joined;
        for (auto p : split_sdp_pieces(sdp)) joined += p;
        EXPECT_EQ(joined, sdp);
    }
    EXPECT_EQ(split_sdp_pieces("v=0\r\n").size(), 1u);  // no empty final piece
    EXPECT_EQ(split_sdp_pieces("v=0\nm=audio 0\n").size(), 1u);
}

TEST(SdpMarkers, VersionMarkerIsAppendedBlindly) {
    struct Case {
        std::string in;
        int times;
        std::string want;
    };
    const std::string m = "a=norvel-webrtc:2.2.8\r\n";
    const Case cases[] = {
        {"v=0\r\n", 1, "v=0\r\n" + m},
        {"v=0\r\n", 2, "v=0\r\n" + m + m},
        {"v=0\r\na=x", 1, "v=0\r\na=x" + m},  // joined to a last line without CR LF
        {"v=0\n", 1, "v=0\n" + m},
    };
    for (const auto& c : cases) {
        std::string sdp = c.in;
        for (int i = 0; i < c.times; ++i) sdp_version_attribute(sdp);
        EXPECT_EQ(sdp, c.want);
    }
}

TEST(SdpMarkers, RejectedSectionsGetAMid) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const std::string head = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n";
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
    const Case cases[] = {
        {"second section rejected, mid after its c= line", head + app + "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\n",
         head + app + "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=inactive\r\n"},
        {"rejected section with its own mid is left alone", head + app + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n",
         head + app + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n"},
        {"no c= line: after the media line", head + "m=video 0 RTP/AVP 96\r\na=inactive\r\n",
         head + "m=video 0 RTP/AVP 96\r\na=mid:0\r\na=inactive\r\n"},
        {"ports 00, 0/2 and 9 are not rejected",
         head + "m=audio 00 RTP/AVP 0\r\nm=audio 0/2 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\n",
         head + "m=audio 00 RTP/AVP 0\r\nm=audio 0/2 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\n"},
        {"media line without a port", head + "m=audio\r\n", head + "m=audio\r\n"},
        {"insertion point is a last piece without CR LF", head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0",
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0a=mid:0\r\n"},
        {"first c= line only", head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 1.1.1.1\r\nc=IN IP4 2.2.2.2\r\n",
         head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 1.1.1.1\r\na=mid:0\r\nc=IN IP4 2.2.2.2\r\n"},
        {"short a=mid piece does not count", head + "m=audio 0 RTP/AVP 0\r\na=mid\r\n",
         head + "m=audio 0 RTP/AVP 0\r\na=mid:0\r\na=mid\r\n"},
        {"LF-only text has no sections", "v=0\nm=audio 0 RTP/AVP 0\n", "v=0\nm=audio 0 RTP/AVP 0\n"},
        {"tab before the port", head + "m=audio\t0 RTP/AVP 0\r\n", head + "m=audio\t0 RTP/AVP 0\r\na=mid:0\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(add_missing_mid_attributes(c.in), c.want) << c.name;
}

TEST(SdpMarkers, VideoBandwidthLine) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const std::string b = "b=TIAS:8000000\r\n";
    const Case cases[] = {
        {"one video section, before its c= line", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n",
         "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n" + b + "c=IN IP4 0.0.0.0\r\n"},
        {"two video sections", "m=video 9 X\r\nm=audio 9 X\r\nm=video 9 Y\r\n",
         "m=video 9 X\r\n" + b + "m=audio 9 X\r\nm=video 9 Y\r\n" + b},
        {"m=videos counts", "m=videos 9 X\r\n", "m=videos 9 X\r\n" + b},
        {"existing b= line kept", "m=video 9 X\r\nb=AS:100\r\n", "m=video 9 X\r\n" + b + "b=AS:100\r\n"},
        {"LF-only text unchanged", "v=0\nm=video 9 X\n", "v=0\nm=video 9 X\n"},
        {"no video", "m=application 9 X\r\n", "m=application 9 X\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(add_video_bandwidth_attribute(c.in, kVideoAnswerBitrate), c.want) << c.name;
    EXPECT_EQ(add_video_bandwidth_attribute(add_video_bandwidth_attribute("m=video 9 X\r\n", 1), 1),
              "m=video 9 X\r\nb=TIAS:1\r\nb=TIAS:1\r\n");
}

TEST(SdpMarkers, AnswerOfAVideoTubeInOrder) {
    std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\nm=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n";
    sdp_version_attribute(sdp);
    sdp = add_video_bandwidth_attribute(add_missing_mid_attributes(sdp), kVideoAnswerBitrate);
    auto pieces = split_sdp_pieces(sdp);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n");
    EXPECT_EQ(pieces[2], "b=TIAS:8000000\r\n");
    EXPECT_EQ(pieces.back(), "a=norvel-webrtc:2.2.8\r\n");
    EXPECT_NE(sdp.find("c=IN IP4 0.0.0.0\r\na=mid:1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nqw::webrtc
