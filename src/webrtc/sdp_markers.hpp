#pragma once
// Text edits on the SDP this module hands to the host: the version marker
// line, a mid line for rejected media sections of an answer, and the video
// bandwidth line of an answer that carries video.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nqw::webrtc {

// The answer's video bandwidth limit, in bit/s.
inline constexpr std::uint32_t kVideoAnswerBitrate = 8'000'000;

// Pieces split after each CR LF, each keeping its own; re-joined they give the input.
std::vector<std::string_view> split_sdp_pieces(std::string_view sdp);

// Appends "a=norvel-webrtc:{version}\r\n" without looking at the text first.
void sdp_version_attribute(std::string& sdp);

// Every media section whose port is exactly "0" and that has no "a=mid:"
// line gets "a=mid:{ordinal}\r\n" after its first "c=" line, or after its
// media line when it has none.
std::string add_missing_mid_attributes(std::string_view sdp);

// "b=TIAS:{bps}\r\n" right after every media line that begins "m=video".
std::string add_video_bandwidth_attribute(std::string_view sdp, std::uint32_t bps);

}  // namespace nqw::webrtc
