/*
 * Checks the plain-text rendering of a connectivity report. A record is built by hand, converted
 * by report_map_of, formatted, and split into lines so that a mismatch can be traced to one line.
 * One test fixes the whole layout for a complete record, and the others show what is left when
 * entries are missing, have the wrong type or must stay out of the text. No connection is made,
 * and the times and durations are constants.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "connectivity/report_text.hpp"
#include "connectivity/test_record.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;

// getline gives the same lines whether or not the text ends in a newline, so the end of the text
// has to be checked separately.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

std::string render(const ResultRecord& r) { return format_connectivity_report(report_map_of(r)); }

// A full record as a run against a relay that refuses TCP produces it.
ResultRecord full_record() {
    ResultRecord r;
    r["server"] = "relay.example.com";
    r["test_started_at"] = "2026-12-15T21:00:00.250+00:00";
    r["timeout_seconds"] = 30;
    r["settings"] = json{{"use_turn", true}, {"turn_only", false}};
    r["dns_resolution"] = json{{"success", true}, {"duration_ms", 3}, {"message", "Successfully resolved relay.example.com to 1 IP addresses"}, {"resolved_ips", {"192.0.2.10"}}};
    r["aws_connectivity"] = json{{"success", true}, {"duration_ms", 41}, {"message", "AWS infrastructure endpoints are accessible"}, {"warning", false}};
    r["tcp_connectivity"] = json{{"success", false}, {"duration_ms", 1}, {"port", 3478}, {"error", "Connection refused (os error 111)"}, {"message", "TCP connection failed to relay.example.com:3478: Connection refused (os error 111)"}};
    r["udp_binding"] = json{{"success", true}, {"duration_ms", 0}, {"message", "Successfully bound UDP socket for STUN/TURN communication"}};
    r["ice_configuration"] = json{{"success", true}, {"duration_ms", 0}, {"message", "Generated ICE configuration with 3 servers"}};
    // The nested details, like resolved_ips above, have no counterpart in the expected text: for a
    // check only the verdict, name, duration, message and error are printed.
    r["webrtc_peer_connection"] = json{{"success", true}, {"duration_ms", 412}, {"message", "WebRTC peer connection successful with 2 TURN relay candidates gathered"}, {"details", {{"x", nullptr}}}};
    r["overall_result"] = json{{"success", false}, {"total_duration_ms", 460}, {"tests_run", 9}, {"failed_tests", {"tcp_connectivity"}}, {"message", "Connectivity test completed with 1 failures in 460ms"}};
    // Both this empty list and the empty diagnostics below leave no heading behind in the text.
    r["recommendations"] = json::array();
    r["advanced_diagnostics"] = json::object();
    r["suggested_cli_tests"] = json{"# Basic connectivity tests:", "ping relay.example.com  # Test basic reachability", ""};
    return r;
}

TEST(ReportText, FullRecordLineByLine) {
    // Check names come from the keys, with underscores turned into spaces and each word
    // capitalised, and are padded so that durations share a column: the 22 characters of "Webrtc
    // Peer Connection" get four spaces, the 14 of "Dns Resolution" get twelve. Settings appear in
    // key order, but checks appear in the order of the run. The failure count is the length of
    // failed_tests, and an empty suggested command still takes its number, as in "3. ".
    const std::vector<std::string> expected = {
        std::string(80, '='),
        "WebRTC Connectivity Test Results",
        std::string(80, '='),
        "Server: relay.example.com",
        "Test Time: 2026-12-15T21:00:00.250+00:00",
        "Timeout: 30s",
        "",
        "Test Settings:",
        "  turn_only: false",
        "  use_turn: true",
        "",
        "Test Results:",
        std::string(40, '-'),
        "PASS Dns Resolution            (3ms)",
        "     Successfully resolved relay.example.com to 1 IP addresses",
        "",
        "PASS Aws Connectivity          (41ms)",
        "     AWS infrastructure endpoints are accessible",
        "",
        "FAIL Tcp Connectivity          (1ms)",
        "     TCP connection failed to relay.example.com:3478: Connection refused (os error 111)",
        "     Error: Connection refused (os error 111)",
        "",
        "PASS Udp Binding               (0ms)",
        "     Successfully bound UDP socket for STUN/TURN communication",
        "",
        "PASS Ice Configuration         (0ms)",
        "     Generated ICE configuration with 3 servers",
        "",
        "PASS Webrtc Peer Connection    (412ms)",
        "     WebRTC peer connection successful with 2 TURN relay candidates gathered",
        "",
        std::string(40, '='),
        "1 TESTS FAILED",
        "Total Duration: 460ms",
        "Tests Run: 9",
        "Failed Tests: tcp_connectivity",
        "",
        "Suggested Command Line Tests:",
        std::string(40, '-'),
        "1. # Basic connectivity tests:",
        "2. ping relay.example.com  # Test basic reachability",
        "3. ",
        "",
        std::string(80, '='),
    };
    std::string text = render(full_record());
    EXPECT_EQ(lines_of(text), expected);
    // Whoever prints the text has to add the final line end.
    EXPECT_NE(text.back(), '\n');
}

TEST(ReportText, EmptyResult) {
    // With no entries the server and time read "unknown" and the timeout falls back to 30 seconds.
    // The results heading stays, while the settings, summary and command sections vanish, so the
    // short rule is followed directly by the closing one.
    EXPECT_EQ(lines_of(render({})),
              (std::vector<std::string>{std::string(80, '='), "WebRTC Connectivity Test Results", std::string(80, '='),
                                        "Server: unknown", "Test Time: unknown", "Timeout: 30s", "", "Test Results:",
                                        std::string(40, '-'), std::string(80, '=')}));
}

TEST(ReportText, WrongTypesOnlyChangeTheirLine) {
    auto r = full_record();
    r["timeout_seconds"] = -5;
    // Only the boolean true passes, so the number 1 prints FAIL.
    r["udp_binding"]["success"] = 1;
    r["udp_binding"]["error"] = "bind refused";
    r["aws_connectivity"].erase("message");
    // A string in place of the list cannot be counted, so the summary loses both its number and
    // its "Failed Tests" line.
    r["overall_result"]["failed_tests"] = "tcp_connectivity";
    // One entry that is not a string drops the whole section, including the valid "fine".
    r["recommendations"] = json{"fine", 3};
    // Values that are not booleans lose their own lines, but the heading stays because the
    // settings object is there.
    r["settings"] = json{{"use_turn", 1}, {"turn_only", nullptr}};
    auto lines = lines_of(render(r));
    // Captures lines by reference, so the same helper searches the second rendering after lines is
    // reassigned below.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("Timeout: 30s"));
    EXPECT_TRUE(has("FAIL Udp Binding               (0ms)"));
    EXPECT_TRUE(has("     Error: bind refused"));
    EXPECT_TRUE(has("     No message"));
    EXPECT_TRUE(has("TESTS FAILED"));
    EXPECT_FALSE(has("Failed Tests: tcp_connectivity"));
    EXPECT_FALSE(has("IT Recommendations:"));
    EXPECT_TRUE(has("Test Settings:"));
    EXPECT_FALSE(has("  use_turn: 1"));

    // A fraction is refused like the negative number above; it is not rounded to 2 or 3.
    r["timeout_seconds"] = 2.5;
    // An empty object still prints a summary, unlike an absent one: it reads as failed, with zero
    // tests run.
    r["overall_result"] = json::object();
    lines = lines_of(render(r));
    EXPECT_TRUE(has("Timeout: 30s"));
    EXPECT_TRUE(has("TESTS FAILED"));
    EXPECT_TRUE(has("Tests Run: 0"));
}

TEST(ReportText, DnsFailureRecord) {
    // This record stops after the DNS check and has no overall_result, so the closing rule must
    // follow the single result without a summary.
    ResultRecord r;
    r["server"] = "relay.invalid";
    r["test_started_at"] = "2026-12-15T21:00:00+00:00";
    r["timeout_seconds"] = 30;
    r["settings"] = json{{"use_turn", true}};
    r["dns_resolution"] = json{{"success", false}, {"duration_ms", 2}, {"error", "Host not found"},
                               {"message", "DNS resolution failed for relay.invalid: Host not found"}};
    auto lines = lines_of(render(r));
    const std::vector<std::string> tail = {"Test Results:", std::string(40, '-'), "FAIL Dns Resolution            (2ms)",
                                           "     DNS resolution failed for relay.invalid: Host not found",
                                           "     Error: Host not found", "", std::string(80, '=')};
    // With fewer lines than the tail, the iterator arithmetic below would start before the
    // beginning of the vector.
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);
}

TEST(ReportText, SettingsOtherThanTheSwitchesNeverReachTheText) {
    auto r = full_record();
    r["settings"] = json{{"use_turn", true}, {"turn_password", "s3cret-relay"}, {"token", "tok-123"}};
    std::string text = render(r);
    EXPECT_EQ(text.find("s3cret-relay"), std::string::npos);
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    // Searching with the newline shows that the permitted switch still prints as a complete line,
    // so the checks above do not pass merely because the section is missing.
    EXPECT_NE(text.find("  use_turn: true\n"), std::string::npos);
}

}  // namespace
}  // namespace nqw::connectivity
