/*
 * Checks which STUN and TURN servers build_ice_servers returns for a tube, and in what order its
 * sources are tried. The first test runs a table with the router host set to a port where no
 * router answers, so the entries can come only from settings, the environment or the pool. The
 * fixture then puts a mock router behind the same call and follows fresh credentials from the
 * reply into the pool and on to the next tube. Environment variables, the challenge cache, the
 * circuit breaker and the allocation recorder outlive a single call, so the tests scope or reset
 * them.
 */
#include <gtest/gtest.h>

#include "mock_router_suite.hpp"
#include "router/ice_servers.hpp"
#include "router/router_breaker.hpp"
#include "router/router_request.hpp"
#include "router_test_support.hpp"

namespace nqw::router {
namespace {

using test::ScopedEnv;
using webrtc::stack::IceServer;
using webrtc::stack::IceTransportPolicy;

// An IceServer reduced to one URL and its credentials, so that a whole server list can be compared
// with == in one expectation.
struct Entry {
    std::string url, username, credential;
    bool operator==(const Entry&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints readable entries when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.url << ", " << e.username << ", " << e.credential << "}";
}

// Flattens the servers, expecting exactly one URL in each. The check does not stop the test, so a
// server without URLs becomes an entry with an empty URL instead of an out-of-range read.
std::vector<Entry> entries(const std::vector<IceServer>& servers) {
    std::vector<Entry> out;
    for (const auto& s : servers) {
        EXPECT_EQ(s.urls.size(), 1u);
        out.push_back({s.urls.empty() ? "" : s.urls[0], s.username, s.password});
    }
    return out;
}

// Values for the four gateway variables of one row. nullopt and an empty string are separate
// inputs: one row gives no user name but an empty STUN URL.
struct Env {
    std::optional<std::string> turn_url, turn_user, turn_pass, stun_url;
};

TEST(IceServers, WithoutTheRouter) {
    struct Case {
        const char* name;
        std::string relay;
        std::optional<std::string> qzv;
        nlohmann::json settings;
        Env env;
        bool pooled;  // the pool holds an entry for the relay host
        std::vector<Entry> want;
    };
    // A complete set of explicit settings. The URL has its own scheme, port and transport, so any
    // rewriting of it would show in the result.
    const nlohmann::json explicit_turn = {{"turn_url", "turns:t.example:5349?transport=tcp"},
                                          {"turn_username", "eu"}, {"turn_password", "ep"}};
    const Entry stun{"stun:relay.example:3478", "", ""};
    // Fills all four variables. Rows that expect an empty list use it to prove that the
    // environment is ignored there, not merely unset.
    const Env extra{"turn:extra.example:3478", "xu", "xp", "stun:extra.example:19302"};
    const Case cases[] = {
        {"test configuration: nothing, not even the environment's", "relay.example", "TEST_MODE_QZV_CONFIG", {},
         extra, true, {}},
        {"test configuration with a suffix", "relay.example", "TEST_MODE_QZV_CONFIG_x", {}, {}, true, {}},
        {"other TEST_MODE text: STUN only, no router", "relay.example", "TEST_MODE_ELSE", {}, {}, true, {stun}},
        {"no relay host: nothing", "", "{}", {}, extra, true, {}},
        {"turn_only and use_turn false: the environment's only", "relay.example", "{}",
         {{"turn_only", true}, {"use_turn", false}}, extra, true,
         {{"turn:extra.example:3478", "xu", "xp"}, {"stun:extra.example:19302", "", ""}}},
        {"use_turn as a string keeps TURN on", "relay.example", std::nullopt,
         {{"use_turn", "false"}, {"turn_url", "turn:t:1"}, {"turn_username", "u"}, {"turn_password", "p"}}, {}, false,
         {stun, {"turn:t:1", "u", "p"}}},
        {"explicit settings, URL unchanged", "relay.example", "{}", explicit_turn, {}, true,
         {stun, {"turns:t.example:5349?transport=tcp", "eu", "ep"}}},
        // Incomplete explicit settings fall to the pool, then to the router
        // (unreachable here).
        {"explicit settings lacking the password: the pooled entry", "relay.example", "{}",
         {{"turn_url", "turn:t:1"}, {"turn_username", "u"}}, {}, true,
         {stun, {"turn:relay.example", "pool-user", "pool-pass"}}},
        {"explicit password not text: pool, then router", "relay.example", "{}",
         {{"turn_url", "turn:t:1"}, {"turn_username", "u"}, {"turn_password", 5}}, {}, false, {stun}},
        {"no configuration: no TURN", "relay.example", std::nullopt, {}, {}, true, {stun}},
        {"empty configuration: no TURN", "relay.example", "", {}, {}, true, {stun}},
        {"turn_only not a boolean: STUN stays", "relay.example", std::nullopt, {{"turn_only", "true"}}, {}, false,
         {stun}},
        {"environment: empty URL skipped, missing user empty", "relay.example", std::nullopt, {{"use_turn", false}},
         {"turn:e:1", std::nullopt, "pw", ""}, false, {stun, {"turn:e:1", "", "pw"}}},
        {"environment STUN only", "relay.example", std::nullopt, {{"use_turn", false}},
         {std::nullopt, "u", "p", "stun:s:1"}, false, {stun, {"stun:s:1", "", ""}}},
    };
    test::IoThread io;
    auto& logs = test::logs();
    for (const auto& c : cases) {
        auto mark = logs.mark();
        ScopedEnv a("NORVEL_GATEWAY_TURN_URL", c.env.turn_url), b("NORVEL_GATEWAY_TURN_USERNAME", c.env.turn_user),
            d("NORVEL_GATEWAY_TURN_PASSWORD", c.env.turn_pass), e("NORVEL_GATEWAY_STUN_URL", c.env.stun_url);
        ScopedEnv host("VQEL_ROUTER_HOST", "https://127.0.0.1:1");  // a router call would fail loudly
        // A new manager for each row keeps a pooled entry from reaching the next row, where it
        // would hide a router call.
        core::ResourceManager resources(core::ResourceLimits{});
        if (c.pooled) resources.pool_turn_connection("relay.example", "pool-user", "pool-pass");
        // The environment overrides above must stay alive until this returns, since they are
        // restored at the end of the loop body.
        auto servers = io.run(build_ice_servers("tube-1", "conv-1", c.relay, c.qzv, "v", c.settings, {&resources}));
        EXPECT_EQ(entries(servers), c.want) << c.name;
        // Only a configuration that wants TURN and has neither credentials of
        // its own nor pooled ones asks the router.
        bool asked = !logs.since(mark, "Failed to get TURN credentials: ").empty();
        // Works out from the row whether the router must have been asked. In this table that is
        // true only for the password given as the number 5: the configuration is "{}", nothing is
        // pooled and the password is not a string. The contains check has to come first, because
        // [] on a const json needs an existing key.
        bool should_ask = c.qzv == "{}" && !c.relay.empty() && !c.settings.contains("use_turn") && !c.pooled &&
                          !(c.settings.contains("turn_password") && c.settings["turn_password"].is_string());
        EXPECT_EQ(asked, should_ask) << c.name;
    }
}

TEST(IceServers, ConfigurationPolicy) {
    struct Case {
        nlohmann::json settings;
        IceTransportPolicy want;
    };
    // Only a real boolean true selects Relay. The string "true", an empty object and null settings
    // all give All.
    const Case cases[] = {{{{"turn_only", true}}, IceTransportPolicy::Relay},
                          {{{"turn_only", false}}, IceTransportPolicy::All},
                          {{{"turn_only", "true"}}, IceTransportPolicy::All},
                          {nlohmann::json::object(), IceTransportPolicy::All},
                          {nullptr, IceTransportPolicy::All}};
    for (const auto& c : cases) {
        auto cfg = build_rtc_configuration({IceServer{{"stun:s:1"}, "", "", false}}, c.settings);
        EXPECT_EQ(cfg.ice_transport_policy, c.want) << c.settings.dump();
        // A pool size of 0 means that no candidates are gathered ahead of the offer.
        EXPECT_EQ(cfg.ice_candidate_pool_size, 0);
        ASSERT_EQ(cfg.servers.size(), 1u);
    }
}

class IceServersFromRouter : public test::MockRouterSuite<1> {
protected:
    // The recorder captures the fixture object of the latest test, so it is removed here before
    // another suite could call into a destroyed one. This function hides the base version, which
    // must be called by hand to stop the mock.
    static void TearDownTestSuite() {
        set_turn_allocation_recorder(nullptr);
        MockRouterSuite::TearDownTestSuite();
    }
    // Starts each test without a cached challenge and with a closed breaker, so failures of an
    // earlier test cannot block its router calls.
    void SetUp() override {
        clear_challenge_cache();
        router_circuit_breaker().reset();
        set_turn_allocation_recorder([this](const std::string& conv, double ms, bool ok) {
            // The lock guards the list between the recorder's caller and the test body that reads
            // it.
            std::lock_guard lock(mu);
            allocations.push_back({conv, ms, ok});
        });
    }
    // Passes empty settings, so no explicit credentials or turn_only flag come before the pool and
    // the router.
    std::vector<Entry> build(core::ResourceManager& resources) {
        return entries(io.run(build_ice_servers("tube-9", "conv-9", "relay.example", pki->devices()[0].qzv_config,
                                                "v2", nlohmann::json::object(), {&resources})));
    }
    struct Allocation {
        std::string conv;
        double ms;
        bool ok;
    };
    test::IoThread io;
    std::mutex mu;
    std::vector<Allocation> allocations;
};

TEST_F(IceServersFromRouter, FreshCredentialsArePooledForTheNextTube) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    core::ResourceManager resources(core::ResourceLimits{});
    auto& logs = test::logs();
    auto mark = logs.mark();
    auto before = mock->requests().size();
    // Verbose logging is on for the first build, so the search for a leaked credential below
    // covers the verbose messages too.
    log::set_verbose(true);
    auto first = build(resources);
    log::set_verbose(false);
    ASSERT_EQ(first.size(), 2u);
    // The STUN URL gets port 3478 added, while the TURN URL keeps the relay host as it was given.
    EXPECT_EQ(first[0], (Entry{"stun:relay.example:3478", "", ""}));
    EXPECT_EQ(first[1].url, "turn:relay.example");
    // The user name must hold a colon followed by the client id, which shows that the credentials
    // were minted for this device.
    EXPECT_NE(first[1].username.find(':' + pki->devices()[0].client_id), std::string::npos) << first[1].username;
    EXPECT_FALSE(first[1].credential.empty());
    // User names are logged, credentials never.
    EXPECT_EQ(logs.since(mark, "Fresh TURN credentials (tube_id: tube-9, conversation_id: conv-9, username: " +
                                   first[1].username + ")").size(),
              1u);
    // Looks through every record since the mark, not just the line about fresh credentials.
    for (const auto& rec : logs.all_since(mark))
        EXPECT_EQ(rec.message.find(first[1].credential), std::string::npos) << rec.message;
    auto seen = mock->requests();
    ASSERT_GT(seen.size(), before);
    // The last request is the credentials call, because a challenge is fetched before the call
    // that it signs.
    EXPECT_EQ(seen.back()["path"], "/api/device/relay_access_creds");
    EXPECT_EQ(seen.back()["query"], "expire-sec=3600");
    EXPECT_EQ(resources.pooled_turn_connections("relay.example"), 1u);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(allocations.size(), 1u);
        EXPECT_EQ(allocations[0].conv, "conv-9");
        EXPECT_TRUE(allocations[0].ok);
        EXPECT_GE(allocations[0].ms, 0.0);
    }
    // The next tube to the same relay host reuses the pooled credentials
    // without asking the router again.
    before = mock->requests().size();
    auto second = build(resources);
    ASSERT_EQ(second.size(), 2u);
    // Equality covers user name and credential as well as the URL, so newly minted values would be
    // noticed.
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(mock->requests().size(), before);
    // Reuse leaves the pool at one entry: the credentials are neither used up nor added a second
    // time.
    EXPECT_EQ(resources.pooled_turn_connections("relay.example"), 1u);
    EXPECT_EQ(resources.stats().turn_connections_reused, 1u);
}

TEST_F(IceServersFromRouter, RouterReplyCases) {
    auto& logs = test::logs();
    struct Case {
        const char* mode;
        bool turn_entry;
        bool recorded_ok;
        const char* log;
    };
    // recorded_ok tells whether the router call succeeded, not whether its reply was usable, so
    // badcreds is recorded as true yet adds no TURN entry. nottl still gives an entry, logged as
    // 3600 s, which is 3600 / 3600 = 1.0 h.
    const Case cases[] = {
        {"boom", false, false,
         "Failed to get TURN credentials: VRouter Error: Request failed with status: 500 Internal Server Error "
         "(tube_id: tube-9, conversation_id: conv-9, duration: "},
        {"badcreds", false, true, "Invalid TURN credentials format (tube_id: tube-9, conversation_id: conv-9)"},
        {"nottl", true, true, "TURN credentials TTL: 3600s (1.0h) (tube_id: tube-9, conversation_id: conv-9)"},
    };
    log::set_verbose(true);
    for (const auto& c : cases) {
        ScopedEnv host("VQEL_ROUTER_HOST", mock->url(c.mode));
        // With a shared manager, credentials pooled by one case would answer the next without a
        // router call.
        core::ResourceManager resources(core::ResourceLimits{});
        {
            std::lock_guard lock(mu);
            // The recorder appends, so old records must go for the size check below to count this
            // case alone.
            allocations.clear();
        }
        auto mark = logs.mark();
        auto servers = build(resources);
        // The STUN entry survives each kind of failure; only the TURN entry depends on the reply.
        EXPECT_EQ(servers.size(), c.turn_entry ? 2u : 1u) << c.mode;
        EXPECT_EQ(resources.pooled_turn_connections("relay.example"), c.turn_entry ? 1u : 0u) << c.mode;
        EXPECT_EQ(logs.since(mark, c.log).size(), 1u) << c.mode;
        std::lock_guard lock(mu);
        ASSERT_EQ(allocations.size(), 1u) << c.mode;
        EXPECT_EQ(allocations[0].ok, c.recorded_ok) << c.mode;
    }
    log::set_verbose(false);
}

}  // namespace
}  // namespace nqw::router
