#include "connectivity/connectivity_inputs.hpp"

#include "router/connection_state.hpp"

namespace nqw::connectivity {

RelayCredentialsFetcher default_relay_credentials_fetcher() {
    return [](std::string qzv_config, std::string client_version,
              std::uint64_t expire_sec) -> asio::awaitable<Result<nlohmann::json>> {
        co_return co_await router::get_relay_access_creds(std::move(qzv_config), expire_sec,
                                                          std::move(client_version));
    };
}

}  // namespace nqw::connectivity
