/*
 * Checks how the candidate lines of an SDP text are counted, described and judged. Each input goes
 * through analyze_sdp_candidates with a flag telling whether credentials were given, and the
 * resulting JSON is compared key by key. The first test covers the counts, the three analysis
 * sentences and the overall verdict; the second covers the copied fields and the handling of line
 * ends. The inputs are fixed strings, so no network is involved.
 */
#include <gtest/gtest.h>

#include "connectivity/sdp_candidates.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;

// Split at spaces, the fifth and sixth fields are address and port, the seventh is the word typ
// and the eighth the type. The samples end in CRLF, as SDP lines do.
const char* kHost = "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host generation 0\r\n";
const char* kSrflx = "a=candidate:2 1 udp 1686052607 203.0.113.9 61000 typ srflx raddr 192.168.1.5 rport 50000\r\n";
const char* kRelay = "a=candidate:3 1 udp 41885439 198.51.100.4 49152 typ relay raddr 203.0.113.9 rport 61000\r\n";

struct Case {
    const char* name;
    std::string sdp;
    bool creds;
    // total can exceed the sum of the other three, because lines of another type or without a type
    // are counted in it alone.
    int total, host, srflx, relay;
    std::vector<std::string> analysis;
    std::string overall;
};

TEST(SdpCandidates, CountsAnalysisAndAssessment) {
    // The verdict follows an order. No candidates at all is critical, even with credentials. Any
    // relay candidate is good, even alone and without credentials. Host plus srflx depends on the
    // credentials: with them the absent relay means TURN is not functioning, without them STUN is
    // considered enough. Host alone has its own verdict, and a total made up only of unrecognised
    // lines gives "Unknown connectivity state". Types are case-sensitive, so HOST is not a host,
    // and a line must begin exactly with a lowercase "a=candidate:", without a leading space.
    const std::vector<Case> cases = {
        {"empty", "", true, 0, 0, 0, 0,
         {"No local network candidates - unusual network configuration",
          "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN server not working - no relay candidates despite valid credentials"},
         "Critical: No ICE candidates gathered - severe network connectivity issues"},
        {"no candidates, no creds", "v=0\r\ns=-\r\n", false, 0, 0, 0, 0,
         {"No local network candidates - unusual network configuration",
          "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN relay functionality not tested (no credentials provided)"},
         "Critical: No ICE candidates gathered - severe network connectivity issues"},
        {"host only", std::string("v=0\r\n") + kHost, false, 1, 1, 0, 0,
         {"Local network interfaces are accessible", "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN relay functionality not tested (no credentials provided)"},
         "Only local candidates - may have issues with NAT traversal"},
        {"seven fields", "a=candidate:1 1 udp 1 10.0.0.1 5000 typ", false, 1, 0, 0, 0,
         {"No local network candidates - unusual network configuration",
          "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN relay functionality not tested (no credentials provided)"},
         "Unknown connectivity state"},
        {"host+srflx with creds", std::string(kHost) + kSrflx, true, 2, 1, 1, 0,
         {"Local network interfaces are accessible", "STUN server is working - 1 reflexive candidates gathered",
          "TURN server not working - no relay candidates despite valid credentials"},
         "TURN server not functioning despite valid credentials"},
        {"host+srflx without creds", std::string(kHost) + kSrflx, false, 2, 1, 1, 0,
         {"Local network interfaces are accessible", "STUN server is working - 1 reflexive candidates gathered",
          "TURN relay functionality not tested (no credentials provided)"},
         "Basic connectivity working via STUN (NAT traversal possible)"},
        {"all three with creds", std::string(kHost) + kSrflx + kRelay, true, 3, 1, 1, 1,
         {"Local network interfaces are accessible", "STUN server is working - 1 reflexive candidates gathered",
          "TURN server is working - 1 relay candidates gathered with real credentials"},
         "Network connectivity appears good with relay capabilities"},
        {"relay without creds", kRelay, false, 1, 0, 0, 1,
         {"No local network candidates - unusual network configuration",
          "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN server appears accessible - 1 relay candidates (but credentials not tested)"},
         "Network connectivity appears good with relay capabilities"},
        {"prflx and capitals are other types",
         "a=candidate:4 1 udp 1 10.0.0.2 5001 typ prflx\na=candidate:5 1 udp 1 10.0.0.3 5002 typ HOST", false, 2, 0,
         0, 0,
         {"No local network candidates - unusual network configuration",
          "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN relay functionality not tested (no credentials provided)"},
         "Unknown connectivity state"},
        {"not candidate lines", std::string(" ") + kHost + "A=candidate:1 1 udp 1 1.2.3.4 5 typ host\r\n", false, 0,
         0, 0, 0,
         {"No local network candidates - unusual network configuration",
          "No STUN reflexive candidates - STUN server may not be accessible",
          "TURN relay functionality not tested (no credentials provided)"},
         "Critical: No ICE candidates gathered - severe network connectivity issues"},
    };
    for (const auto& c : cases) {
        // Adds the case name to each failure, since several rows expect the same sentences.
        SCOPED_TRACE(c.name);
        json r = analyze_sdp_candidates(c.sdp, c.creds);
        // Seven keys are the four counts, the analysis, the assessment and candidate_details; the
        // size check catches a key added without a test.
        EXPECT_EQ(r.size(), 7u);
        EXPECT_EQ(r["total_candidates_count"], c.total);
        EXPECT_EQ(r["host_candidates_count"], c.host);
        EXPECT_EQ(r["srflx_candidates_count"], c.srflx);
        EXPECT_EQ(r["relay_candidates_count"], c.relay);
        // The comparison includes order: host, then srflx, then relay, with one sentence for each
        // even when its count is zero.
        EXPECT_EQ(r["candidate_analysis"], json(c.analysis));
        EXPECT_EQ(r["overall_assessment"], c.overall);
    }
}

TEST(SdpCandidates, DetailsCopyTheFieldsWithoutTheLineEnd) {
    // Four lines go in but three details come out: the second line stops at typ, so it is counted
    // and has no type to describe. The last line has no line end and must still be read.
    json r = analyze_sdp_candidates(std::string(kHost) + "a=candidate:1 1 udp 1 10.0.0.1 5000 typ\r\n" + kSrflx +
                                        "a=candidate:4 1 tcp 1 10.0.0.2 9 typ prflx",
                                    false);
    // Ports stay strings, as they stood in the text. A type outside the known ones is named in its
    // description.
    json expected = json::array({
        {{"type", "host"}, {"ip", "192.168.1.5"}, {"port", "50000"}, {"transport", "udp"},
         {"description", "Local network interface"}},
        {{"type", "srflx"}, {"ip", "203.0.113.9"}, {"port", "61000"}, {"transport", "udp"},
         {"description", "STUN server reflexive candidate"}},
        {{"type", "prflx"}, {"ip", "10.0.0.2"}, {"port", "9"}, {"transport", "tcp"},
         {"description", "Other candidate type: prflx"}},
    });
    EXPECT_EQ(r["candidate_details"], expected);
    EXPECT_EQ(r["total_candidates_count"], 4);
    // A candidate line ending in a bare type keeps no carriage return.
    json host_only = analyze_sdp_candidates("a=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n", false);
    // Here the type is the last field, so a carriage return left on it would give "host\r", which
    // matches no known type. In kHost that place is taken by the generation number, which would
    // hide the problem.
    EXPECT_EQ(host_only["candidate_details"][0]["type"], "host");
}

}  // namespace
}  // namespace nqw::connectivity
