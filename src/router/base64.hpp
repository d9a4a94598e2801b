#pragma once
// Base64 as the router sends it: either alphabet, pad characters optional.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base64.hpp"

namespace nqw::router {

// Pads to a multiple of 4, then tries the URL-safe alphabet and the standard
// one; the standard decoder's failure is the result when both fail.
Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text);

}  // namespace nqw::router
