#include "core/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/scoped_env.hpp"

using namespace nqw::config;
using namespace std::chrono_literals;

using nqw::test::ScopedEnv;

TEST(ConfigParse, UnsignedTable) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"15", 15},
        {"+15", 15},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"12345678901234567", 12345678901234567ULL},
        {"00000000000000000000000042", 42},
        {"18446744073709551616", std::nullopt},
        {" 15", std::nullopt},
        {"15 ", std::nullopt},
        {"15s", std::nullopt},
        {"1_000", std::nullopt},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << '"' << c.text << '"';
}

TEST(ConfigParse, FlagTable) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {{"1", true},   {"true", true},  {"TRUE", true}, {"tRuE", true},
                          {"yes", false}, {"2", false},    {" 1", false},  {"true ", false},
                          {"", false},    {"0", false}};
    for (const auto& c : cases) EXPECT_EQ(parse_flag(c.text), c.want) << '"' << c.text << '"';
}

TEST(ConfigGetters, DefaultsWhenAbsent) {
    struct Case {
        const char* var;
        Duration (*get)();
        Duration want;
    };
    const Case cases[] = {
        {"NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS", router_http_timeout, 5s},
        {"NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS", ice_disconnected_wait, 2s},
        {"NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", tube_creation_timeout, 15s},
        {"NORVEL_GATEWAY_DISCONNECT_TO_EOF_DELAY_MS", disconnect_to_eof_delay, 100ms},
        {"NORVEL_GATEWAY_STALE_TUBE_SWEEP_INTERVAL_SECS", stale_tube_sweep_interval, 300s},
        {"NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS", data_channel_close_timeout, 3s},
        {"NORVEL_GATEWAY_ICE_RESTART_ANSWER_TIMEOUT_SECS", ice_restart_answer_timeout, 60s},
        {"NORVEL_GATEWAY_CHANNEL_SHUTDOWN_GRACE_MS", channel_shutdown_grace, 100ms},
        {"NORVEL_GATEWAY_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", peer_connection_close_timeout, 5s},
        {"NORVEL_GATEWAY_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", channel_task_completion_timeout,
         2s},
        {"NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_COOLDOWN_SECS", router_circuit_breaker_cooldown,
         60s},
        {"NORVEL_GATEWAY_SPAWNED_TASK_COMPLETION_TIMEOUT_SECS", spawned_task_completion_timeout,
         2s},
        {"NORVEL_GATEWAY_BACKEND_FLUSH_TIMEOUT_MS", backend_flush_timeout, 50ms},
        {"NORVEL_GATEWAY_ICE_GATHER_TIMEOUT_SECS", ice_gather_timeout, 30s},
        {"NORVEL_GATEWAY_ACTIVITY_TIMEOUT_SECS", activity_timeout, 120s},
    };
    for (const auto& c : cases) {
        ScopedEnv absent(c.var, nullptr);
        EXPECT_EQ(c.get(), c.want) << c.var;
        ScopedEnv bad(c.var, "7x");
        EXPECT_EQ(c.get(), c.want) << c.var;
        ScopedEnv zero(c.var, "0");
        EXPECT_EQ(c.get(), 0ns) << c.var;
    }
    ScopedEnv a("NORVEL_GATEWAY_MAX_CONCURRENT_CREATES", nullptr);
    EXPECT_EQ(max_concurrent_creates(), 100u);
    ScopedEnv b("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_THRESHOLD", nullptr);
    EXPECT_EQ(router_circuit_breaker_threshold(), 3u);
    ScopedEnv c("NORVEL_GATEWAY_MAX_FLUSH_FAILURES", nullptr);
    EXPECT_EQ(max_flush_failures(), 5u);
    ScopedEnv d("NORVEL_GATEWAY_INCLUDE_WEBRTC_LOGS", nullptr);
    EXPECT_FALSE(include_webrtc_logs());
}

TEST(ConfigGetters, ReadAtEachCallAndUnits) {
    ScopedEnv s("NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS", "+15");
    EXPECT_EQ(router_http_timeout(), 15s);
    setenv("NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS", "9", 1);
    EXPECT_EQ(router_http_timeout(), 9s);

    ScopedEnv ms("NORVEL_GATEWAY_CHANNEL_SHUTDOWN_GRACE_MS", "1500");
    EXPECT_EQ(channel_shutdown_grace(), 1500ms);

    ScopedEnv n("NORVEL_GATEWAY_MAX_CONCURRENT_CREATES", "18446744073709551615");
    EXPECT_EQ(max_concurrent_creates(), UINT64_MAX);

    ScopedEnv bad_utf8("NORVEL_GATEWAY_ROUTER_CIRCUIT_BREAKER_THRESHOLD", "\xff");
    EXPECT_EQ(router_circuit_breaker_threshold(), 3u);

    ScopedEnv f("NORVEL_GATEWAY_INCLUDE_WEBRTC_LOGS", "TrUe");
    EXPECT_TRUE(include_webrtc_logs());
    setenv("NORVEL_GATEWAY_INCLUDE_WEBRTC_LOGS", " 1", 1);
    EXPECT_FALSE(include_webrtc_logs());
}

TEST(ConfigGetters, HugeDurationsAreClampedSoDeadlinesDoNotOverflow) {
    ScopedEnv s("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "18446744073709551615");
    ScopedEnv m("NORVEL_GATEWAY_DISCONNECT_TO_EOF_DELAY_MS", "18446744073709551615");
    for (Duration d : {tube_creation_timeout(), disconnect_to_eof_delay()}) {
        EXPECT_EQ(d, Duration(kMaxDuration));
        auto now = std::chrono::steady_clock::now();
        auto deadline = now + d;
        EXPECT_GT(deadline, now);
        auto sys_deadline = std::chrono::system_clock::now() + d;
        EXPECT_GT(sys_deadline, std::chrono::system_clock::now());
    }
}

TEST(ConfigGetters, ConnectivityEndpoints) {
    struct Case {
        const char* disable;
        const char* list;
        std::vector<std::string> want;
    };
    const std::vector<std::string> defaults(std::begin(kDefaultConnectivityEndpoints),
                                            std::end(kDefaultConnectivityEndpoints));
    const Case cases[] = {
        {nullptr, nullptr, defaults},
        {"  TRUE ", "a:1", {}},
        {"1", nullptr, {}},
        {"0", "a:1", {"a:1"}},
        {"false", nullptr, defaults},
        {nullptr, " a:1 , , b:2 ,", {"a:1", "b:2"}},
        {nullptr, "", {}},
        {nullptr, " , ,", {}},
    };
    for (const auto& c : cases) {
        ScopedEnv d("NORVEL_WEBRTC_DISABLE_CONNECTIVITY_CHECK", c.disable);
        ScopedEnv l("NORVEL_WEBRTC_CONNECTIVITY_ENDPOINTS", c.list);
        EXPECT_EQ(connectivity_check_endpoints(), c.want)
            << (c.disable ? c.disable : "-") << " / " << (c.list ? c.list : "-");
    }
    EXPECT_EQ(defaults.size(), 3u);
}

TEST(ConfigFormat, DurationDisplay) {
    struct Case {
        Duration d;
        const char* want;
    };
    const Case cases[] = {{5s, "5s"},      {1500ms, "1.5s"}, {100ms, "100ms"},
                          {50ms, "50ms"},  {0ns, "0ns"},     {300s, "300s"},
                          {1001ms, "1.001s"}};
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}
