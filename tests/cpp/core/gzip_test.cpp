#include "core/gzip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nqw::core {
namespace {

std::span<const std::uint8_t> gzip_input(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Gzip, RoundTripsUpToTheLimitAndNotPast) {
    const std::string text(100000, 'a');
    auto gz = gzip_compress(gzip_input(text));
    ASSERT_TRUE(gz);
    EXPECT_LT(gz->size(), text.size());
    ASSERT_GE(gz->size(), 2u);
    EXPECT_EQ((*gz)[0], 0x1f);  // gzip framing, not raw deflate
    EXPECT_EQ((*gz)[1], 0x8b);
    auto back = gunzip_limited(*gz, text.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
    EXPECT_FALSE(gunzip_limited(*gz, text.size() - 1));
}

TEST(Gzip, EmptyInputRoundTrips) {
    auto gz = gzip_compress({});
    ASSERT_TRUE(gz);
    auto back = gunzip_limited(*gz, 0);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

TEST(Gzip, RefusesDamagedStreams) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919) + ",";
    auto gz = gzip_compress(gzip_input(text));
    ASSERT_TRUE(gz);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
    };
    std::vector<std::uint8_t> truncated(gz->begin(), gz->begin() + gz->size() / 2);
    std::vector<std::uint8_t> no_trailer(gz->begin(), gz->end() - 4);
    std::vector<std::uint8_t> bad_crc = *gz;
    bad_crc[bad_crc.size() - 8] ^= 0xff;
    const Case cases[] = {
        {"half the stream", truncated},
        {"no length trailer", no_trailer},
        {"wrong checksum", bad_crc},
        {"not gzip", {'h', 'e', 'l', 'l', 'o'}},
        {"nothing", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(gunzip_limited(c.input, 1 << 20)) << c.name;
}

}  // namespace
}  // namespace nqw::core
