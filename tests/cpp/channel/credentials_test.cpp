#include "channel/connect_as/credentials.hpp"

#include <gtest/gtest.h>

namespace nqw::channel {
namespace {

TEST(TotpUri, NeedsAllFourKeysAndKeepsBytes) {
    auto full = parse_totp_uri("otpauth://totp/x?secret=AB%20C&algorithm=SHA1&digits=6&period=30");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->secret, "AB%20C");
    EXPECT_EQ(full->algorithm, "SHA1");
    EXPECT_EQ(full->digits, "6");
    EXPECT_EQ(full->period, "30");

    EXPECT_FALSE(parse_totp_uri("otpauth://totp/x?secret=A&digits=6&period=30"));
    EXPECT_FALSE(parse_totp_uri("otpauth://totp/x"));
    auto later_wins = parse_totp_uri("?secret=a&secret=b&algorithm=&digits=8&period=60&Secret=z&junk");
    ASSERT_TRUE(later_wins);
    EXPECT_EQ(later_wins->secret, "b");
    EXPECT_EQ(later_wins->algorithm, "");
}

TEST(UrlAuthKey, Base64UrlWithoutPadding) {
    auto k = decode_url_auth_key(std::string("-_8"));
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, (std::vector<std::uint8_t>{0xfb, 0xff}));
    EXPECT_EQ(decode_url_auth_key(std::string("aGVsbG8"))->size(), 5u);
    EXPECT_FALSE(decode_url_auth_key(std::nullopt));
    EXPECT_FALSE(decode_url_auth_key(std::string("aGVsbG8=")));
    EXPECT_FALSE(decode_url_auth_key(std::string("a+b/")));
    EXPECT_FALSE(decode_url_auth_key(std::string("abcde")));
    EXPECT_TRUE(decode_url_auth_key(std::string(""))->empty());
}

}  // namespace
}  // namespace nqw::channel
