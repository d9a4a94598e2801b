/*
 * Supplies a default credentials fetcher that ignores its three arguments and completes with an
 * error when awaited.
 */
#include "connectivity/connectivity_inputs.hpp"

namespace nqw::connectivity {

RelayCredentialsFetcher default_relay_credentials_fetcher() {
    return [](std::string, std::string, std::uint64_t) -> asio::awaitable<Result<nlohmann::json>> {
        co_return Error{"Router client unavailable in this build"};
    };
}

}  // namespace nqw::connectivity
