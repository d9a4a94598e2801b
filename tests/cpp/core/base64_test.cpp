/*
 * Checks base64 in both alphabets, with and without padding. Encoding is compared with known texts
 * and fed back through decoding, which must return the original bytes. Decoding is also given
 * malformed or non-canonical text and must refuse it with an exact message, so the order in which
 * problems are detected is part of what is tested.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nqw::core {
namespace {

// Takes ints so that tables can list values such as 0xfb without a cast on each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

constexpr auto kStd = Base64Alphabet::Standard;
constexpr auto kUrl = Base64Alphabet::UrlSafe;
constexpr auto kPad = Base64Padding::Padded;
constexpr auto kNoPad = Base64Padding::Unpadded;

TEST(Base64, RoundTripsInEveryForm) {
    // Lengths 0 to 6 cover every remainder modulo 3 twice. The bytes fb ff fe split into 62, 63,
    // 63, 62, the two symbols in which the alphabets differ: "+//+" against "-__-". The explicit
    // length and the 300 zeros show that NUL bytes do not end the input.
    const std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                             std::string("\xfb\xff\xfe", 3), std::string(300, '\0')};
    for (const auto& s : inputs) {
        for (auto alphabet : {kStd, kUrl}) {
            for (auto padding : {kPad, kNoPad}) {
                const auto text = encode_base64(s, alphabet, padding);
                // Unpadded text is a multiple of four long only when the input is a multiple of
                // three: "fo" gives the three characters "Zm8".
                EXPECT_EQ(text.size() % 4 == 0, padding == kPad || s.size() % 3 == 0) << text;
                auto back = decode_base64(text, alphabet, padding);
                ASSERT_TRUE(back) << text << ": " << back.message();
                EXPECT_EQ(back.value(), bytes(s)) << text;
            }
        }
    }
}

TEST(Base64, EncodesEachAlphabetAndPadding) {
    struct Case {
        std::vector<std::uint8_t> in;
        Base64Alphabet alphabet;
        Base64Padding padding;
        const char* want;
    };
    // For fb ff the sixteen bits split into 62, 63 and 1111 filled up with two zeros, which is 60,
    // so the text is "-_8".
    const Case cases[] = {
        {{}, kUrl, kNoPad, ""},
        {bytes("f"), kUrl, kNoPad, "Zg"},
        {bytes("fo"), kUrl, kNoPad, "Zm8"},
        {bytes("foo"), kUrl, kNoPad, "Zm9v"},
        {bytes({0xfb, 0xff}), kUrl, kNoPad, "-_8"},
        {bytes({0xff, 0xfe, 0xfd, 0xfc}), kUrl, kNoPad, "__79_A"},
        {bytes({0xfb, 0xff}), kStd, kPad, "+/8="},
        {bytes("f"), kStd, kPad, "Zg=="},
        {bytes("foo"), kStd, kPad, "Zm9v"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_base64(c.in, c.alphabet, c.padding), c.want);
}

TEST(Base64, DecodingRefusesWhatIsNotCanonical) {
    struct Case {
        const char* text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        const char* error;
    };
    // Unused bits of the last symbol must be zero, or several texts would decode to the same
    // bytes. "Zg==" is valid since g is 32, but h is 33 and leaves a bit set. Length is judged
    // before symbols: "QUJD=" fails as length 5, not for its "=". Symbols are reported by
    // character code, so 61 is "=", 45 is "-" and 43 is "+".
    const Case cases[] = {
        // Padded text: length, pad position, alphabet, stray bits.
        {"Zm8", kStd, kPad, "Invalid input length 3"},
        {"+/8", kStd, kPad, "Invalid input length 3"},
        {"Z", kStd, kPad, "Invalid input length 1"},
        {"Zg=", kStd, kPad, "Invalid input length 3"},
        {"Z===", kStd, kPad, "Invalid symbol 61, offset 1"},
        {"Zg=a", kStd, kPad, "Invalid padding at offset 3"},
        {"Zg==Zg==", kStd, kPad, "Invalid symbol 61, offset 2"},
        {"Zh==", kStd, kPad, "Invalid last symbol, offset 1"},
        {"Zm9=", kStd, kPad, "Invalid last symbol, offset 2"},
        {"-_8=", kStd, kPad, "Invalid symbol 45, offset 0"},
        {"+/8=", kUrl, kPad, "Invalid symbol 43, offset 0"},
        // Unpadded text: no "=", a group of one is never valid.
        {"Zg==", kUrl, kNoPad, "Invalid symbol 61, offset 2"},
        {"QUJD=", kUrl, kNoPad, "Invalid input length 5"},
        {"Z", kUrl, kNoPad, "Invalid input length 1"},
        {"Zh", kUrl, kNoPad, "Invalid last symbol, offset 1"},
        {"+/8", kUrl, kNoPad, "Invalid symbol 43, offset 0"},
        {"a+b/", kUrl, kNoPad, "Invalid symbol 43, offset 1"},
    };
    for (const auto& c : cases) {
        auto r = decode_base64(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.message(), c.error) << c.text;
    }
}

TEST(Base64, DecodesBothPaddingForms) {
    // Leaving out the third argument selects padded text.
    EXPECT_EQ(decode_base64("Zm8=", kStd).value(), bytes("fo"));
    EXPECT_EQ(decode_base64("Zg==", kStd).value(), bytes("f"));
    EXPECT_EQ(decode_base64("-_8", kUrl, kNoPad).value(), bytes({0xfb, 0xff}));
    EXPECT_EQ(decode_base64("aGVsbG8", kUrl, kNoPad).value(), bytes("hello"));
    // Empty text is a valid result holding no bytes, not an error.
    EXPECT_TRUE(decode_base64("", kUrl, kNoPad).value().empty());
}

}  // namespace
}  // namespace nqw::core
