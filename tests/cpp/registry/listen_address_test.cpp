// The server-mode listening address read as a socket address, and the
// loopback rule.
#include <gtest/gtest.h>

#include "registry/listen_address.hpp"

namespace nqw::registry::test {
namespace {

TEST(ListenAddress, ParsesSocketAddressesNotTextUpToTheFirstColon) {
    struct Case {
        const char* text;
        const char* want;  // to_string(), or nullptr for a parse error
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"127.0.0.1", "127.0.0.1:0"},
        {"[::1]:0", "[::1]:0"},
        {"[::1]:8080", "[::1]:8080"},
        {"::1", "[::1]:0"},
        {"[::1]", "[::1]:0"},
        {"0.0.0.0:40000", "0.0.0.0:40000"},
        {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:0"},
        {"", nullptr},
        {"localhost:0", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"2001:db8::1:80", "[2001:db8::1:80]:0"},  // a bare IPv6 address: the last group is part of it
        {"[127.0.0.1]:0", nullptr},
        {"[::1]x", nullptr},
        {"[::1", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_listen_address(c.text);
        if (!c.want) {
            EXPECT_FALSE(r.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
        EXPECT_EQ(r.value().to_string(), c.want) << c.text;
    }
}

TEST(ListenAddress, NonLoopbackNeedsTheExplicitSetting) {
    struct Case {
        const char* text;
        bool allow;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:0", false, true},   {"127.5.6.7:0", false, true},  {"[::1]:0", false, true},
        {"::ffff:127.0.0.1", false, true}, {"0.0.0.0:0", false, false}, {"[::]:0", false, false},
        {"192.168.1.10:22", false, false}, {"0.0.0.0:0", true, true},   {"[::]:0", true, true},
    };
    for (const auto& c : cases) {
        auto r = checked_listen_address(c.text, c.allow);
        EXPECT_EQ(r.ok(), c.ok) << c.text << " allow=" << c.allow << ": " << (r.ok() ? "" : r.message());
        if (!r.ok() && !c.allow) {
            EXPECT_NE(r.message().find("not a loopback address (set allow_non_loopback_listen"), std::string::npos)
                << r.message();
        }
    }
    auto bad = checked_listen_address("nonsense", false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message().rfind("Invalid local_listen_addr 'nonsense': ", 0), 0u) << bad.message();
}

}  // namespace
}  // namespace nqw::registry::test
