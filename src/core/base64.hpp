#pragma once
// Base64 in both alphabets, padded or not. Decoding is strict: canonical
// text only (unused trailing bits zero), so one byte string has one text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace nqw::core {

enum class Base64Alphabet { Standard, UrlSafe };

// Padded: the length is a multiple of 4 and "=" fills only the last group.
// Unpadded: no "=" at all; the last group may be 2 or 3 characters.
enum class Base64Padding { Padded, Unpadded };

// Fails with "Invalid input length N", "Invalid padding at offset N",
// "Invalid symbol C, offset N" or "Invalid last symbol, offset N". Decoded
// bytes may be key material: a failure leaves no partial output behind.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding = Base64Padding::Padded);

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding = Base64Padding::Padded);
inline std::string encode_base64(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding = Base64Padding::Padded) {
    return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet,
                         padding);
}

}  // namespace nqw::core
