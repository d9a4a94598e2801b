/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, each
 * passing through one 24-bit number. Decoding checks the length first, then each character, then
 * the unused bits of the last group, and stops at the first fault. Failures after the length check
 * leave through fail, which wipes what was decoded so far.
 */
#include "core/base64.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace nqw::core {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Computes the inverse of the two tables above, so a change there must be made here too. The
// result is 0 to 63, or -1 for a character outside the chosen alphabet, which includes "=".
int sextet(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool standard = alphabet == Base64Alphabet::Standard;
    if (c == (standard ? '+' : '-')) return 62;
    if (c == (standard ? '/' : '_')) return 63;
    return -1;
}

Result<std::vector<std::uint8_t>> fail(std::vector<std::uint8_t>& partial, std::string message) {
    // OPENSSL_cleanse is used because a plain memset of memory about to be freed may be optimized
    // away.
    if (!partial.empty()) OPENSSL_cleanse(partial.data(), partial.size());
    return Result<std::vector<std::uint8_t>>::err(std::move(message));
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
    using R = Result<std::vector<std::uint8_t>>;
    const bool padded = padding == Base64Padding::Padded;
    // A single leftover character carries 6 bits, less than one byte, so unpadded text can never
    // have a remainder of 1.
    if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1)
        return R::err(fmt::format("Invalid input length {}", text.size()));
    std::vector<std::uint8_t> out;
    // Enough for the whole result, so the vector does not reallocate and leave decoded bytes in a
    // freed block that fail cannot reach.
    out.reserve((text.size() + 3) / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Only the last group of unpadded text is short; its missing
        // characters count as the pad characters padded text would have.
        const std::size_t group = std::min<std::size_t>(4, text.size() - i);
        const bool last = i + group == text.size();
        int v[4];
        int pads = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            if (j >= group) {
                ++pads;
                v[j] = 0;
                continue;
            }
            const char c = text[i + j];
            // A pad is accepted only as the third or fourth character of the last group. Elsewhere
            // "=" falls through and is refused as a symbol, or as padding once a pad has been
            // seen.
            if (padded && c == '=' && last && j >= 2) {
                ++pads;
                v[j] = 0;
                continue;
            }
            // Nothing but pads may follow a pad: "TQ=A" fails at offset 3.
            if (pads > 0) return fail(out, fmt::format("Invalid padding at offset {}", i + j));
            v[j] = sextet(c, alphabet);
            if (v[j] < 0)
                return fail(out, fmt::format("Invalid symbol {}, offset {}", int(static_cast<unsigned char>(c)), i + j));
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // Bits below the last full byte must be zero (canonical form).
        if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0))
            return fail(out, fmt::format("Invalid last symbol, offset {}", i + 3 - pads));
        out.push_back(std::uint8_t(n >> 16));
        if (pads < 2) out.push_back(std::uint8_t(n >> 8));
        if (pads < 1) out.push_back(std::uint8_t(n));
    }
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const char* chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += chars[(n >> 18) & 63];
        out += chars[(n >> 12) & 63];
        out += chars[(n >> 6) & 63];
        out += chars[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // One or two bytes are left, filled up with zero bits. The single byte 4D gives the indexes 19
    // and 16, thus "TQ", and "TQ==" when padded.
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    if (rest == 2) out += chars[(n >> 6) & 63];
    if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
    return out;
}

}  // namespace nqw::core
