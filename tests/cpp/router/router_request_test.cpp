// Signed requests against the loopback mock router over real HTTPS.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/instance_id.hpp"
#include "mock_router_suite.hpp"
#include "router/router_breaker.hpp"
#include "router/router_request.hpp"
#include "router_test_support.hpp"

namespace nqw::router {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Three devices, so that tests can switch between identities against one router.
class RouterRequest : public test::MockRouterSuite<3> {
protected:
    // Hides the base version and therefore calls it first; without that there would be no PKI or
    // mock router.
    static void SetUpTestSuite() {
        MockRouterSuite::SetUpTestSuite();
        (void)core::set_instance_id("instance-7");
    }
    // Each test begins with no cached challenge and no counted failures, so request and failure
    // counts do not depend on test order.
    void SetUp() override {
        clear_challenge_cache();
        router_circuit_breaker().reset();
        test::logs();
    }

    // Sends one signed request as the chosen device and waits for the result. The mode travels in
    // the base URL, and the override of the host lasts until io.run has returned.
    Result<nlohmann::json> call(const std::string& mode, int device = 0, std::string method = "POST",
                                std::string path = "api/device/connect_state",
                                std::optional<nlohmann::json> body = nlohmann::json{{"type", "x"}},
                                std::optional<Query> query = std::nullopt) {
        ScopedEnv host("VQEL_ROUTER_HOST", mock->url(mode));
        return io.run(router_request(pki->devices()[device].qzv_config, std::move(method), std::move(path), "ms9.9",
                                     std::move(query), std::move(body)));
    }
    std::vector<nlohmann::json> requests_since(std::size_t n) {
        auto all = mock->requests();
        // The start is capped at the size of the log, so a count that is too large gives an empty
        // list rather than an invalid range.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
    }
    std::size_t request_count() { return mock->requests().size(); }

    test::IoThread io;
};

TEST_F(RouterRequest, SignedHeadersAndBodyReachTheRouterAndVerify) {
    auto before = request_count();
    auto r = call("ok");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), (nlohmann::json{{"ok", true}}));
    auto seen = requests_since(before);
    // An empty cache costs two requests: the challenge, then the call signed with it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["kind"], "challenge");
    EXPECT_EQ(seen[0]["method"], "GET");
    const auto& signed_call = seen[1];
    EXPECT_EQ(signed_call["path"], "/api/device/connect_state");
    EXPECT_EQ(signed_call["method"], "POST");
    // The mock checks the signature itself and logs the outcome; "problem" holds its reason when
    // the check fails.
    EXPECT_TRUE(signed_call["verified"].get<bool>()) << signed_call["problem"];
    const auto& h = signed_call["headers"];
    EXPECT_EQ(h["Authorization"], "NorvelDevice " + pki->devices()[0].client_id);
    EXPECT_EQ(h["ClientVersion"], "ms9.9");
    EXPECT_EQ(h["InstanceId"], "instance-7");
    EXPECT_EQ(h["Content-Type"], "application/json");
    // Compares the exact text, so added spaces in the JSON would fail.
    EXPECT_EQ(signed_call["body"], R"({"type":"x"})");

    // Within 10 s the same device reuses the challenge: no second fetch.
    before = request_count();
    ASSERT_TRUE(call("ok").ok());
    seen = requests_since(before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["kind"], "signed");
    EXPECT_TRUE(seen[0]["verified"].get<bool>());
}

TEST_F(RouterRequest, ChallengeIsNeverSharedAcrossIdentities) {
    // Device 0 comes back last, after two others have used the cache, to show that their
    // challenges do not replace its own in a way that breaks signing.
    for (int device : {0, 1, 2, 0}) {
        auto before = request_count();
        auto r = call("ok", device);
        EXPECT_TRUE(r.ok()) << "device " << device << ": " << r.message();
        auto seen = requests_since(before);
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back()["verified"].get<bool>()) << "device " << device << ": " << seen.back()["problem"];
        EXPECT_EQ(seen.back()["headers"]["Authorization"], "NorvelDevice " + pki->devices()[device].client_id);
    }
    std::size_t challenges = 0;
    // Counts over the log of the whole suite, which may hold challenges of earlier tests. The
    // bound is therefore at least 3, one for each device.
    for (const auto& e : mock->requests())
        if (e["kind"] == "challenge" && e["mode"] == "ok") ++challenges;
    EXPECT_GE(challenges, 3u);
}

TEST_F(RouterRequest, RepliesAndWhatTheBreakerCounts) {
    struct Case {
        const char* mode;
        bool ok;
        nlohmann::json value;  // when ok
        const char* error;     // start of the error otherwise
    };
    // An empty body counts as an empty object, while a body that is not JSON is an error even
    // though the router answered.
    const Case cases[] = {
        {"ok", true, {{"ok", true}}, nullptr},
        {"chunked", true, {{"ok", true}}, nullptr},  // read whole, not taken as {}
        {"empty", true, nlohmann::json::object(), nullptr},
        {"garbage", false, {}, "[json.exception.parse_error"},
        {"chunkedbad", false, {}, "[json.exception.parse_error"},
        {"boom", false, {}, "VRouter Error: Request failed with status: 500 Internal Server Error"},
        {"notfound", false, {}, "VRouter Error: Request failed with status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        // The last four rows all fail. Without this reset the third failure would open the
        // breaker, and the fourth row would get the fail-fast message instead of its own.
        router_circuit_breaker().reset();
        auto r = call(c.mode);
        // Stops the test on a mismatch, because the branches below read a value or a message that
        // exists only in the matching state.
        ASSERT_EQ(r.ok(), c.ok) << c.mode << ": " << (r.ok() ? r.value().dump() : r.message());
        if (c.ok) {
            EXPECT_EQ(r.value(), c.value) << c.mode;
            EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 0u) << c.mode;
        } else {
            // rfind with position 0 matches at the start only, so this is a prefix test that
            // allows further detail after it.
            EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << c.mode << ": " << r.message();
            EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 1u) << c.mode;
        }
    }
}

TEST_F(RouterRequest, ReplyPastTheTimeOutIsACountedFailure) {
    // One second keeps the test short. The limit of 10 s below leaves room for a slow machine
    // while still proving that the call did not hang.
    ScopedEnv timeout("NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS", "1");
    auto start = std::chrono::steady_clock::now();
    auto r = call("hang");
    ASSERT_FALSE(r.ok());
    // This is libcurl's own text for an expired time limit, which tells it apart from other
    // transport errors.
    EXPECT_NE(r.message().find("Timeout was reached"), std::string::npos) << r.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 1u);
}

TEST_F(RouterRequest, OpenBreakerFailsFastWithoutTraffic) {
    auto& logs = test::logs();
    auto mark = logs.mark();
    // Three failures in a row reach the threshold, and the opening is then logged once.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(call("boom").ok());
    EXPECT_TRUE(router_circuit_breaker().is_open());
    EXPECT_EQ(logs.since(mark, "Router circuit breaker OPENED after 3 consecutive failures (threshold: 3, "
                               "path: api/device/connect_state, error: VRouter Error: Request failed with status: "
                               "500 Internal Server Error)").size(),
              1u);
    // Taken after the three failures, so any later request would raise the count.
    auto before = request_count();
    // Even a mode that would succeed is turned away while the breaker is open.
    for (const char* mode : {"ok", "boom"}) {
        auto r = call(mode);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message().rfind("VRouter Error: Router circuit breaker open - failing fast (cooldown: ", 0), 0u)
            << r.message();
    }
    EXPECT_EQ(request_count(), before);
    // Calls that were turned away do not add to the failures, so the count stays at 3.
    EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 3u);
}

// The breaker counts failures of the signed request itself. A bad method, a refused challenge or
// an unreadable configuration leaves it at zero.
TEST_F(RouterRequest, FailuresBeforeTheRequestAreNotCounted) {
    struct Case {
        const char* name;
        std::function<Result<nlohmann::json>()> run;
        const char* error;
        // False means that the error must come before any traffic. True only drops that check,
        // since a challenge may already have been fetched.
        bool reaches_router;
    };
    const Case cases[] = {
        {"lower-case method", [&] { return call("ok", 0, "get"); }, "VRouter Error: Unsupported HTTP method: get", true},
        {"challenge refused", [&] { return call("nochallenge"); },
         "VRouter Error: HTTP error response code (503 Service Unavailable)", true},
        {"configuration cut short after its key",
         [&] {
             ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
             // The text breaks off inside the private key value, so a parse error that quoted its
             // input would reveal the key.
             return io.run(router_request(R"({"clientId":"Yw","hostname":"h","privateKey":"S3CRET-KEY-TEXT)", "POST",
                                          "api/device/connect_state", "v", std::nullopt, std::nullopt));
         },
         "Failed to parse JSON: invalid JSON at byte ", false},
        {"configuration without clientId",
         [&] {
             ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
             return io.run(router_request(R"({"hostname":"h"})", "GET", "p", "v", std::nullopt, std::nullopt));
         },
         "missing field `clientId`", false},
    };
    for (const auto& c : cases) {
        // Without this, a challenge cached by one case could spare a later one the fetch that it
        // is meant to test.
        clear_challenge_cache();
        auto before = request_count();
        auto r = c.run();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << c.name << ": " << r.message();
        // The error may name a byte position but must not repeat any of the key text.
        EXPECT_EQ(r.message().find("S3CRET"), std::string::npos) << c.name << ": " << r.message();
        // The breaker is not reset between cases, so a failure counted in one would also show in
        // those after it.
        EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 0u) << c.name;
        if (!c.reaches_router) {
            EXPECT_EQ(request_count(), before) << c.name;
        }
    }
}

TEST_F(RouterRequest, Base64WrappedConfigurationSignsLikePlainJson) {
    // The entire JSON text is encoded once more, so the client has to unwrap it before it can read
    // the client id and key.
    const std::string wrapped =
        core::encode_base64(pki->devices()[0].qzv_config, core::Base64Alphabet::Standard);
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    auto before = request_count();
    auto r = io.run(router_request(wrapped, "POST", "api/device/connect_state", "v", std::nullopt,
                                   nlohmann::json{{"type", "b64"}}));
    ASSERT_TRUE(r.ok()) << r.message();
    auto seen = requests_since(before);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["kind"], "signed");
    // A valid signature shows that the key came through the extra decoding unchanged.
    EXPECT_TRUE(seen.back()["verified"].get<bool>()) << seen.back()["problem"];
    EXPECT_EQ(seen.back()["headers"]["Authorization"], "NorvelDevice " + pki->devices()[0].client_id);
}

TEST_F(RouterRequest, PlainHttpOnlyToLoopback) {
    auto& logs = test::logs();
    struct Case {
        const char* host;
        bool refused;
    };
    const Case cases[] = {
        {"ws://router.invalid:9", true},
        {"http://router.invalid", true},
        {"http://10.255.255.1:9", true},
        {"ws://127.0.0.1:1", false},  // loopback: goes out (and finds nobody there)
    };
    for (const auto& c : cases) {
        ScopedEnv host("VQEL_ROUTER_HOST", c.host);
        auto mark = logs.mark();
        auto r = io.run(router_request(pki->devices()[0].qzv_config, "GET", "api/device/relay_access_creds", "v",
                                       std::nullopt, std::nullopt));
        // Every row fails, the loopback one because nothing answers there, so the message is
        // needed to tell a refusal from a failed connection.
        ASSERT_FALSE(r.ok());
        bool refused = r.message().find("Refusing to send a signed request over plain http") != std::string::npos;
        EXPECT_EQ(refused, c.refused) << c.host << ": " << r.message();
        if (c.refused) {
            // The refusal comes before the challenge step, so not even that unsigned request goes
            // out over plain http.
            EXPECT_TRUE(logs.since(mark, "fetching challenge").empty()) << c.host;
        }
        // Neither a refusal nor a challenge that could not be fetched counts against the breaker.
        EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 0u);
    }
}

TEST_F(RouterRequest, ServerCertificateIsAlwaysVerified) {
    // Hides the suite's setting for this test only; it returns at the end of the scope, so other
    // tests still find the CA.
    ScopedEnv ca("SSL_CERT_FILE", std::nullopt);  // the system store does not know the test CA
    auto& logs = test::logs();
    auto mark = logs.mark();
    auto before = request_count();
    auto r = call("ok");
    ASSERT_FALSE(r.ok());
    // The failure appears in the challenge fetch, which is the first contact with the router.
    EXPECT_EQ(logs.since(mark, "HTTP error received fetching challenge string from Norvel (error_message: ").size(), 1u);
    EXPECT_EQ(logs.since(mark, "detailed_error: Main error: ").size(), 1u);
    // The mock runs and its port is open, but the failed handshake ends the connection before an
    // HTTP request can be logged.
    EXPECT_EQ(request_count(), before);
}

}  // namespace
}  // namespace nqw::router
