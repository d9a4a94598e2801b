#include "channel/backends/socks5_check.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace nqw::channel {
namespace {

// Every name resolves to 10.0.0.1, so only the rules decide.
asio::awaitable<std::vector<asio::ip::address>> fixed_resolver(std::string) {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")};
}

Socks5Decision::Kind decide(std::vector<std::string> hosts, std::vector<std::uint16_t> ports,
                            const std::string& host, std::uint16_t port) {
    auto rules = NetworkRules::parse(std::move(hosts), std::move(ports));
    asio::io_context io;
    HostResolver resolver = fixed_resolver;
    auto fut = asio::co_spawn(io, check_socks5_destination(*rules, host, port, resolver),
                              asio::use_future);
    io.run();
    return fut.get().kind;
}

TEST(Socks5DestinationCheck, NameRulesMatchWithoutCaseAndOnLabelBoundaries) {
    using K = Socks5Decision::Kind;
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        std::string host;
        K want;
    } cases[] = {
        {"exact", {"db.internal"}, "db.internal", K::Allowed},
        {"exact other case", {"db.internal"}, "DB.Internal", K::Allowed},
        {"suffix", {"*.example.com"}, "a.example.com", K::Allowed},
        {"suffix other case", {"*.example.com"}, "A.EXAMPLE.com", K::Allowed},
        {"suffix lookalike", {"*.example.com"}, "evilexample.com", K::HostRefused},
        {"suffix bare domain", {"*.example.com"}, "example.com", K::HostRefused},
        {"network by resolution", {"10.0.0.0/8"}, "anything.test", K::Allowed},
        {"network miss", {"192.168.0.0/16"}, "anything.test", K::HostRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(c.hosts, {}, c.host, 80), c.want) << c.name;
}

TEST(Socks5DestinationCheck, PortRuleAppliesAfterAnAllowedHost) {
    using K = Socks5Decision::Kind;
    EXPECT_EQ(decide({"db.internal"}, {5432}, "db.internal", 5432), K::Allowed);
    EXPECT_EQ(decide({"db.internal"}, {5432}, "db.internal", 22), K::PortRefused);
}

}  // namespace
}  // namespace nqw::channel
