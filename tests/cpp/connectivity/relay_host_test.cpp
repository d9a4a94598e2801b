/*
 * Checks how a relay host is vetted and written into URLs, and how a test record states its times.
 * relay_host_error returns nothing for a usable host and a message otherwise, while url_host only
 * adds the brackets an IPv6 literal needs. The time tests use fixed instants where the text must
 * be exact and bounds or a pattern where the real clock is read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "connectivity/relay_host.hpp"
#include "connectivity/test_record.hpp"

namespace nqw::connectivity {
namespace {

TEST(RelayHost, HostNamesAndAddressLiteralsAreTaken) {
    // A trailing dot, an underscore and a single label are all accepted.
    for (const char* host : {"relay.example.com", "relay.example.com.", "localhost", "127.0.0.1", "::1",
                             "2001:db8::7", "relay_01.corp-net.example", "a"}) {
        EXPECT_FALSE(relay_host_error(host)) << host;
    }
}

TEST(RelayHost, AnythingThatCouldCarryAPortOrACommandIsRefused) {
    for (const char* host : {"", "relay.example.com:3478", "relay example.com", " relay.example.com",
                             "relay.example.com\n", "relay;id", "$(id)", "`id`", "relay|nc", "relay&&x", "a>b",
                             "relay'x", "relay\"x", "-oProxyCommand=x", "relay-.example.com", "relay..example.com",
                             "[::1]", "::1%lo", "stun:relay", "relay/x", "relay\\x", "*.example.com"}) {
        auto e = relay_host_error(host);
        // ASSERT stops here because the next line dereferences the result.
        ASSERT_TRUE(e) << host;
        EXPECT_NE(e->find("Invalid relay server"), std::string::npos);
    }
    // The explicit length of 7 keeps the NUL and the x after it; a plain literal would end at
    // "relay" and be accepted.
    EXPECT_TRUE(relay_host_error(std::string("relay\0x", 7)));
    // DNS limits a label to 63 characters, so 64 is the first length refused.
    EXPECT_TRUE(relay_host_error(std::string(64, 'a') + ".example.com"));
}

TEST(RelayHost, Ipv6LiteralsAreBracketedInsideUrls) {
    EXPECT_EQ(url_host("::1"), "[::1]");
    EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(url_host("relay.example.com"), "relay.example.com");
}

TEST(TestRecord, StartTimeIsRfc3339WithTheShortestExactFraction) {
    using namespace std::chrono;
    sys_seconds base = sys_days{year{2026} / 12 / 15} + hours{21} + minutes{4} + seconds{5};
    EXPECT_EQ(rfc3339_utc(base), "2026-12-15T21:04:05+00:00");
    // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 120 ms
    // gives .120, while 7 ns needs all nine.
    EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2026-12-15T21:04:05.120+00:00");
    EXPECT_EQ(rfc3339_utc(base + microseconds{120001}), "2026-12-15T21:04:05.120001+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds{7}), "2026-12-15T21:04:05.000000007+00:00");
    EXPECT_TRUE(std::regex_match(rfc3339_utc_now(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
}

TEST(TestRecord, ElapsedIsNeverNegative) {
    // A start five seconds ahead gives 0 instead of a negative difference.
    EXPECT_EQ(elapsed_ms(Clock::now() + std::chrono::seconds(5)), 0u);
    EXPECT_GE(elapsed_ms(Clock::now() - std::chrono::milliseconds(1500)), 1500u);
}

}  // namespace
}  // namespace nqw::connectivity
