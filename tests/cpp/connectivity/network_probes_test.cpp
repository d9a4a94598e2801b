// Checks 1 to 4 against what the private namespace holds: a listener on
// port 443, a closed port, a black-holed address, names that do not resolve.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "connectivity/network_env.hpp"
#include "connectivity/network_probes.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;
using test::g_env;

// Outside a private namespace port 443 or 3478 may be in use and the outcomes would depend on the
// machine, so these tests are skipped there.
class NetworkProbes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_env.isolated) GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
    }
};

TEST_F(NetworkProbes, AddressLiteralResolvesToItselfWithoutAQuery) {
    // The last address is reserved for documentation and is not on this machine, so success shows
    // that nothing is contacted.
    for (const char* ip : {"127.0.0.1", "::1", "192.0.2.44"}) {
        json r = test::run_on_runtime(probe_dns(ip));
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["resolved_ips"], json({ip}));
        EXPECT_EQ(r["message"], std::string("Successfully resolved ") + ip + " to 1 IP addresses");
        EXPECT_FALSE(r.contains("error"));
    }
}

TEST_F(NetworkProbes, NameThatDoesNotResolveGivesTheFailureRecord) {
    json r = test::run_on_runtime(probe_dns("relay.nqw-test.invalid"));
    EXPECT_EQ(r["success"], false);
    std::string err = r["error"];
    EXPECT_FALSE(err.empty());
    // A quick failure and a timeout are separate outcomes with their own texts. The time check at
    // the end confirms that this one came before the 5 s limit.
    EXPECT_NE(err, "DNS resolution timeout");
    EXPECT_EQ(r["message"], "DNS resolution failed for relay.nqw-test.invalid: " + err);
    EXPECT_EQ(r["it_diagnosis"],
              "DNS resolution failure indicates either the hostname is incorrect, DNS servers are unreachable, or "
              "network connectivity is blocked");
    EXPECT_EQ(r["suggested_tests"], json({"nslookup relay.nqw-test.invalid", "dig relay.nqw-test.invalid"}));
    EXPECT_LT(r["duration_ms"].get<std::uint64_t>(), 5000u);
}

// One call covers three outcomes: an open port, a closed one and an address that drops packets.
TEST_F(NetworkProbes, CloudEndpointsReachableRefusedAndSilent) {
    if (!g_env.black_hole) GTEST_SKIP() << "iptables is not installed: no black-holed address";
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 443});
    auto start = std::chrono::steady_clock::now();
    json r = test::run_on_runtime(probe_cloud({"127.0.0.1", "127.0.0.2", test::kBlackHole}));
    auto waited = std::chrono::steady_clock::now() - start;
    // Unreachable endpoints do not fail this check; they set the warning flag and are listed as
    // issues.
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["warning"], true);
    const json& e = r["endpoints_tested"];
    ASSERT_EQ(e.size(), 3u);
    // Whole objects are compared, so an extra field fails the test. A success carries a message
    // and a failure an error.
    EXPECT_EQ(e[0], json({{"endpoint", "127.0.0.1:443"}, {"success", true},
                          {"message", "Successfully connected to 127.0.0.1"}}));
    EXPECT_EQ(e[1]["endpoint"], "127.0.0.2:443");
    EXPECT_EQ(e[1]["success"], false);
    std::string refused = e[1]["error"];
    EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
    EXPECT_EQ(e[2], json({{"endpoint", "127.0.0.3:443"}, {"success", false}, {"error", "Connection timeout"}}));
    // The system's error text is taken from the result, as its wording may vary. The issues keep
    // the order of the endpoints and are joined with a semicolon in the message.
    json issues = {"Failed to connect to 127.0.0.2: " + refused, "Connection timeout to 127.0.0.3"};
    EXPECT_EQ(r["issues"], issues);
    EXPECT_EQ(r["message"], "AWS connectivity not available (may not be required): Failed to connect to 127.0.0.2: " +
                                refused + "; Connection timeout to 127.0.0.3");
    // The connected and refused endpoints answer at once, so the wait comes from the silent one
    // and its 3 s limit, with 2 s to spare.
    EXPECT_GE(waited, std::chrono::seconds(3));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // With each endpoint reachable the warning goes away and the issue list is an empty array, not
    // a missing key.
    json ok = test::run_on_runtime(probe_cloud({"127.0.0.1"}));
    EXPECT_EQ(ok["warning"], false);
    EXPECT_EQ(ok["issues"], json::array());
    EXPECT_EQ(ok["message"], "AWS infrastructure endpoints are accessible");
}

TEST_F(NetworkProbes, TcpRefusedAndSilentRelay) {
    if (!g_env.black_hole) GTEST_SKIP() << "iptables is not installed: no black-holed address";
    // No coturn is started here, so the relay port is closed and the refusal comes from the
    // kernel.
    json refused = test::run_on_runtime(probe_tcp("127.0.0.1"));
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["port"], 3478);
    std::string err = refused["error"];
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
    EXPECT_EQ(refused["message"], "TCP connection failed to 127.0.0.1:3478: " + err);
    EXPECT_EQ(refused["suggested_tests"][0], "telnet 127.0.0.1 3478  # Test direct TCP connection");
    EXPECT_EQ(refused["suggested_tests"].size(), 5u);

    // The same probe against dropped packets: the error is the check's own text, not one from the
    // system, and the message says timed out instead of failed.
    json silent = test::run_on_runtime(probe_tcp(test::kBlackHole));
    EXPECT_EQ(silent["success"], false);
    EXPECT_EQ(silent["port"], 3478);
    EXPECT_EQ(silent["error"], "Connection timeout");
    EXPECT_EQ(silent["message"], "TCP connection timed out to 127.0.0.3:3478");
    EXPECT_EQ(silent["it_diagnosis"],
              "TCP timeout typically indicates firewall blocking, network routing issues, or server overload");
    EXPECT_EQ(silent["suggested_tests"][2], "nmap -p 3478 127.0.0.3  # Check if port is open");
    auto ms = silent["duration_ms"].get<std::uint64_t>();
    // At least 5 s shows that the limit ended the attempt; the 2 s above it are slack for a busy
    // machine.
    EXPECT_GE(ms, 5000u);
    EXPECT_LT(ms, 7000u);
}

TEST_F(NetworkProbes, UdpBindReportsTheLocalAddress) {
    json r = test::run_on_runtime(probe_udp());
    EXPECT_EQ(r["success"], true);
    std::string addr = r["local_address"];
    // rfind() with position 0 tests for a prefix, so the wildcard address must come first.
    EXPECT_EQ(addr.rfind("0.0.0.0:", 0), 0u) << addr;
    // Port 0 only asks the kernel to choose. Seeing another number shows that the address was read
    // back after the bind.
    EXPECT_NE(addr, "0.0.0.0:0");
    EXPECT_EQ(r["message"], "Successfully bound UDP socket for STUN/TURN communication");
}

}  // namespace
}  // namespace nqw::connectivity
