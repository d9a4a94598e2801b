#include "registry/ice_restart.hpp"

#include "registry/tube_registry.hpp"
#include "core/base64.hpp"
#include "tube/tube_peer_connection.hpp"

namespace nqw::registry {

asio::awaitable<Result<std::string>> restart_ice(std::string tube_id) {
    using R = Result<std::string>;
    auto tube = TubeRegistry::instance().get_tube_by_id(tube_id);
    if (!tube) co_return R(Error{"Tube not found: " + tube_id});
    auto op = tube::restart_ice(std::move(tube));
    auto offer = co_await std::move(op);
    if (!offer.ok()) co_return R(Error{"ICE restart failed: " + offer.message()});
    co_return R(core::encode_base64(offer.value(), core::Base64Alphabet::Standard));
}

}  // namespace nqw::registry
