#pragma once
// Base64 as the router speaks it: decoding accepts either alphabet with pad
// characters optional; signatures go out URL-safe without padding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace nqw::router {

enum class Base64Alphabet { Standard, UrlSafe };

// Strict decoding: length a multiple of 4, pad characters only at the end.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet);

// Pads to a multiple of 4, then tries the URL-safe alphabet and the standard
// one; the standard decoder's failure is the result when both fail.
Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text);

std::string encode_base64_url_nopad(const std::uint8_t* data, std::size_t size);
// Standard alphabet with pad characters.
std::string encode_base64_standard(std::string_view text);

}  // namespace nqw::router
