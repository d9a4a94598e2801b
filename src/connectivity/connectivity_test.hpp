#pragma once
// The connectivity self-test of the path from this machine to a relay host:
// six checks in a fixed order, one result record.
#include <asio/awaitable.hpp>

#include "connectivity/connectivity_inputs.hpp"
#include "connectivity/test_record.hpp"
#include "core/result.hpp"

namespace nqw::connectivity {

struct ConnectivityOptions {
    // Empty: default_relay_credentials_fetcher().
    RelayCredentialsFetcher fetch_relay_credentials;
};

// The completed record, the five-key record of a failed name resolution, or
// an error: a relay host that is not a plain host name or IP address, or
// relay credentials required and missing.
asio::awaitable<Result<ResultRecord>> run_connectivity_test(ConnectivityInputs in, ConnectivityOptions options = {});

// The settings as the record echoes them: only the two switches the test
// reads, so nothing else the host put there (credentials) is shown.
nlohmann::json echoed_settings(const SettingsMap& settings);

}  // namespace nqw::connectivity
