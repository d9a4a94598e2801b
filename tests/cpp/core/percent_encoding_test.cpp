#include "core/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace nqw::core {
namespace {

TEST(PercentEncoding, KeepsUnreservedAndEncodesEverythingElse) {
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b/c~d", "a%20b%2Fc~d"},
        {"+=&?#%", "%2B%3D%26%3F%23%25"},
        {std::string("\x00\xff\x7f", 3), "%00%FF%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.want);
}

}  // namespace
}  // namespace nqw::core
