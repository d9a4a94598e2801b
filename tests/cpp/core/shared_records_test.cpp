#include "core/conversation_type.hpp"
#include "core/network_rules.hpp"
#include "core/tunnel_timeouts.hpp"

#include <gtest/gtest.h>

#include "core/close_reason.hpp"

using namespace nqw;

TEST(ConversationType, NamesRoundTripAndAliases) {
    for (int i = 0; i < kConversationTypeCount; ++i) {
        auto t = static_cast<ConversationType>(i);
        EXPECT_EQ(conversation_type_from_str(conversation_type_name(t)), t) << i;
    }
    EXPECT_EQ(conversation_type_from_str("postgres"), ConversationType::Postgresql);
    EXPECT_EQ(fmt::format("{}", ConversationType::Postgresql), "postgresql");
    EXPECT_EQ(fmt::format("{}", ConversationType::SqlServer), "sql-server");
    for (const char* bad : {"Postgres", "SSH", " ssh", "ssh ", "", "python-handler"})
        EXPECT_EQ(conversation_type_from_str(bad), std::nullopt) << bad;
    EXPECT_EQ(database_type_name(ConversationType::Postgresql), "postgres");
    EXPECT_EQ(database_type_name(ConversationType::Mariadb), "mysql");
    EXPECT_EQ(database_type_name(ConversationType::Mysql), "mysql");
    EXPECT_EQ(database_type_name(ConversationType::Redis), "redis");
}

TEST(NetworkRules, HostEntriesAreClassified) {
    auto r = NetworkRules::parse({"10.0.0.0/8", "10.1.2.3", "::1", "10.0.0.0/33", "db.internal",
                                  "*.internal", "*.", "*", "", "2001:db8::/32", "DB.Internal"},
                                 {443, 80, 443});
    std::vector<std::string> nets;
    for (auto& n : r->allowed_networks()) nets.push_back(n.to_string());
    EXPECT_EQ(nets, (std::vector<std::string>{"10.0.0.0/8", "10.1.2.3/32", "::1/128",
                                              "2001:db8::/32"}));
    EXPECT_EQ(r->allowed_exact_hosts(),
              (std::vector<std::string>{"10.0.0.0/33", "db.internal", "*", "", "DB.Internal"}));
    EXPECT_EQ(r->allowed_wildcard_suffixes(), (std::vector<std::string>{".internal", "."}));
    EXPECT_EQ(r->allowed_ports(), (std::vector<std::uint16_t>{80, 443, 443}));
}

TEST(NetworkRules, NetworkContainment) {
    auto r = NetworkRules::parse({"10.0.0.0/8", "192.168.1.7", "2001:db8::/32"}, {});
    auto in = [&](const char* a) {
        auto addr = asio::ip::make_address(a);
        for (auto& n : r->allowed_networks())
            if (n.contains(addr)) return true;
        return false;
    };
    EXPECT_TRUE(in("10.255.1.1"));
    EXPECT_FALSE(in("11.0.0.1"));
    EXPECT_TRUE(in("192.168.1.7"));
    EXPECT_FALSE(in("192.168.1.8"));
    EXPECT_TRUE(in("2001:db8:1::5"));
    EXPECT_FALSE(in("2001:db9::1"));
}

TEST(NetworkRules, ResolvedNameCache) {
    auto r = NetworkRules::parse({"db.internal"}, {5432});
    EXPECT_FALSE(r->cached_addresses("db.internal"));
    r->cache_addresses("db.internal", {asio::ip::make_address("10.0.0.5")});
    auto hit = r->cached_addresses("db.internal");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->at(0).to_string(), "10.0.0.5");
}

TEST(NetworkRules, CacheEntriesExpireAfterTheirTtl) {
    auto r = NetworkRules::parse({"10.0.0.0/8"}, {});
    const auto t0 = std::chrono::steady_clock::now();
    r->cache_addresses("db", {asio::ip::make_address("10.0.0.5")}, t0);
    EXPECT_TRUE(r->cached_addresses("db", t0 + std::chrono::seconds(299)));
    EXPECT_FALSE(r->cached_addresses("db", t0 + NetworkRules::kDnsCacheTtl));
    r->cache_addresses("db", {asio::ip::make_address("10.0.0.6")}, t0 + std::chrono::seconds(301));
    auto again = r->cached_addresses("db", t0 + std::chrono::seconds(302));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at(0).to_string(), "10.0.0.6");
    EXPECT_EQ(r->cached_host_count(), 1u);
}

TEST(NetworkRules, CachePurgesStaleEntriesOnceItReaches1001) {
    using std::chrono::seconds;
    const auto t0 = std::chrono::steady_clock::now();
    const auto addr = asio::ip::make_address("10.0.0.1");
    struct Case {
        const char* name;
        int stale;           // cached at t0, stale at t0 + 301 s
        int fresh;           // cached at t0 + 200 s
        std::size_t after;   // entries after one more insert at t0 + 301 s
    };
    const Case cases[] = {
        {"the 1001st entry purges the stale ones", 500, 500, 501},
        {"below the mark nothing is purged", 499, 500, 1000},
        {"fresh entries stay above the mark", 0, 1001, 1002},
        {"all stale but the new one", 1000, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = NetworkRules::parse({"10.0.0.0/8"}, {});
        for (int i = 0; i < c.stale; ++i) r->cache_addresses("old-" + std::to_string(i), {addr}, t0);
        for (int i = 0; i < c.fresh; ++i) r->cache_addresses("new-" + std::to_string(i), {addr}, t0 + seconds(200));
        ASSERT_EQ(r->cached_host_count(), std::size_t(c.stale + c.fresh));
        r->cache_addresses("trigger", {addr}, t0 + seconds(301));
        EXPECT_EQ(r->cached_host_count(), c.after);
        EXPECT_TRUE(r->cached_addresses("trigger", t0 + seconds(302)));
        if (c.fresh) {
            EXPECT_TRUE(r->cached_addresses("new-0", t0 + seconds(302)));
        }
    }
}

TEST(TunnelTimeouts, DefaultsAndDebugForm) {
    TunnelTimeouts t;
    EXPECT_EQ(t.debug_string(), "TunnelTimeouts { read: 15s, guacd_handshake: 10s }");
}

TEST(CloseConnectionReason, CodesNamesAndClasses) {
    EXPECT_EQ(close_reason_or_unknown(65535), CloseConnectionReason::Unknown);
    EXPECT_EQ(close_reason_or_unknown(255), CloseConnectionReason::Unknown);
    // An absent reason is not Normal.
    EXPECT_EQ(close_reason_debug(std::nullopt), "None");
    EXPECT_EQ(close_reason_debug(CloseConnectionReason::Normal), "Some(Normal)");
    EXPECT_EQ(close_reason_debug(CloseConnectionReason::ConnectionLost), "Some(ConnectionLost)");
    EXPECT_EQ(close_reason_from_code(3), std::nullopt);
    EXPECT_EQ(close_reason_from_code(24), std::nullopt);
    EXPECT_EQ(close_reason_or_unknown(3), CloseConnectionReason::Unknown);
    EXPECT_EQ(close_reason_or_unknown(200), CloseConnectionReason::Unknown);
    struct Case {
        std::uint16_t code;
        const char* name;
        bool critical;
        bool retryable;
    };
    const Case cases[] = {
        {0, "Normal", false, false},           {1, "Error", true, false},
        {2, "Timeout", false, true},           {4, "ServerRefuse", false, true},
        {5, "Client", false, false},           {6, "Unknown", false, false},
        {7, "InvalidInstruction", false, false}, {8, "GuacdRefuse", false, false},
        {9, "ConnectionLost", false, true},    {10, "ConnectionFailed", false, true},
        {11, "TunnelClosed", false, false},    {12, "AdminClosed", false, false},
        {13, "ErrorRecording", true, false},   {14, "GuacdError", true, false},
        {15, "AIClosed", false, false},        {16, "AddressResolutionFailed", false, true},
        {17, "DecryptionFailed", true, false}, {18, "ConfigurationError", true, false},
        {19, "ProtocolError", true, false},    {20, "UpstreamClosed", false, false},
        {21, "ProxyError", true, false},       {22, "HandlerError", false, false},
        {23, "SecurityThreat", false, false},
    };
    for (const auto& c : cases) {
        auto r = close_reason_from_code(c.code);
        ASSERT_TRUE(r) << c.code;
        EXPECT_EQ(code_of(*r), c.code);
        EXPECT_EQ(fmt::format("{}", *r), c.name);
        EXPECT_EQ(is_critical(*r), c.critical) << c.name;
        EXPECT_EQ(is_retryable(*r), c.retryable) << c.name;
    }
    int critical = 0, retryable = 0;
    for (std::uint32_t c = 0; c <= 23; ++c) {
        auto r = close_reason_from_code(c);
        if (!r) continue;
        critical += is_critical(*r);
        retryable += is_retryable(*r);
        EXPECT_FALSE(is_critical(*r) && is_retryable(*r)) << c;
    }
    EXPECT_EQ(critical, 7);
    EXPECT_EQ(retryable, 5);
    // Both classes are usable where a constant is needed.
    static_assert(is_retryable(CloseConnectionReason::Timeout) && !is_retryable(CloseConnectionReason::Normal));
}
