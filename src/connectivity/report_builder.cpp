/*
 * Turns the records of the single checks into a finished report by adding four entries to the same
 * map. The incoming records are scanned first, and the verdict from that scan then steers the
 * recommendations. DNS is judged separately and more strictly than the other checks, because its
 * failure brings its own advice and troubleshooting commands. The map is taken by value and handed
 * back, so the caller's copy changes only if it was moved in.
 */
#include "connectivity/report_builder.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;

// Only an object whose "success" is the boolean false counts as failed. Plain values such as a
// server name, and records without a verdict, pass through without affecting the result.
bool is_failed_test(const json& v) {
    if (!v.is_object()) return false;
    auto s = v.find("success");
    return s != v.end() && s->is_boolean() && !s->get<bool>();
}

// Demands a positive verdict, unlike is_failed_test: a missing or malformed DNS record counts as
// not succeeded here although it is no failed test there.
bool dns_succeeded(const ResultRecord& r) {
    auto it = r.find("dns_resolution");
    if (it == r.end() || !it->second.is_object()) return false;
    auto s = it->second.find("success");
    return s != it->second.end() && s->is_boolean() && s->get<bool>();
}

// The notes after "#" are shell comments, so a whole line can be pasted as it stands.
json dns_troubleshooting(const std::string& server) {
    json t = json::object();
    t["priority"] = "critical";
    t["commands"] = json::array({
        fmt::format("nslookup {}", server),
        fmt::format("dig {}", server),
        fmt::format("dig @8.8.8.8 {}  # Try Google DNS", server),
        fmt::format("dig @1.1.1.1 {}  # Try Cloudflare DNS", server),
        "cat /etc/resolv.conf  # Check DNS config (Linux)",
        "scutil --dns  # Check DNS config (macOS)",
        "ipconfig /all  # Check DNS config (Windows)",
    });
    t["network_tests"] = json::array({
        "ping 8.8.8.8  # Test basic internet",
        "ping 1.1.1.1  # Test alternate DNS",
        "nslookup google.com  # Test if DNS works for known domains",
    });
    return t;
}

// The port is literal text in these lines and has to be kept equal to kRelayPort by hand. The
// empty strings are spacers and become list items too.
json cli_tests(const std::string& server, bool use_turn) {
    json lines = json::array({
        "# Basic connectivity tests:",
        fmt::format("ping {}  # Test basic reachability", server),
        fmt::format("telnet {} 3478  # Test TCP connectivity", server),
        fmt::format("nc -u {} 3478 < /dev/null  # Test UDP connectivity", server),
        "",
        "# STUN server testing (no credentials required):",
        fmt::format("turnutils_stunclient {}  # Test STUN server", server),
        "turnutils_natdiscovery  # Discover NAT type and behavior",
    });
    if (use_turn) {
        lines.push_back("");
        lines.push_back("# TURN server testing (requires credentials):");
        lines.push_back(
            fmt::format("turnutils_uclient -t -u USERNAME -w PASSWORD {}  # Replace with actual credentials", server));
    }
    return lines;
}
}  // namespace

ResultRecord build_connectivity_report(Clock::time_point start, ResultRecord results, const std::string& server,
                                       bool use_turn) {
    // Read before the report is assembled, so the total covers the tests alone.
    auto total_ms = elapsed_ms(start);
    bool all_passed = true;
    json failed = json::array();
    // This scan must precede the insertion of overall_result, which is itself an object with a
    // boolean "success". The map has no defined order, so neither have the failed names.
    for (const auto& [key, value] : results) {
        if (!is_failed_test(value)) continue;
        all_passed = false;
        failed.push_back(key);
    }
    json overall = json::object();
    overall["success"] = all_passed;
    overall["total_duration_ms"] = total_ms;
    // Counts the entries handed in, less one, before the report's own keys are added: 7 entries
    // give 6.
    overall["tests_run"] = results.size() - 1;
    // The message needs failed.size(), so it is built before the list is moved away below.
    overall["message"] = all_passed
                             ? fmt::format("All connectivity tests passed in {}ms", total_ms)
                             : fmt::format("Connectivity test completed with {} failures in {}ms", failed.size(), total_ms);
    overall["failed_tests"] = std::move(failed);
    results["overall_result"] = std::move(overall);

    json recommendations = json::array();
    json diagnostics = json::object();
    if (!dns_succeeded(results)) {
        recommendations.push_back("CRITICAL: DNS resolution failed - this blocks all connectivity");
        recommendations.push_back("Verify DNS servers are configured and accessible");
        recommendations.push_back("Check if corporate DNS filtering is blocking the hostname");
        diagnostics["dns_troubleshooting"] = dns_troubleshooting(server);
    }
    // Both conditions matter: without a DNS record all_passed can be true while the DNS advice is
    // already listed. When only other tests failed, the list stays empty.
    if (recommendations.empty() && all_passed) {
        recommendations.push_back("SUCCESS: All connectivity tests passed - WebRTC should function properly");
        recommendations.push_back("Network configuration appears optimal for real-time communication");
    }
    results["recommendations"] = std::move(recommendations);
    results["advanced_diagnostics"] = std::move(diagnostics);
    results["suggested_cli_tests"] = cli_tests(server, use_turn);
    NQW_INFO(kTarget, "WebRTC connectivity test completed in {}ms - Success: {}", total_ms, all_passed);
    return results;
}

}  // namespace nqw::connectivity
