#include <gtest/gtest.h>

#include "router/base64.hpp"

namespace nqw::router {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, PaddedDecodingAcceptsEitherAlphabetWithOrWithoutPadding) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {"", true, {}},
        {"Zg", true, bytes("f")},
        {"Zg==", true, bytes("f")},
        {"Zm8", true, bytes("fo")},  // one pad character appended
        {"Zm9v", true, bytes("foo")},
        {"-_8", true, bytes({0xfb, 0xff})},   // URL-safe
        {"+/8=", true, bytes({0xfb, 0xff})},  // standard
        {"+/8", true, bytes({0xfb, 0xff})},
        {"Zm9vY", false, {}},  // remainder 1: never valid
        {"Z", false, {}},
        {"+_8=", false, {}},  // alphabets mixed
        {"Zm9!", false, {}},
        {"Zg=a", false, {}},  // padding in the middle
        {"Zh==", false, {}},  // stray bits after the last byte
    };
    for (const auto& c : cases) {
        auto r = decode_base64_padded(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) {
            EXPECT_EQ(r.value(), c.want) << c.text;
        }
    }
}

}  // namespace
}  // namespace nqw::router
