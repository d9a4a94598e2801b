#pragma once
// Whole-buffer gzip (RFC 1952 framing, best compression) and its inverse
// with a bound on the output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nqw::core {

std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> bytes);

// Nothing on a gzip error, a truncated stream, or when the output would
// exceed `limit` bytes.
std::optional<std::vector<std::uint8_t>> gunzip_limited(std::span<const std::uint8_t> bytes, std::size_t limit);

}  // namespace nqw::core
