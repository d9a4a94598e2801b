#include "channel/frame/capabilities.hpp"

#include <gtest/gtest.h>

namespace nqw::channel {
namespace {

TEST(Capabilities, TextFormListsNamedFlagsThenUnknownBits) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "Capabilities(0x0)"},
        {3, "Capabilities(MULTI_CHANNEL | FRAGMENTATION)"},
        {19, "Capabilities(MULTI_CHANNEL | FRAGMENTATION | 0x10)"},
        {15, "Capabilities(MULTI_CHANNEL | FRAGMENTATION | SESSION_PERSIST | ADAPTIVE_CHANNELS)"},
        {0xF0, "Capabilities(0xf0)"},
        {4, "Capabilities(SESSION_PERSIST)"},
    };
    for (const auto& [bits, text] : cases) EXPECT_EQ(Capabilities(bits).to_string(), text) << bits;
}

TEST(Capabilities, Membership) {
    Capabilities c(Capabilities::FRAGMENTATION | Capabilities::ADAPTIVE_CHANNELS);
    EXPECT_TRUE(c.has_fragmentation());
    EXPECT_TRUE(c.contains(Capabilities::ADAPTIVE_CHANNELS));
    EXPECT_FALSE(c.contains(Capabilities::MULTI_CHANNEL));
    EXPECT_FALSE(Capabilities().has_fragmentation());
}

}  // namespace
}  // namespace nqw::channel
