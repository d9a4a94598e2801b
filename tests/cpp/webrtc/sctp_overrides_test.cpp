#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "net/dcsctp/packet/crc32c.h"

namespace crc32c {
std::uint32_t ExtendPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t count);
std::uint32_t Extend(std::uint32_t crc, const std::uint8_t* data, std::size_t count);
}  // namespace crc32c

namespace {

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(Checksum, KnownValues) {
    struct Case {
        std::string_view data;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000},
        {"a", 0xC1D04330},
        {"123456789", 0xE3069283},
        {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), 0x8A9136AA},
    };
    for (const auto& c : cases) EXPECT_EQ(crc32c::Extend(0, bytes(c.data), c.data.size()), c.crc) << c.data;
}

// Every length and alignment the word loop and its byte head and tail meet,
// against the table-driven code, whole and in two pieces.
TEST(Checksum, MatchesTheTableDrivenCodeAtEveryAlignment) {
    std::vector<std::uint8_t> buf(1500 + 16);
    std::uint32_t x = 12345;
    for (auto& b : buf) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 16);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1200u, 1500u}) {
            const auto* p = buf.data() + offset;
            const std::uint32_t want = crc32c::ExtendPortable(0, p, len);
            ASSERT_EQ(crc32c::Extend(0, p, len), want) << "offset " << offset << " len " << len;
            const std::size_t cut = len / 3;
            ASSERT_EQ(crc32c::Extend(crc32c::Extend(0, p, cut), p + cut, len - cut), want) << "cut at " << cut;
        }
    }
}

// The SCTP packet checksum goes through the replacement (sent big-endian).
TEST(Checksum, SctpPacketsUseIt) {
    std::vector<std::uint8_t> packet(1200);
    std::iota(packet.begin(), packet.end(), std::uint8_t(0));
    EXPECT_EQ(dcsctp::GenerateCrc32C(packet), __builtin_bswap32(crc32c::ExtendPortable(0, packet.data(), packet.size())));
}

}  // namespace
