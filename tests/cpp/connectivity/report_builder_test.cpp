/*
 * Checks how the per-check results of a run are turned into the closing parts of a report: the
 * overall verdict, recommendations, diagnostics and suggested commands. Each test starts from a
 * record in which the checks passed, alters some entries and passes it to
 * build_connectivity_report with a start time. Durations depend on the clock, so expected messages
 * are built from the value the report itself gives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "connectivity/report_builder.hpp"
#include "protocol/log_capture.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;

// Holds ten entries: four that describe the run and six check results. The tests_run values
// expected below, 9 for this record and 8 after one entry is erased, are therefore not a count of
// the six checks.
ResultRecord full_run(bool tcp_ok = true) {
    ResultRecord r;
    r["server"] = "relay.test";
    r["test_started_at"] = "2026-12-15T21:00:00+00:00";
    r["timeout_seconds"] = 30;
    r["settings"] = json{{"use_turn", true}, {"turn_only", false}};
    for (const char* k : {"dns_resolution", "aws_connectivity", "tcp_connectivity", "udp_binding",
                          "ice_configuration", "webrtc_peer_connection"})
        r[k] = json{{"success", true}, {"duration_ms", 1}, {"message", "ok"}};
    r["tcp_connectivity"]["success"] = tcp_ok;
    return r;
}

TEST(ReportBuilder, AllPassedRun) {
    auto& logs = testing::capture_logs();
    // The capture is shared, so records left from earlier work are taken out before the build
    // under test logs its own.
    logs.take();
    auto r = build_connectivity_report(Clock::now(), full_run(), "relay.test", true);
    const json& o = r["overall_result"];
    EXPECT_EQ(o["success"], true);
    EXPECT_EQ(o["failed_tests"], json::array());
    EXPECT_EQ(o["tests_run"], 9);
    auto ms = o["total_duration_ms"].get<std::uint64_t>();
    EXPECT_EQ(o["message"], "All connectivity tests passed in " + std::to_string(ms) + "ms");
    EXPECT_EQ(r["recommendations"], json({"SUCCESS: All connectivity tests passed - WebRTC should function properly",
                                          "Network configuration appears optimal for real-time communication"}));
    EXPECT_EQ(r["advanced_diagnostics"], json::object());
    EXPECT_EQ(r["suggested_cli_tests"],
              json({"# Basic connectivity tests:", "ping relay.test  # Test basic reachability",
                    "telnet relay.test 3478  # Test TCP connectivity",
                    "nc -u relay.test 3478 < /dev/null  # Test UDP connectivity", "",
                    "# STUN server testing (no credentials required):",
                    "turnutils_stunclient relay.test  # Test STUN server",
                    "turnutils_natdiscovery  # Discover NAT type and behavior", "",
                    "# TURN server testing (requires credentials):",
                    "turnutils_uclient -t -u USERNAME -w PASSWORD relay.test  # Replace with actual credentials"}));
    auto recs = logs.take();
    EXPECT_TRUE(testing::has_message(
        recs, "WebRTC connectivity test completed in " + std::to_string(ms) + "ms - Success: true"));
}

TEST(ReportBuilder, OneFailedCheck) {
    // Moving the start back 20 ms gives the duration a lower bound that can be tested.
    auto r = build_connectivity_report(Clock::now() - std::chrono::milliseconds(20), full_run(false), "relay.test",
                                       false);
    const json& o = r["overall_result"];
    EXPECT_EQ(o["success"], false);
    EXPECT_EQ(o["failed_tests"], json({"tcp_connectivity"}));
    auto ms = o["total_duration_ms"].get<std::uint64_t>();
    EXPECT_GE(ms, 20u);
    EXPECT_EQ(o["message"], "Connectivity test completed with 1 failures in " + std::to_string(ms) + "ms");
    // A failed TCP check alone brings no advice, but it does suppress the two success lines.
    EXPECT_EQ(r["recommendations"], json::array());
    EXPECT_EQ(r["advanced_diagnostics"], json::object());
    // Eight is the eleven lines of the passing run less the last blank line, the TURN heading and
    // its command.
    ASSERT_EQ(r["suggested_cli_tests"].size(), 8u);
    EXPECT_EQ(r["suggested_cli_tests"][4], "");
}

TEST(ReportBuilder, MalformedRecordsAndTheDnsRule) {
    auto r = full_run();
    // Two rules differ here. A check counts as failed only if success is the boolean false, so the
    // string, the missing key and the number 1 leave the overall result true. The DNS advice
    // appears unless success is the boolean true, so the number 1 triggers it, and the DNS lines
    // take the place of the success lines.
    r["tcp_connectivity"]["success"] = "false";  // not a boolean: not counted
    r["udp_binding"].erase("success");
    r["dns_resolution"] = json{{"success", 1}};
    auto out = build_connectivity_report(Clock::now(), r, "relay.test", true);
    EXPECT_EQ(out["overall_result"]["success"], true);
    EXPECT_EQ(out["recommendations"], json({"CRITICAL: DNS resolution failed - this blocks all connectivity",
                                            "Verify DNS servers are configured and accessible",
                                            "Check if corporate DNS filtering is blocking the hostname"}));
    const json& t = out["advanced_diagnostics"]["dns_troubleshooting"];
    EXPECT_EQ(t["priority"], "critical");
    // The size is asserted first because indexing a const json array past its end is undefined.
    ASSERT_EQ(t["commands"].size(), 7u);
    EXPECT_EQ(t["commands"][0], "nslookup relay.test");
    EXPECT_EQ(t["commands"][2], "dig @8.8.8.8 relay.test  # Try Google DNS");
    EXPECT_EQ(t["network_tests"].size(), 3u);

    // A missing DNS entry is treated like a failed one, and tests_run drops by one.
    r.erase("dns_resolution");
    auto without = build_connectivity_report(Clock::now(), r, "relay.test", true);
    EXPECT_EQ(without["overall_result"]["tests_run"], 8);
    EXPECT_TRUE(without["advanced_diagnostics"].contains("dns_troubleshooting"));
}

}  // namespace
}  // namespace nqw::connectivity
