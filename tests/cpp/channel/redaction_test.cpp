#include "channel/redaction.hpp"

#include <gtest/gtest.h>

namespace nqw::channel {
namespace {

using nlohmann::json;

TEST(Redaction, SensitiveKeys) {
    struct Case {
        const char* key;
        bool sensitive;
    };
    const Case cases[] = {
        {"Password", true}, {"totp-password2", true}, {"ssh_private_key_file", true},
        {"public_key_algorithm", true}, {"Private_Key", true}, {"passphrase", true},
        {"totp_secret", true}, {"norveldb_url_auth_key", true}, {"url", true}, {"URL", true},
        {"session_token", true}, {"clientSecret", true}, {"aws_credentials", true},
        {"gateway_key", true}, {"apiKey", true}, {"turn_username", true}, {"turn-username", true},
        {"tls-ca-certificate", false}, {"port", false}, {"hostname", false}, {"url_path", false},
        {"keyboard-layout", false}, {"username", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sensitive_setting_key(c.key), c.sensitive) << c.key;
    EXPECT_TRUE(is_tls_ca_setting_key("tls_ca_pem"));
    EXPECT_TRUE(is_tls_ca_setting_key("TLS-CA-Cert"));
    EXPECT_FALSE(is_tls_ca_setting_key("tls-ca-certificate"));
}

TEST(Redaction, ValuesInNestedSettings) {
    EXPECT_EQ(redact_setting_value("Password", json(1234)), json("[redacted]"));
    EXPECT_EQ(redact_setting_value("tls_ca_pem", json(std::string(1234, 'x'))), json("[pem: 1234 bytes]"));
    EXPECT_EQ(redact_setting_value("tls_ca_pem", json{{"password", "p"}}), (json{{"password", "[redacted]"}}));
    EXPECT_EQ(redact_setting_value("tls-ca-certificate", json("abc")), json("abc"));

    json settings = {{"guacd_params", {{"password", "hunter2"}, {"port", 22}}},
                     {"list", json::array({json{{"secret", "s"}}, 5})}};
    json red = redact_json_value(settings);
    EXPECT_EQ(red["guacd_params"]["password"], "[redacted]");
    EXPECT_EQ(red["guacd_params"]["port"], 22);
    EXPECT_EQ(red["list"][0]["secret"], "[redacted]");
    EXPECT_EQ(red["list"][1], 5);
}

TEST(Redaction, PositionalConnectAsSettingsNeverShowTheKey) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
    SettingsMap m = {{"connect_as_settings", json::array({true, false, pem})},
                     {"conversationType", "rdp"}};
    std::string text = redacted_settings_text(m);
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
    EXPECT_NE(text.find("rdp"), std::string::npos);
    auto red = redact_settings_map(m);
    EXPECT_EQ(red["connect_as_settings"], json::array({true, false, "[redacted]"}));
    SettingsMap obj = {{"connect_as_settings", {{"allow_supply_user", true}, {"gateway_private_key", pem}}}};
    EXPECT_EQ(redacted_settings_text(obj).find("BEGIN"), std::string::npos);
}

TEST(Redaction, ParamsCopy) {
    std::map<std::string, std::string> p = {
        {"password", "x"}, {"tls-ca-pem", "12345"}, {"hostname", "h"}, {"url", "https://a/?credentials=z"}};
    auto r = redacted_params_copy(p);
    EXPECT_EQ(r["password"], "[redacted]");
    EXPECT_EQ(r["tls-ca-pem"], "[pem: 5 bytes]");
    EXPECT_EQ(r["hostname"], "h");
    EXPECT_EQ(r["url"], "[redacted]");
}

}  // namespace
}  // namespace nqw::channel
