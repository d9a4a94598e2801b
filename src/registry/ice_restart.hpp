#pragma once
// The host's ICE restart of one tube, as the registry interface calls it:
// the restart offer in standard base64 for the host to carry to the far
// end, whose answer comes back through set_remote_description.
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace nqw::registry {

// "Tube not found: {}" or "ICE restart failed: {}" on failure.
asio::awaitable<Result<std::string>> restart_ice(std::string tube_id);

}  // namespace nqw::registry
