#include "router/base64.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace nqw::router {

namespace {

int sextet(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Base64Alphabet::Standard) {
        if (c == '+') return 62;
        if (c == '/') return 63;
    } else {
        if (c == '-') return 62;
        if (c == '_') return 63;
    }
    return -1;
}

}  // namespace

namespace {

// Decoded bytes may be key material: a failed attempt leaves nothing behind.
Result<std::vector<std::uint8_t>> fail(std::vector<std::uint8_t>& partial, std::string message) {
    if (!partial.empty()) OPENSSL_cleanse(partial.data(), partial.size());
    return Result<std::vector<std::uint8_t>>::err(std::move(message));
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet) {
    using R = Result<std::vector<std::uint8_t>>;
    if (text.size() % 4 != 0) return R::err(fmt::format("Invalid input length {}", text.size()));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                ++pads;
                v[j] = 0;
                continue;
            }
            if (pads > 0) return fail(out, fmt::format("Invalid padding at offset {}", i + j));
            v[j] = sextet(c, alphabet);
            if (v[j] < 0)
                return fail(out, fmt::format("Invalid symbol {}, offset {}", int(static_cast<unsigned char>(c)), i + j));
        }
        std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                          std::uint32_t(v[3]);
        // Bits below the last full byte must be zero (canonical form).
        if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0))
            return fail(out, fmt::format("Invalid last symbol, offset {}", i + 3 - pads));
        out.push_back(std::uint8_t(n >> 16));
        if (pads < 2) out.push_back(std::uint8_t(n >> 8));
        if (pads < 1) out.push_back(std::uint8_t(n));
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    auto url = decode_base64(padded, Base64Alphabet::UrlSafe);
    auto out = url ? std::move(url) : decode_base64(padded, Base64Alphabet::Standard);
    OPENSSL_cleanse(padded.data(), padded.size());
    return out;
}

namespace {
std::string encode_with(const char* chars, const std::uint8_t* data, std::size_t size);
}

std::string encode_base64_url_nopad(const std::uint8_t* data, std::size_t size) {
    return encode_with("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", data, size);
}

std::string encode_base64_standard(std::string_view text) {
    auto out = encode_with("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                           reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

namespace {
std::string encode_with(const char* kChars, const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kChars[(n >> 18) & 63];
        out += kChars[(n >> 12) & 63];
        out += kChars[(n >> 6) & 63];
        out += kChars[n & 63];
    }
    if (size - i == 1) {
        std::uint32_t n = std::uint32_t(data[i]) << 16;
        out += kChars[(n >> 18) & 63];
        out += kChars[(n >> 12) & 63];
    } else if (size - i == 2) {
        std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out += kChars[(n >> 18) & 63];
        out += kChars[(n >> 12) & 63];
        out += kChars[(n >> 6) & 63];
    }
    return out;
}
}  // namespace

}  // namespace nqw::router
