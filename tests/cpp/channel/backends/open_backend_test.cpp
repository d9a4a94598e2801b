#include "channel/backends/open_backend.hpp"

#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using asio::ip::make_address;

TEST(BackendRules, HostNamesMatchOnLabelBoundariesIgnoringCase) {
    auto rules = NetworkRules::parse({"*.example.com", "db.internal", "10.0.0.0/8"}, {});
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"a.example.com", true},     {"A.Example.COM", true},  {"deep.a.example.com", true},
        {"evilexample.com", false},  {"example.com", false},   {"example.com.evil", false},
        {"db.internal", true},       {"DB.Internal", true},    {"xdb.internal", false},
        {"10.1.2.3", false},  // literals go by networks, not by name
    };
    for (auto& c : cases) EXPECT_EQ(host_allowed_by_name(*rules, c.host), c.ok) << c.host;
}

TEST(BackendRules, PortList) {
    auto any = NetworkRules::parse({}, {});
    auto some = NetworkRules::parse({}, {443, 22, 8080});
    EXPECT_TRUE(port_allowed(*any, 1));
    EXPECT_TRUE(port_allowed(*some, 22));
    EXPECT_TRUE(port_allowed(*some, 8080));
    EXPECT_FALSE(port_allowed(*some, 80));
}

TEST(BackendRules, DestinationCheck) {
    test::IoPool pool;
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        const char* host;
        bool ok;
        std::vector<std::string> addrs;  // checked when not empty
    } cases[] = {
        {"no rules admit all", {}, "127.0.0.7", true, {"127.0.0.7"}},
        {"exact name", {"localhost"}, "localhost", true, {}},
        {"exact name, literal refused", {"localhost"}, "127.0.0.1", false, {}},
        {"literal inside a network", {"127.0.0.0/8"}, "127.9.9.9", true, {"127.9.9.9"}},
        {"literal outside", {"10.0.0.0/8"}, "127.0.0.1", false, {}},
        {"name resolving outside", {"10.0.0.0/8"}, "localhost", false, {}},
        {"name resolving inside", {"127.0.0.0/8"}, "localhost", true, {"127.0.0.1"}},
        {"suffix lookalike", {"*.example.com"}, "evilexample.com", false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rules = NetworkRules::parse(c.rules, {});
        auto r = pool.run(socks5_destination_check(*rules, c.host));
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.addrs.empty()) {
            std::vector<std::string> got;
            for (auto& a : *r) got.push_back(a.to_string());
            EXPECT_EQ(got, c.addrs);
        }
    }
}

TEST(BackendConnect, ConnectsWithNoDelayOrReportsTheSystemError) {
    test::IoPool pool;
    asio::ip::tcp::acceptor acc(pool.io(), {make_address("127.0.0.1"), 0});
    BackendConnectInfo info{"oc", "conv", 3, ActiveProtocol::PortForward, false};
    auto ok = pool.run(connect_backend(acc.local_endpoint(), info));
    ASSERT_TRUE(ok.ok()) << ok.message();
    asio::ip::tcp::no_delay nd;
    (*ok)->get_option(nd);
    EXPECT_TRUE(nd.value());
    auto dead = acc.local_endpoint();
    acc.close();
    auto refused = pool.run(connect_backend(dead, info));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Connection refused");

    auto target = pool.run(resolve_target("127.0.0.1", 4822, "Guacd"));
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->port(), 4822);
    auto bad = pool.run(resolve_target("no-such-host.invalid", 1, "Guacd"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message().rfind("DNS lookup failed for Guacd host no-such-host.invalid:1: ", 0), 0u) << bad.message();
}
