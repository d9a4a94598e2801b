#include "channel/settings.hpp"

#include <gtest/gtest.h>

namespace nqw::channel {
namespace {

using nlohmann::json;

Result<ProtocolConfig> read(SettingsMap s, bool server_mode = false, bool handler_tx = false) {
    return read_protocol_settings(s, SettingsContext{"c", "v", server_mode, handler_tx});
}

TEST(ChannelSettings, ProtocolChoice) {
    struct Case {
        const char* name;
        SettingsMap settings;
        bool server_mode;
        ActiveProtocol protocol;
    };
    const std::vector<Case> cases = {
        {"rdp is guacd", {{"conversationType", "rdp"}}, false, ActiveProtocol::Guacd},
        {"rdp with host object is a database proxy", {{"conversationType", "rdp"}, {"host", {{"hostName", "h"}}}}, false, ActiveProtocol::DatabaseProxy},
        {"any host key type counts", {{"conversationType", "ssh"}, {"host", 5}}, false, ActiveProtocol::DatabaseProxy},
        {"tunnelType database", {{"conversationType", "tunnel"}, {"tunnelType", "database"}}, false, ActiveProtocol::DatabaseProxy},
        {"plain tunnel", {{"conversationType", "tunnel"}}, false, ActiveProtocol::PortForward},
        {"tunnel with rules", {{"conversationType", "tunnel"}, {"allowed_hosts", "a.example"}}, false, ActiveProtocol::Socks5},
        {"socks_mode true", {{"conversationType", "tunnel"}, {"socks_mode", true}}, false, ActiveProtocol::Socks5},
        {"socks_mode as text", {{"conversationType", "tunnel"}, {"socks_mode", "true"}}, false, ActiveProtocol::PortForward},
        {"hosts as array count as absent", {{"conversationType", "tunnel"}, {"allowed_hosts", json::array({"a"})}}, false, ActiveProtocol::PortForward},
        {"postgres alias", {{"conversationType", "postgres"}}, false, ActiveProtocol::Guacd},
        {"dynamodb", {{"conversationType", "dynamodb"}}, false, ActiveProtocol::Guacd},
    };
    for (const auto& c : cases) {
        auto r = read(c.settings, c.server_mode);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
        EXPECT_EQ(r->protocol, c.protocol) << c.name;
        EXPECT_EQ(r->conversation_type.has_value(), c.protocol == ActiveProtocol::Guacd) << c.name;
    }
}

TEST(ChannelSettings, ConstructionErrors) {
    struct Case {
        SettingsMap settings;
        bool handler_tx;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, false, "No specific protocol defined (conversationType missing)"},
        {{{"conversationType", 3}}, false, "conversationType is not a string"},
        {{{"conversationType", "Tunnel"}}, false, "Invalid conversationType string: Tunnel"},
        {{{"conversationType", "python_handler"}}, false, "PythonHandler protocol requires python_handler_tx to be set (channel_id: c)"},
        {{{"conversationType", "tunnel"}, {"connect_as_settings", "text"}}, false, ""},
    };
    for (const auto& c : cases) {
        auto r = read(c.settings, false, c.handler_tx);
        ASSERT_FALSE(r.ok()) << c.error;
        if (c.error.empty())
            EXPECT_EQ(r.message().rfind("Failed to deserialize connect_as_settings: ", 0), 0u) << r.message();
        else
            EXPECT_EQ(r.message(), c.error);
    }
    EXPECT_TRUE(read({{"conversationType", "python_handler"}}, false, true).ok());
}

TEST(ChannelSettings, DatabaseProxyTargets) {
    auto db = read({{"conversationType", "tunnel"}, {"tunnelType", "database"}, {"databaseType", 7},
                    {"proxy", "not an object"}, {"host", {{"hostName", "db.internal"}, {"port", 5432}}},
                    {"db_params", {{"userName", "u"}, {"ssl", true}, {"n", 3}, {"list", json::array()}, {"obj", json::object()}}}});
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db->database_type, "mysql");
    EXPECT_EQ(db->proxy_host, std::optional<std::string>("db.internal"));
    EXPECT_EQ(db->proxy_port, std::optional<std::uint16_t>(5432));
    EXPECT_EQ(db->db_params, (std::map<std::string, std::string>{{"userName", "u"}, {"ssl", "true"}, {"n", "3"}, {"protocol", "mysql"}}));

    auto pg = read({{"conversationType", "postgresql"}, {"proxy", {{"proxy_host", "p"}, {"proxy_port", 6432}}}});
    ASSERT_TRUE(pg.ok());
    EXPECT_EQ(pg->database_type, "postgresql");
    EXPECT_EQ(pg->proxy_host, std::optional<std::string>("p"));
    EXPECT_TRUE(pg->db_params.empty());
}

TEST(ChannelSettings, GuacdParams) {
    auto r = read({{"conversationType", "postgresql"}, {"tunnelType", "none"},
                   {"guacd", {{"guacd_host", "g"}, {"guacd_port", 4822}}},
                   {"guacd_params", {{"colorDepth", 24}, {"enableWallpaper", true}, {"args", json::array({"a", 1})},
                                     {"gone", nullptr}, {"Width", "1"}, {"color-depth", "16"}, {"obj", {{"k", 1}}}}}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->protocol, ActiveProtocol::Guacd);
    EXPECT_EQ(r->guacd_host, std::optional<std::string>("g"));
    EXPECT_EQ(r->guacd_port, std::optional<std::uint16_t>(4822));
    const auto& p = r->guacd_params;
    EXPECT_EQ(p.at("color-depth"), "24");  // colorDepth sorts first but lands on the same key
    EXPECT_EQ(p.at("enable-wallpaper"), "true");
    EXPECT_EQ(p.at("args"), "a,1");
    EXPECT_EQ(p.at("Width"), "1");
    EXPECT_EQ(p.at("obj"), "{\"k\":1}");
    EXPECT_EQ(p.at("protocol"), "postgres");
    EXPECT_EQ(p.count("gone"), 0u);

    auto none = read({{"conversationType", "mariadb"}, {"tunnelType", "x"}});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->guacd_params.empty());
    auto not_object = read({{"conversationType", "vnc"}, {"guacd_params", "x"}, {"guacd", 1}});
    ASSERT_TRUE(not_object.ok());
    EXPECT_TRUE(not_object->guacd_params.empty());
    EXPECT_FALSE(not_object->guacd_host);
}

TEST(ChannelSettings, PortForwardTargetsAndRules) {
    struct Case {
        json port;
        std::optional<std::uint16_t> expected;
    };
    const Case ports[] = {{"+8080", 8080}, {"-1", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
                          {"65536", std::nullopt}, {8081, 8081}, {70000, std::nullopt}, {true, std::nullopt}};
    for (const auto& c : ports) {
        auto r = read({{"conversationType", "tunnel"}, {"target_host", "t"}, {"target_port", c.port}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->target_port, c.expected) << c.port.dump();
        EXPECT_EQ(r->tunnel != nullptr, c.expected.has_value()) << c.port.dump();
    }
    auto fallback = read({{"conversationType", "tunnel"}, {"target_host", "t"}, {"guacd", {{"guacd_host", "g"}, {"guacd_port", 22}}}});
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback->target_host, std::optional<std::string>("t"));
    EXPECT_EQ(fallback->target_port, std::optional<std::uint16_t>(22));

    auto server = read({{"conversationType", "tunnel"}, {"target_host", "t"}, {"target_port", 1}, {"local_listen_addr", "127.0.0.1:0"}}, true);
    ASSERT_TRUE(server.ok());
    EXPECT_FALSE(server->target_host);
    ASSERT_TRUE(server->tunnel);
    EXPECT_EQ(server->tunnel->name(), "port-forward");
    EXPECT_EQ(server->tunnel->parse_target({}).value(), (socks5::TunnelTarget{"", 0}));
    EXPECT_EQ(server->local_listen_addr, std::optional<std::string>("127.0.0.1:0"));
    auto client = read({{"conversationType", "tunnel"}, {"socks_mode", true}, {"local_listen_addr", "127.0.0.1:0"}});
    EXPECT_FALSE(client->local_listen_addr);

    auto rules = network_rules_from_settings({{"allowed_hosts", " , hostA, "}, {"allowed_ports", "22, 0, +443, x"}});
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->allowed_exact_hosts(), (std::vector<std::string>{"hostA"}));
    EXPECT_EQ(rules->allowed_ports(), (std::vector<std::uint16_t>{22, 443}));
    EXPECT_FALSE(network_rules_from_settings({{"allowed_hosts", ""}}));
}

TEST(ChannelSettings, ConnectAsForms) {
    auto obj = read({{"conversationType", "rdp"}, {"connect_as_settings", {{"allow_supply_user", true}}}});
    ASSERT_TRUE(obj.ok());
    EXPECT_TRUE(obj->connect_as.allow_supply_user);
    EXPECT_FALSE(obj->connect_as.allow_supply_host);
    auto arr = read({{"conversationType", "rdp"}, {"connect_as_settings", json::array({false, true, "PEM"})}});
    ASSERT_TRUE(arr.ok());
    EXPECT_TRUE(arr->connect_as.allow_supply_host);
    EXPECT_EQ(arr->connect_as.gateway_private_key, std::optional<std::string>("PEM"));
    EXPECT_EQ(connect_as_settings_log_text(arr->connect_as).find("PEM"), std::string::npos);
}

TEST(ChannelSettings, TunnelOfTheConfiguredProtocol) {
    auto socks = read({{"conversationType", "tunnel"}, {"socks_mode", true}, {"allowed_hosts", "127.0.0.1"}});
    ASSERT_TRUE(socks.ok());
    ASSERT_TRUE(socks->tunnel);
    EXPECT_EQ(socks->tunnel->name(), "socks5");
    const std::uint8_t ok[] = {0, 0, 0, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x1F, 0x90, 0xAA};
    EXPECT_EQ(socks->tunnel->parse_target(ok).value(), (socks5::TunnelTarget{"127.0.0.1", 8080}));
    EXPECT_EQ(socks->tunnel->success_reply()->size(), 10u);
    auto pf = read({{"conversationType", "tunnel"}, {"target_host", "h"}, {"target_port", 5}});
    ASSERT_TRUE(pf.ok());
    ASSERT_TRUE(pf->tunnel);
    EXPECT_EQ(pf->tunnel->name(), "port-forward");
    EXPECT_EQ(pf->tunnel->parse_target(ok).value(), (socks5::TunnelTarget{"h", 5}));
    EXPECT_FALSE(pf->tunnel->success_reply());
    auto guacd = read({{"conversationType", "rdp"}});
    ASSERT_TRUE(guacd.ok());
    EXPECT_FALSE(guacd->tunnel);
}

}  // namespace
}  // namespace nqw::channel
