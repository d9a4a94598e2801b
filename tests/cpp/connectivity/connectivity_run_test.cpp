// Whole connectivity runs against a real coturn on the relay port inside the
// test's private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "connectivity/connectivity_test.hpp"
#include "connectivity/ice_probe.hpp"
#include "connectivity/network_env.hpp"
#include "connectivity/report_text.hpp"
#include "protocol/log_capture.hpp"
#include "webrtc/stack/factory.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;
using test::g_env;

// The defaults switch TURN on without relay-only mode. User name and password are left untouched,
// so a run with these inputs needs credentials from a router or ends in the missing-credentials
// error.
ConnectivityInputs inputs(std::string host, SettingsMap settings = {{"use_turn", true}, {"turn_only", false}}) {
    ConnectivityInputs in;
    in.vrelay_server = std::move(host);
    in.settings = std::move(settings);
    return in;
}

// Keeps the user that coturn knows and lets a test swap the password alone, which is how the
// wrong-credentials case is made.
ConnectivityInputs with_credentials(std::string host, std::string password = test::kTurnPassword) {
    auto in = inputs(std::move(host));
    in.username = test::kTurnUser;
    in.password = std::move(password);
    return in;
}

// Flattens the record into one JSON string, so a single substring search covers keys and nested
// values alike. Serialising escapes quotes and backslashes, so a searched text must not contain
// them.
std::string dump(const ResultRecord& r) {
    json j = json::object();
    for (const auto& [k, v] : r) j[k] = v;
    return j.dump();
}

// Sorting makes the comparison independent of the map's iteration order. Expected lists must
// therefore be written in alphabetical order.
std::vector<std::string> keys_of(const ResultRecord& r) {
    std::vector<std::string> k;
    for (const auto& [key, v] : r) k.push_back(key);
    std::sort(k.begin(), k.end());
    return k;
}

// Each test gets a fresh fixture: SetUp skips it outside a private namespace, the test may then
// start coturn, and run() drives one whole connectivity test. Without start_coturn() the relay
// port stays closed, which some tests rely on.
class ConnectivityRun : public ::testing::Test {
protected:
    // Runs once, after the last test of the suite, not between tests.
    static void TearDownTestSuite() { webrtc::stack::drain_thread_pool(); }
    void SetUp() override {
        if (!g_env.isolated) GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
        // Discards lines logged by earlier tests, so a later has_message() sees only what this
        // test caused.
        testing::capture_logs().take();
    }
    // Call it before run(). The Coturn constructor blocks until the port accepts connections or
    // its wait ends, so ready() is already settled when it is checked.
    void start_coturn() {
        if (!test::Coturn::installed()) GTEST_SKIP() << "coturn (/usr/bin/turnserver) is not installed";
        coturn = std::make_unique<test::Coturn>();
        ASSERT_TRUE(coturn->ready()) << "coturn did not start on 3478";
    }
    // Blocks the test thread until the coroutine finishes on the runtime. A failed run comes back
    // as an error in the Result, while passing the default limit of 60 s throws. The slowest case
    // here waits about 5 s for TCP and 10 s for gathering, well inside that.
    Result<ResultRecord> run(ConnectivityInputs in, ConnectivityOptions options = {}) {
        return test::run_on_runtime(run_connectivity_test(std::move(in), std::move(options)));
    }
    // Null in tests that need a closed port. It is destroyed with the fixture, which stops the
    // server and removes its directory.
    std::unique_ptr<test::Coturn> coturn;
};

// Returns a reference into the record, so the record must outlive its use. at() throws when the
// probe left no details, where operator[] on a const object would be undefined.
const json& details(const ResultRecord& r) { return r.at("webrtc_peer_connection").at("details"); }

TEST_F(ConnectivityRun, ReachableRelayGathersHostReflexiveAndRelayCandidates) {
    start_coturn();
    auto r = run(with_credentials("127.0.0.1"));
    ASSERT_TRUE(r.ok()) << r.message();
    const auto& rec = r.value();
    // The whole key set is compared, so adding or renaming a section of the record means changing
    // this list too.
    EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"advanced_diagnostics", "aws_connectivity", "dns_resolution",
                                                      "ice_configuration", "overall_result", "recommendations",
                                                      "server", "settings", "suggested_cli_tests",
                                                      "tcp_connectivity", "test_started_at", "timeout_seconds",
                                                      "udp_binding", "webrtc_peer_connection"}));
    // A braced list with one string builds a JSON array of one element, not a plain string.
    EXPECT_EQ(rec.at("dns_resolution")["resolved_ips"], json({"127.0.0.1"}));
    EXPECT_EQ(rec.at("tcp_connectivity")["success"], true);
    EXPECT_EQ(rec.at("udp_binding")["success"], true);
    const json& pc = rec.at("webrtc_peer_connection");
    const json& d = pc["details"];
    ASSERT_EQ(pc["success"], true) << pc.dump(2);
    EXPECT_GT(d["host_candidates_count"].get<int>(), 0);
    // The address translation needs iptables, so a namespace without it is not held to reflexive
    // candidates.
    if (g_env.nat) {
        EXPECT_GT(d["srflx_candidates_count"].get<int>(), 0) << d.dump(2);
    }
    // Only the lower bound of the count is fixed. The value found is pasted into the expected
    // texts below, so one relay candidate or several both pass.
    int relay = d["relay_candidates_count"];
    EXPECT_GT(relay, 0);
    EXPECT_EQ(pc["message"],
              "WebRTC peer connection successful with " + std::to_string(relay) + " TURN relay candidates gathered");
    EXPECT_EQ(d["ice_gathering_completed"], true);
    EXPECT_EQ(d["final_ice_gathering_state"], "Complete");
    EXPECT_EQ(d["data_channel_created"], true);
    EXPECT_EQ(d["offer_created"], true);
    // The index makes the order of the analysis lines part of what is checked.
    EXPECT_EQ(d["candidate_analysis"][2],
              "TURN server is working - " + std::to_string(relay) + " relay candidates gathered with real credentials");
    const json& overall = rec.at("overall_result");
    // Endpoints outside the machine cannot be reached from a loopback-only namespace, yet nothing
    // counts as failed: an unreachable cloud endpoint gives a warning, not a failure.
    EXPECT_EQ(overall["failed_tests"], json::array());
    EXPECT_EQ(overall["success"], true);
    EXPECT_EQ(overall["tests_run"], 9);
    // This count depends on the settings: with use_turn off the list shrinks to 8.
    EXPECT_EQ(rec.at("suggested_cli_tests").size(), 11u);
    // The text is built from the record alone, so this also checks that the record holds what the
    // report needs. The newlines around the banner require it to stand on its own line.
    std::string text = format_connectivity_report(report_map_of(rec));
    EXPECT_NE(text.find("\nALL TESTS PASSED\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TURN relay candidates gathered"), std::string::npos);
}

TEST_F(ConnectivityRun, CredentialsNeverReachTheRecordTheTextOrTheLogs) {
    start_coturn();
    auto in = with_credentials("127.0.0.1");
    // Two secrets enter through the settings map and a third through the password field, so both
    // ways in are covered.
    in.settings["turn_password"] = "settings-secret-91";
    in.settings["api_token"] = "token-secret-42";
    auto r = run(in);
    ASSERT_TRUE(r.ok()) << r.message();
    // Four settings went in and two come out: only the known switches are copied to the record, so
    // an unexpected key is dropped whatever its name.
    EXPECT_EQ(r.value().at("settings"), json({{"use_turn", true}, {"turn_only", false}}));
    std::string record = dump(r.value());
    std::string text = format_connectivity_report(report_map_of(r.value()));
    // Taken after the report is formatted, so lines logged during formatting are searched as well.
    auto logs = testing::capture_logs().take();
    for (const char* secret : {test::kTurnPassword, "settings-secret-91", "token-secret-42"}) {
        EXPECT_EQ(record.find(secret), std::string::npos) << secret;
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(testing::has_message(logs, secret)) << secret;
    }
    // Shows that logging was really captured. With an empty capture the searches above would pass
    // without proving anything.
    EXPECT_TRUE(testing::has_message(logs, "Using passed TURN credentials for test"));
}

// The server runs and the user name is right, so the password is the one thing that can keep the
// relay candidates away.
TEST_F(ConnectivityRun, WrongCredentialsGatherNoRelayAndTheReportSaysSo) {
    start_coturn();
    auto r = run(with_credentials("127.0.0.1", "not-the-password"));
    ASSERT_TRUE(r.ok()) << r.message();
    const json& pc = r.value().at("webrtc_peer_connection");
    // Host candidates exist and the probe still fails, because gathering ended normally without a
    // relay. When gathering times out instead, the same lack of relay candidates passes with a
    // remark in the message.
    EXPECT_EQ(pc["success"], false);
    EXPECT_EQ(details(r.value())["relay_candidates_count"], 0);
    EXPECT_GT(details(r.value())["host_candidates_count"].get<int>(), 0);
    EXPECT_EQ(pc["message"],
              "TURN server configured but no relay candidates were gathered - TURN server may not be working");
    EXPECT_EQ(details(r.value())["overall_assessment"], "TURN server not functioning despite valid credentials");
    // The port is open, so the TCP check passes, and the peer connection must be the sole entry.
    EXPECT_EQ(r.value().at("overall_result")["failed_tests"], json({"webrtc_peer_connection"}));
    std::string text = format_connectivity_report(report_map_of(r.value()));
    // The report turns the key into a title and pads it: 22 characters and 4 spaces here, 14 and
    // 12 for the DNS line in the unresolved-name test, so the bracket falls in the same column.
    EXPECT_NE(text.find("FAIL Webrtc Peer Connection    ("), std::string::npos) << text;
    EXPECT_NE(text.find("     TURN server configured but no relay candidates were gathered"), std::string::npos);
    EXPECT_NE(text.find("Failed Tests: webrtc_peer_connection"), std::string::npos);
}

// coturn is deliberately not started. Nothing else can hold port 3478 in the private namespace, so
// the connection is refused at once instead of running into a timeout.
TEST_F(ConnectivityRun, StoppedRelayRefusesTcpAndTheLaterChecksStillRun) {
    auto r = run(with_credentials("127.0.0.1"));
    ASSERT_TRUE(r.ok()) << r.message();
    const json& tcp = r.value().at("tcp_connectivity");
    EXPECT_EQ(tcp["success"], false);
    EXPECT_NE(tcp["error"].get<std::string>().find("Connection refused"), std::string::npos) << tcp.dump();
    EXPECT_EQ(tcp["suggested_tests"][1], "nc -v 127.0.0.1 3478  # Alternative TCP connection test");
    // Unlike a failed name lookup, a refused TCP connection does not end the run, so the later
    // sections must be present.
    for (const char* k : {"udp_binding", "ice_configuration", "webrtc_peer_connection", "overall_result"})
        EXPECT_TRUE(r.value().count(k)) << k;
    EXPECT_EQ(details(r.value())["relay_candidates_count"], 0);
    // Only membership is checked, since the peer connection has no relay either and may be listed
    // beside it.
    auto failed = r.value().at("overall_result")["failed_tests"];
    EXPECT_NE(std::find(failed.begin(), failed.end(), "tcp_connectivity"), failed.end());
}

// Dropped packets bring neither an answer nor a refusal, so the TCP check and the gathering each
// end on their own time limit.
TEST_F(ConnectivityRun, BlackHoledRelayTimesOutWithinItsBounds) {
    if (!g_env.black_hole) GTEST_SKIP() << "iptables is not installed: no black-holed address";
    auto r = run(with_credentials(test::kBlackHole));
    ASSERT_TRUE(r.ok()) << r.message();
    const json& tcp = r.value().at("tcp_connectivity");
    EXPECT_EQ(tcp["error"], "Connection timeout");
    // The lower bound shows that the 5 s limit ended the attempt and not an early error. The upper
    // one leaves 2 s for a slow machine, and the gathering bounds below follow the same pattern
    // with 10 s.
    EXPECT_GE(tcp["duration_ms"].get<std::uint64_t>(), 5000u);
    EXPECT_LT(tcp["duration_ms"].get<std::uint64_t>(), 7000u);
    const json& pc = r.value().at("webrtc_peer_connection");
    const json& d = pc["details"];
    ASSERT_EQ(d["ice_gathering_timeout"], true) << pc.dump(2);
    EXPECT_GE(d["ice_gathering_duration_ms"].get<std::uint64_t>(), 10000u);
    EXPECT_LT(d["ice_gathering_duration_ms"].get<std::uint64_t>(), 12000u);
    // The number of host candidates depends on the interfaces, so the total is read here and put
    // into the expected message. It must be above zero, as an empty timeout has another message.
    int total = d["total_candidates_count"];
    ASSERT_GT(total, 0);
    EXPECT_EQ(d["relay_candidates_count"], 0);
    // Candidates were collected, so the probe passes, but the message owns up
    // to the relay that never answered.
    EXPECT_EQ(pc["success"], true);
    EXPECT_EQ(pc["message"], "ICE gathering timed out but " + std::to_string(total) +
                                 " candidates were collected (no relay candidates were gathered - TURN server may "
                                 "not be working)");
    EXPECT_TRUE(testing::has_message(testing::capture_logs().take(), "ICE gathering timed out after 10000ms"));
}

// The .invalid domain is reserved and has no addresses, so the lookup fails wherever the test
// runs.
TEST_F(ConnectivityRun, NameThatDoesNotResolveEndsTheTestAfterCheckOne) {
    auto r = run(with_credentials("relay.nqw-test.invalid"));
    // A failed lookup is a finding, not an error of the run: the Result is ok and carries a short
    // record.
    ASSERT_TRUE(r.ok()) << r.message();
    // The record stops at the lookup: no later check and no overall_result is present.
    EXPECT_EQ(keys_of(r.value()), (std::vector<std::string>{"dns_resolution", "server", "settings",
                                                            "test_started_at", "timeout_seconds"}));
    const json& dns = r.value().at("dns_resolution");
    EXPECT_EQ(dns["success"], false);
    EXPECT_EQ(dns["suggested_tests"], json({"nslookup relay.nqw-test.invalid", "dig relay.nqw-test.invalid"}));
    EXPECT_TRUE(dns.contains("it_diagnosis"));
    std::string text = format_connectivity_report(report_map_of(r.value()));
    EXPECT_NE(text.find("FAIL Dns Resolution            ("), std::string::npos) << text;
    // The summary banner needs overall_result, which this record lacks, so the report must do
    // without it.
    EXPECT_EQ(text.find("TESTS FAILED"), std::string::npos);
}

// The host is pasted into ICE URLs and into the command lines suggested to the user, so it must be
// a bare name or address. The list covers a port suffix, separators, substitutions, a blank and
// the empty string. An IPv6 literal such as ::1 is accepted despite its colons.
TEST_F(ConnectivityRun, RelayServerThatIsNotAPlainHostIsRefusedUpFront) {
    for (const char* host : {"127.0.0.1:3478", "relay.example.com; touch /tmp/nqw-pwned", "$(id)", "relay example",
                             "`id`.example.com", ""}) {
        auto r = run(with_credentials(host));
        ASSERT_FALSE(r.ok()) << host;
        EXPECT_EQ(r.message(),
                  "Invalid relay server: expected a host name or an IP address without port, blanks or shell "
                  "metacharacters");
    }
    // Nothing ran: no check logged its start.
    EXPECT_FALSE(testing::has_message(testing::capture_logs().take(), "Starting WebRTC connectivity test"));
}

TEST_F(ConnectivityRun, RelayCredentialsAreRequiredWhenTurnIsOn) {
    start_coturn();
    // Atomic because the callback runs on the runtime while the test thread reads the count.
    std::atomic<int> router_calls{0};
    ConnectivityOptions opts;
    // Captures the counter by reference, which holds because run() blocks until the coroutine is
    // done. The reply would be an error, but no run in this test may get as far as asking for it.
    opts.fetch_relay_credentials = [&](std::string, std::string, std::uint64_t) -> asio::awaitable<Result<json>> {
        ++router_calls;
        co_return Error{"unreachable"};
    };
    // No router configuration and no passed credentials: the run ends in an error and yields no
    // record. opts is copied into each call and stays usable.
    auto none = run(inputs("127.0.0.1"), opts);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.message(), kMissingCredentialsError);
    // Both router fields are set and the client version is the one used in the router test, but
    // this configuration value must not lead to a router call. With no passed credentials left to
    // fall back on, the same error follows.
    auto test_mode = inputs("127.0.0.1");
    test_mode.qzv_config = "TEST_MODE_QZV_CONFIG_anything";
    test_mode.client_version = "ms16.5.0";
    auto r = run(test_mode, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), kMissingCredentialsError);
    EXPECT_EQ(router_calls.load(), 0);

    // With TURN off no credentials are needed, so the same bare inputs now give a record.
    auto off = run(inputs("127.0.0.1", {{"use_turn", false}}), opts);
    ASSERT_TRUE(off.ok()) << off.message();
    // Only the switch that was given appears; turn_only is not filled in with a default.
    EXPECT_EQ(off.value().at("settings"), json({{"use_turn", false}}));
    EXPECT_EQ(off.value().at("suggested_cli_tests").size(), 8u);
    EXPECT_EQ(router_calls.load(), 0);
}

TEST_F(ConnectivityRun, RouterCredentialsComeFirstAndFallBackToPassedOnes) {
    start_coturn();
    struct Case {
        const char* name;
        Result<json> reply;
        bool passed;         // username/password given too
        const char* warning; // expected warn line, or nullptr
    };
    // The first case passes no credentials, so a relay candidate proves that the router's were
    // used. The other two pass a valid pair, because a failed request and a password that is a
    // number must both fall back to it.
    const std::vector<Case> cases = {
        {"router answers", json{{"username", test::kTurnUser}, {"password", test::kTurnPassword}, {"ttl", 86400}},
         false, nullptr},
        {"router fails", Error{"Request failed with status: 503"}, true,
         "Failed to get router credentials: Request failed with status: 503, checking for passed credentials"},
        {"router password not text", json{{"username", test::kTurnUser}, {"password", 7}}, true,
         "Invalid router credentials format, checking for passed credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled on the runtime and read only after run() has returned, so it needs no lock.
        std::vector<std::tuple<std::string, std::string, std::uint64_t>> calls;
        ConnectivityOptions opts;
        opts.fetch_relay_credentials = [&](std::string q, std::string v,
                                           std::uint64_t ttl) -> asio::awaitable<Result<json>> {
            calls.emplace_back(q, v, ttl);
            // Copies the reply, because the case is const and stays owned by the table.
            co_return c.reply;
        };
        auto in = c.passed ? with_credentials("127.0.0.1") : inputs("127.0.0.1");
        in.qzv_config = "qzv-config-of-a-router";
        in.client_version = "ms16.5.0";
        // SetUp clears the log once per test, but three cases run in this one. Without this, lines
        // from one case could satisfy the next.
        testing::capture_logs().take();
        auto r = run(in, opts);
        ASSERT_TRUE(r.ok()) << r.message();
        ASSERT_EQ(calls.size(), 1u);
        // The run asks for 3600 s. The first case answers with 86400 s, so the lifetime logged
        // further down is the router's and not the one requested.
        EXPECT_EQ(calls[0], std::make_tuple(std::string("qzv-config-of-a-router"), std::string("ms16.5.0"),
                                            std::uint64_t{3600}));
        EXPECT_GT(details(r.value())["relay_candidates_count"].get<int>(), 0);
        auto logs = testing::capture_logs().take();
        if (c.warning) {
            // The expected line must be the first warning; later ones are allowed.
            EXPECT_EQ(testing::messages_at(logs, log::Level::Warn).front(), c.warning);
            EXPECT_TRUE(testing::has_message(logs, "Using passed TURN credentials for test"));
        } else {
            // The hours come from the reply: 86400 / 3600 = 24.0.
            EXPECT_TRUE(testing::has_message(logs, "Router returned TURN TTL: 86400s (24.0h)"));
            EXPECT_TRUE(testing::has_message(logs, "Using router TURN credentials for test"));
        }
    }
}

TEST_F(ConnectivityRun, Ipv6LiteralRelayWorksInsideTheIceUrls) {
    start_coturn();
    auto r = run(with_credentials("::1"));
    ASSERT_TRUE(r.ok()) << r.message();
    // The brackets keep the colons of the address apart from the one before the port. The ping
    // command below takes the address without them.
    EXPECT_EQ(r.value().at("ice_configuration")["ice_servers"][0], "stun:[::1]:3478");
    const json& pc = r.value().at("webrtc_peer_connection");
    // The presence check must come first, since operator[] on a const JSON object is undefined for
    // a missing key.
    ASSERT_TRUE(pc.contains("details")) << pc.dump(2);
    EXPECT_GT(pc["details"]["relay_candidates_count"].get<int>(), 0) << pc.dump(2);
    EXPECT_EQ(r.value().at("suggested_cli_tests")[1], "ping ::1  # Test basic reachability");
}

// Turning TURN off empties the server list, and relay-only mode rules out host candidates, so
// nothing is left to gather. No credentials or coturn are needed.
TEST_F(ConnectivityRun, RelayOnlyWithoutRelayServersGathersNothing) {
    auto r = run(inputs("127.0.0.1", {{"use_turn", false}, {"turn_only", true}}));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().at("ice_configuration")["ice_servers"], json::array());
    EXPECT_EQ(r.value().at("ice_configuration")["server_count"], 0);
    const json& pc = r.value().at("webrtc_peer_connection");
    EXPECT_EQ(pc["success"], false);
    EXPECT_EQ(details(r.value())["total_candidates_count"], 0);
    const std::string m = pc["message"];
    // Gathering may finish empty or run into its time limit. Both are valid here, so either
    // message is accepted.
    EXPECT_TRUE(m == "No ICE candidates were gathered - network connectivity issues" ||
                m == "ICE gathering timed out with no candidates collected")
        << m;
    EXPECT_EQ(details(r.value())["overall_assessment"],
              "Critical: No ICE candidates gathered - severe network connectivity issues");
}

}  // namespace
}  // namespace nqw::connectivity
