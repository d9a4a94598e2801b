#include <gtest/gtest.h>

#include <optional>

#include "router/device_key.hpp"
#include "router/qzv_config.hpp"
#include "router/router_settings.hpp"
#include "router_test_support.hpp"

namespace nqw::router {
namespace {

using test::ScopedEnv;

std::string b64(const std::string& s) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {k[n >> 18 & 63], k[n >> 12 & 63], k[n >> 6 & 63], k[n & 63]};
    }
    if (s.size() - i == 1) {
        unsigned n = (unsigned char)s[i] << 16;
        out += {k[n >> 18 & 63], k[n >> 12 & 63], '=', '='};
    } else if (s.size() - i == 2) {
        unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {k[n >> 18 & 63], k[n >> 12 & 63], k[n >> 6 & 63], '='};
    }
    return out;
}

TEST(RouterUrl, SchemesHostsAndConfigurations) {
    const std::string plain = R"({"clientId":"Y2xpZW50","hostname":"example.org"})";
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::string config;
        std::string want;  // URL, or the start of the error
        bool ok;
    };
    const Case cases[] = {
        {"test config wins over the variable", "ws://elsewhere:1", "TEST_MODE_QZV_CONFIG",
         "https://" + std::string(kTestRouterHost), true},
        {"ws becomes http", "ws://127.0.0.1:8080", plain, "http://127.0.0.1:8080", true},
        {"wss becomes https", "wss://r.example:8443/x", plain, "https://r.example:8443/x", true},
        {"bare host and port", "r.example:9000", plain, "https://r.example:9000", true},
        {"empty variable", "", plain, "https://", true},
        {"http kept", "http://h.example", plain, "http://h.example", true},
        {"https kept, slash kept", "https://h.example/", plain, "https://h.example/", true},
        {"prefix is case-sensitive", "WSS://h.example", plain, "https://WSS://h.example", true},
        {"host from the configuration", std::nullopt, plain, "https://connect.example.org", true},
        {"government cloud maps to the default domain", std::nullopt,
         R"({"clientId":"a","hostname":")" + std::string(kGovCloudRouterDomain) + R"("})",
         "https://connect." + std::string(kDefaultRouterDomain), true},
        {"base64-wrapped configuration", std::nullopt, b64(plain), "https://connect.example.org", true},
        {"two-element array", std::nullopt, R"(["id","example.net"])", "https://connect.example.net", true},
        {"clientId missing", std::nullopt, R"({"hostname":"example.org"})", "Failed to parse JSON: ", false},
        {"hostname not text", std::nullopt, R"({"clientId":"a","hostname":5})", "Failed to parse JSON: ", false},
        {"array of three", std::nullopt, R"(["a","b","c"])", "Failed to parse JSON: invalid length 3", false},
        {"empty text is base64 of nothing", std::nullopt, "", "Failed to parse JSON: ", false},
        {"base64 that is not UTF-8", std::nullopt, "abcd", "Failed to convert to UTF-8: ", false},
        {"base64 with padding inside", std::nullopt, "ab=c", "Failed to decode base64: ", false},
        {"not JSON", std::nullopt, "{nope", "Failed to parse JSON: ", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VQEL_ROUTER_HOST", c.env);
        auto r = get_router_url(c.config);
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r.value() : r.message());
        if (c.ok)
            EXPECT_EQ(r.value(), c.want) << c.name;
        else
            EXPECT_EQ(r.message().rfind(c.want, 0), 0u) << c.name << ": " << r.message();
    }
}

// The reader's failures quote none of the text, which carries the device key.
TEST(RouterUrl, MalformedConfigurationIsReportedByPositionOnly) {
    const std::string head = R"({"clientId":"Yw","hostname":"h","privateKey":"S3CRET-KEY-TEXT)";
    const std::string configs[] = {head, head + R"(\q"})", head + "\n\"}", head + "\xff\"}", b64(head)};
    for (const auto& config : configs) {
        ScopedEnv env("VQEL_ROUTER_HOST", std::nullopt);
        const std::string messages[] = {get_router_url(config).message(), parse_qzv_config(config).message(),
                                        challenge_response(config, "Yw").message()};
        for (const auto& m : messages) {
            EXPECT_EQ(m.rfind("Failed to parse JSON: invalid JSON at byte ", 0), 0u) << m;
            EXPECT_EQ(m.find("S3CRET"), std::string::npos) << m;
        }
    }
}

TEST(RouterUrl, ConfigurationReaderNamesTheRecord) {
    EXPECT_EQ(parse_qzv_config("5").message(), "invalid type: number, expected struct QzvConfig");
    EXPECT_EQ(parse_qzv_config(R"(["a"])").message(), "invalid length 1, expected struct QzvConfig with 2 elements");
    auto ok = parse_qzv_config(R"({"clientId":"c","hostname":"h","privateKey":"k","x":1})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->client_id, "c");
    EXPECT_EQ(ok->hostname, "h");
}

TEST(RouterUrl, SignedRequestsGoOverHttpsOrToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://router.example", true},      {"https://127.0.0.1:1", true},
        {"http://127.0.0.1:8080", true},       {"http://127.8.9.10", true},
        {"http://localhost:9", true},          {"http://[::1]:9", true},
        {"http://router.example", false},      {"http://127.0.0.1.example.com", false},
        {"http://10.0.0.1:80", false},         {"ftp://router.example", false},
        {"https://", true},                    {"http://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(router_url_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace nqw::router
