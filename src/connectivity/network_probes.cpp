/*
 * Implements the plain network checks as coroutines that return a JSON record for failure as well
 * as success. The DNS and TCP probes turn the results of the deadline-bound helpers into text,
 * using failure() for the bad cases so that those records share one shape with a diagnosis and
 * suggested commands. The cloud probe differs: it connects to its endpoints in turn and reports
 * trouble as a warning, not as a failed check. The UDP probe stays on the local machine and needs
 * no deadline. The probes share no mutable state, so their order is up to the caller.
 */
#include "connectivity/network_probes.hpp"

#include <chrono>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connectivity/bounded_io.hpp"
#include "core/logger.hpp"

namespace nqw::connectivity {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kDnsBound = 5s;
// Applies to each endpoint separately, so the two default endpoints can take about 6 seconds
// together.
constexpr auto kCloudBound = 3s;
constexpr auto kTcpBound = 5s;

// Builds the common failure record. The duration is taken here, so call it right after the failing
// step; a caller may still add keys to the result, as probe_tcp does with the port.
json failure(Clock::time_point start, std::string error, std::string message, const char* diagnosis,
             std::vector<std::string> tests) {
    json r = json::object();
    r["success"] = false;
    r["duration_ms"] = elapsed_ms(start);
    r["error"] = std::move(error);
    r["message"] = std::move(message);
    r["it_diagnosis"] = diagnosis;
    r["suggested_tests"] = std::move(tests);
    return r;
}
}  // namespace

const std::vector<std::string>& cloud_endpoints() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> hosts{"amazonaws.com", "aws.amazon.com"};
    return hosts;
}

asio::awaitable<json> probe_dns(std::string host) {
    NQW_INFO(kTarget, "Step 1: Testing DNS resolution for {}", host);
    auto start = Clock::now();
    // The port only completes the endpoints the resolver returns. Nothing connects to it here, and
    // only the addresses are reported.
    auto resolved = co_await resolve_until(host, kRelayPort, start + kDnsBound);
    if (!resolved) {
        co_return failure(start, "DNS resolution timeout", fmt::format("DNS resolution timed out for {}", host),
                          "DNS timeout suggests network connectivity issues, DNS server problems, or restrictive "
                          "firewall rules blocking DNS queries",
                          {"ping 8.8.8.8  # Test basic internet connectivity",
                           "nslookup google.com  # Test if DNS is working at all",
                           fmt::format("telnet {} 53  # Test if DNS port is accessible", host),
                           "Check firewall rules for outbound UDP/53 and TCP/53",
                           "Verify corporate proxy/DNS filtering settings"});
    }
    // An empty optional above meant the deadline passed; here the lookup did finish, but with an
    // error. The two cases get different advice.
    if (resolved->error) {
        auto err = error_text(resolved->error);
        co_return failure(start, err, fmt::format("DNS resolution failed for {}: {}", host, err),
                          "DNS resolution failure indicates either the hostname is incorrect, DNS servers are "
                          "unreachable, or network connectivity is blocked",
                          {fmt::format("nslookup {}", host), fmt::format("dig {}", host)});
    }
    json ips = json::array();
    // Addresses keep the resolver's order and are not deduplicated, so the count in the message is
    // the number of endpoints. A host that is an IP literal gives exactly one.
    for (const auto& e : resolved->endpoints) ips.push_back(e.address().to_string());
    json r = json::object();
    r["success"] = true;
    r["duration_ms"] = elapsed_ms(start);
    r["message"] = fmt::format("Successfully resolved {} to {} IP addresses", host, ips.size());
    r["resolved_ips"] = std::move(ips);
    co_return r;
}

asio::awaitable<json> probe_cloud(std::vector<std::string> endpoints) {
    NQW_INFO(kTarget, "Step 2: Testing AWS infrastructure connectivity");
    auto start = Clock::now();
    json tested = json::array();
    std::vector<std::string> issues;
    bool all_reachable = true;
    for (const auto& host : endpoints) {
        // The deadline starts afresh for each endpoint, so a slow first host does not shorten the
        // time of the next. It covers both the lookup and the connect.
        auto c = co_await tcp_connect_until(host, kCloudPort, Clock::now() + kCloudBound);
        json entry = json::object();
        entry["endpoint"] = fmt::format("{}:{}", host, kCloudPort);
        entry["success"] = c.outcome == ConnectOutcome::Connected;
        switch (c.outcome) {
            case ConnectOutcome::Connected:
                entry["message"] = fmt::format("Successfully connected to {}", host);
                break;
            // The braces are needed because err is initialised here, and C++ does not allow the
            // jump to a later case label to skip that in the same scope.
            case ConnectOutcome::Failed: {
                all_reachable = false;
                auto err = error_text(c.error);
                issues.push_back(fmt::format("Failed to connect to {}: {}", host, err));
                entry["error"] = err;
                break;
            }
            case ConnectOutcome::TimedOut:
                all_reachable = false;
                issues.push_back(fmt::format("Connection timeout to {}", host));
                entry["error"] = "Connection timeout";
                break;
        }
        tested.push_back(std::move(entry));
    }
    json r = json::object();
    // Stays true even if no endpoint answers, because this check is only advisory. If one of two
    // hosts fails, the record has success true, warning true and one entry in issues. An empty
    // endpoint list gives no warning.
    r["success"] = true;
    r["duration_ms"] = elapsed_ms(start);
    r["endpoints_tested"] = std::move(tested);
    r["issues"] = issues;
    r["warning"] = !all_reachable;
    r["message"] = all_reachable ? std::string("AWS infrastructure endpoints are accessible")
                                 : fmt::format("AWS connectivity not available (may not be required): {}",
                                               fmt::join(issues, "; "));
    co_return r;
}

asio::awaitable<json> probe_tcp(std::string host) {
    NQW_INFO(kTarget, "Step 3: Testing TCP connectivity to {}:3478", host);
    auto start = Clock::now();
    // The lookup and the connect share the one bound counted from start: if resolving takes 2 of
    // the 5 seconds, 3 are left for connecting.
    auto c = co_await tcp_connect_until(host, kRelayPort, start + kTcpBound);
    json r;
    switch (c.outcome) {
        case ConnectOutcome::Connected:
            r = json::object();
            r["success"] = true;
            r["duration_ms"] = elapsed_ms(start);
            r["message"] = fmt::format("Successfully connected to {}:3478 via TCP", host);
            break;
        case ConnectOutcome::Failed: {
            auto err = error_text(c.error);
            r = failure(start, err, fmt::format("TCP connection failed to {}:3478: {}", host, err),
                        "TCP connection failure indicates firewall blocking, incorrect routing, or server "
                        "unavailability",
                        {fmt::format("telnet {} 3478  # Test direct TCP connection", host),
                         fmt::format("nc -v {} 3478  # Alternative TCP connection test", host),
                         "Check firewall rules for outbound TCP/3478", "Verify corporate firewall/proxy settings",
                         "Test from different network if possible"});
            break;
        }
        case ConnectOutcome::TimedOut:
            r = failure(start, "Connection timeout", fmt::format("TCP connection timed out to {}:3478", host),
                        "TCP timeout typically indicates firewall blocking, network routing issues, or server "
                        "overload",
                        {fmt::format("ping {}  # Test if server is reachable", host),
                         fmt::format("traceroute {}  # Check network path", host),
                         fmt::format("nmap -p 3478 {}  # Check if port is open", host),
                         "Check corporate firewall for TCP/3478 restrictions",
                         "Verify no local firewall software is blocking"});
            break;
    }
    // Set after the switch so that success and failure records alike carry the port.
    r["port"] = kRelayPort;
    co_return r;
}

asio::awaitable<json> probe_udp() {
    NQW_INFO(kTarget, "Step 4: Testing UDP socket binding");
    auto start = Clock::now();
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system pick a free port, so the check does not clash with a port in use. If
    // open failed, bind is skipped and ec keeps the original error. No packet is sent.
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
        auto err = error_text(ec);
        co_return failure(start, err, fmt::format("Failed to bind UDP socket: {}", err),
                          "UDP socket binding failure indicates local network restrictions or system resource "
                          "limits",
                          {"netstat -ul  # Check UDP ports in use", "ss -ul  # Alternative UDP port listing",
                           "Check local firewall software settings", "Verify system ulimits for socket creation",
                           "Test with admin/root privileges if permitted"});
    }
    // A separate error code keeps a failed address query from failing the check: the bind has
    // already succeeded, so only the address text becomes "unknown".
    std::error_code addr_ec;
    auto local = socket.local_endpoint(addr_ec);
    json r = json::object();
    r["success"] = true;
    r["duration_ms"] = elapsed_ms(start);
    r["local_address"] =
        addr_ec ? std::string("unknown") : fmt::format("{}:{}", local.address().to_string(), local.port());
    r["message"] = "Successfully bound UDP socket for STUN/TURN communication";
    socket.close(ec);
    co_return r;
}

}  // namespace nqw::connectivity
