/*
 * Edits SDP as text, without parsing it into a model. The two section-aware edits cut the input
 * into CR LF pieces, copy these unchanged into a new string and put extra lines between them, so
 * the existing text keeps its bytes and order. The version marker is simply appended in place.
 */
#include "webrtc/sdp_markers.hpp"

#include <fmt/format.h>

#include "core/version.hpp"

namespace nqw::webrtc {

namespace {

// `substr` clamps to the end of the text, so a text shorter than the prefix compares unequal
// instead of reading past it.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_media_line(std::string_view piece) { return piece.size() >= 2 && starts_with(piece, "m="); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The second whitespace-separated token of a media line: its port.
std::string_view second_token(std::string_view line) {
    std::size_t i = 0;
    for (int token = 0; token < 2; ++token) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // For "m=video 0 RTP" this is "0"; a line with a single token gives an empty view.
        if (token == 1) return line.substr(start, i - start);
    }
    return {};
}

}  // namespace

std::vector<std::string_view> split_sdp_pieces(std::string_view sdp) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Only the full CR LF pair ends a piece, so a lone LF stays inside one. "a\r\nb" gives "a\r\n"
    // and "b", and empty input gives no pieces. The views point into `sdp` and are valid only as
    // long as its text.
    for (std::size_t pos = sdp.find("\r\n"); pos != std::string_view::npos; pos = sdp.find("\r\n", start)) {
        pieces.push_back(sdp.substr(start, pos + 2 - start));
        start = pos + 2;
    }
    if (start < sdp.size()) pieces.push_back(sdp.substr(start));
    return pieces;
}

void sdp_version_attribute(std::string& sdp) { sdp += fmt::format("a=norvel-webrtc:{}\r\n", core::kModuleVersion); }

std::string add_missing_mid_attributes(std::string_view sdp) {
    auto pieces = split_sdp_pieces(sdp);
    // One slot per piece, holding the text to go after it; `pieces` itself stays as it is, so the
    // indexes hold during the scan.
    std::vector<std::string> inserted(pieces.size());
    bool any = false;
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < pieces.size();) {
        if (!is_media_line(pieces[i])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < pieces.size() && !is_media_line(pieces[end])) ++end;
        // Counts every media section, whatever its port: if only the third one is rejected, it
        // gets "a=mid:2".
        const std::size_t section = ordinal++;
        // Compared as text, so a port written "00" or "0/2" doesn't match.
        if (second_token(pieces[i]) == "0") {
            bool has_mid = false;
            std::size_t at = i;
            bool found_c = false;
            // Starts at the media line, so a "c=" line at session level is never taken for the
            // section's own.
            for (std::size_t j = i; j < end; ++j) {
                if (pieces[j].size() >= 6 && starts_with(pieces[j], "a=mid:")) has_mid = true;
                if (!found_c && pieces[j].size() >= 2 && starts_with(pieces[j], "c=")) {
                    at = j;
                    found_c = true;
                }
            }
            if (!has_mid) {
                inserted[at] = fmt::format("a=mid:{}\r\n", section);
                any = true;
            }
        }
        i = end;
    }
    if (!any) return std::string(sdp);
    std::string out;
    out.reserve(sdp.size() + 32);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out += pieces[i];
        out += inserted[i];
    }
    return out;
}

std::string add_video_bandwidth_attribute(std::string_view sdp, std::uint32_t bps) {
    const std::string line = fmt::format("b=TIAS:{}\r\n", bps);
    std::string out;
    out.reserve(sdp.size() + 64);
    for (auto piece : split_sdp_pieces(sdp)) {
        out += piece;
        // Matches by prefix and looks at neither the port nor existing bandwidth lines, so each
        // video section gets the line, and a second call would add it again.
        if (piece.size() >= 7 && starts_with(piece, "m=video")) out += line;
    }
    return out;
}

}  // namespace nqw::webrtc
