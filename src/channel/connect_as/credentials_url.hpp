#pragma once
// The database web client's launch URL: its "credentials=" value (plain
// base64 JSON or an AES-256-GCM blob), the merge of connect-as user details
// into it, and the handoff URL that replaces it by a token.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channel/connect_as/connect_as.hpp"

namespace nqw::channel {

struct CredentialsUrlParts {
    std::string base;                 // before the first "?"
    std::string credentials;          // value of the last credentials pair, raw
    std::vector<std::string> others;  // every other pair, in order
};

std::optional<CredentialsUrlParts> split_credentials_url(std::string_view url);

std::optional<nlohmann::json> decrypt_credentials_blob(std::string_view value,
                                                       std::optional<std::span<const std::uint8_t>> key);

// The URL with the given details merged into its credentials value, or a
// copy of it when nothing could be merged. Never fails.
std::string rewrite_credentials_url(std::string_view url, const std::optional<std::string>& username,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& database,
                                    const std::optional<std::string>& session_token,
                                    std::optional<std::span<const std::uint8_t>> key);

std::optional<std::string> handoff_staging_url(std::string_view url);
std::string build_handoff_url(std::string_view base, std::string_view token,
                              const std::vector<std::string>& others);

inline constexpr std::size_t kMaxCredentialsPlaintext = 1048576;

}  // namespace nqw::channel
