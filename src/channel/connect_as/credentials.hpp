#pragma once
// Pieces of the connect-as step that read what the far end supplied.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nqw::channel {

struct TotpParams {
    std::string algorithm;
    std::string digits;
    std::string period;
    std::string secret;
};

// Reads secret, algorithm, digits and period from the query of an otpauth
// URI, byte for byte; nothing unless all four are there.
std::optional<TotpParams> parse_totp_uri(std::string_view uri);

// base64url without padding; nothing for an absent text or a decoding error.
std::optional<std::vector<std::uint8_t>> decode_url_auth_key(const std::optional<std::string>& text);

}  // namespace nqw::channel
