#pragma once
// What the host hands the connectivity test, and the seam through which it
// asks the router for relay credentials.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connectivity/test_record.hpp"
#include "core/result.hpp"

namespace nqw::connectivity {

struct ConnectivityInputs {
    std::string vrelay_server;
    SettingsMap settings;
    std::uint64_t timeout_seconds = 30;  // echoed only
    std::optional<std::string> qzv_config;
    std::optional<std::string> client_version;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// The router's relay_access_creds reply (an object with "username",
// "password", "ttl") for (qzv_config, client_version, lifetime in seconds).
using RelayCredentialsFetcher = std::function<asio::awaitable<Result<nlohmann::json>>(
    std::string qzv_config, std::string client_version, std::uint64_t expire_sec)>;

// The fetcher used when the caller gives none.
RelayCredentialsFetcher default_relay_credentials_fetcher();

}  // namespace nqw::connectivity
