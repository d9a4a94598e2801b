/*
 * Reads the ICE candidate lines of an SDP and judges reachability from them. The text is cut into
 * lines and the lines into fields, as views into the caller's string, and one pass counts types
 * and collects details. The counts alone then choose the three analysis sentences and the overall
 * assessment, so candidates are not looked at again after the loop.
 */
#include "connectivity/sdp_candidates.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "connectivity/test_record.hpp"
#include "core/logger.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;

// Accepts both LF and CRLF ends. The rest after the last LF is also a line, so empty text yields
// one empty line. The views stay valid only as long as the text behind sdp.
std::vector<std::string_view> lines_of(std::string_view sdp) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto lf = sdp.find('\n', start);
        auto line = sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A run of blanks counts as one separator, and leading or trailing blanks make no empty fields. A
// carriage return left on an unterminated last line is dropped here as a blank.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string description_of(const std::string& type) {
    if (type == "host") return "Local network interface";
    if (type == "srflx") return "STUN server reflexive candidate";
    if (type == "relay") return "TURN relay candidate";
    return "Other candidate type: " + type;
}
}  // namespace

json analyze_sdp_candidates(const std::string& sdp, bool relay_credentials) {
    NQW_DEBUG(kTarget, "Analyzing SDP for ICE candidates");
    std::int32_t total = 0, host = 0, srflx = 0, relay = 0;
    json details = json::array();
    for (auto line : lines_of(sdp)) {
        if (!line.starts_with("a=candidate:")) continue;
        // Counted before the field check, so total can exceed the sum of the three types: a line
        // with too few fields, or of a type such as prflx, adds to total only.
        ++total;
        auto f = fields_of(line);
        // The type is the eighth field: "a=candidate:1 1 udp 2122 HOST 5000 typ host" splits into
        // f[0] to f[7], with transport in f[2], address in f[4], port in f[5] and type in f[7].
        // Further fields are ignored.
        if (f.size() < 8) continue;
        std::string type(f[7]);
        if (type == "host") ++host;
        else if (type == "srflx") ++srflx;
        else if (type == "relay") ++relay;
        json d = json::object();
        d["type"] = type;
        d["ip"] = std::string(f[4]);
        d["port"] = std::string(f[5]);
        d["transport"] = std::string(f[2]);
        d["description"] = description_of(type);
        details.push_back(std::move(d));
    }
    NQW_DEBUG(kTarget, "ICE candidate analysis: total={}, host={}, srflx={}, relay={}", total, host, srflx, relay);

    json analysis = json::array();
    analysis.push_back(host < 1 ? "No local network candidates - unusual network configuration"
                                : "Local network interfaces are accessible");
    analysis.push_back(srflx < 1 ? std::string("No STUN reflexive candidates - STUN server may not be accessible")
                                 : fmt::format("STUN server is working - {} reflexive candidates gathered", srflx));
    // Relay candidates are worded by whether credentials were configured: having none is a fault
    // only when there were credentials to gather with.
    if (relay_credentials)
        analysis.push_back(relay > 0
                               ? fmt::format("TURN server is working - {} relay candidates gathered with real credentials",
                                             relay)
                               : std::string("TURN server not working - no relay candidates despite valid credentials"));
    else
        analysis.push_back(
            relay > 0 ? fmt::format("TURN server appears accessible - {} relay candidates (but credentials not tested)",
                                    relay)
                      : std::string("TURN relay functionality not tested (no credentials provided)"));

    // The first matching case wins, so the order sets the priority. With credentials, 2 host, 1
    // srflx and 0 relay give the TURN failure, although STUN worked; without credentials the same
    // counts give the STUN sentence. The initial text remains when there are host candidates but
    // no srflx or relay ones, and no credentials were configured.
    const char* overall = "Only local candidates - may have issues with NAT traversal";
    if (total == 0) overall = "Critical: No ICE candidates gathered - severe network connectivity issues";
    else if (relay_credentials && relay == 0) overall = "TURN server not functioning despite valid credentials";
    else if (relay >= 1) overall = "Network connectivity appears good with relay capabilities";
    else if (srflx >= 1) overall = "Basic connectivity working via STUN (NAT traversal possible)";
    else if (host < 1) overall = "Unknown connectivity state";

    json r = json::object();
    r["total_candidates_count"] = total;
    r["host_candidates_count"] = host;
    r["srflx_candidates_count"] = srflx;
    r["relay_candidates_count"] = relay;
    r["candidate_details"] = std::move(details);
    r["candidate_analysis"] = std::move(analysis);
    r["overall_assessment"] = overall;
    return r;
}

}  // namespace nqw::connectivity
