#pragma once
// What a tube needs of the layers above it (metrics collector, router
// client, tube registry), reached through hooks those layers install. The
// defaults do nothing, and a report without a router client fails.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace nqw::channel {
class Channel;
}

namespace nqw::tube {

class Tube;

struct TubeServices {
    // A tube's registration with the metrics collector, ended when released.
    std::function<std::shared_ptr<void>(const std::string& conversation_id, const std::string& tube_id)>
        make_metrics_handle;
    std::function<void(const std::string& conversation_id, const std::string& tube_id)> register_connection;
    std::function<void(const std::string& conversation_id)> unregister_connection;
    std::function<void(const std::string& conversation_id, std::uint64_t bytes)> record_message_received;
    // One message sent towards the far end with the time its send took, and
    // one failed send with its error type.
    std::function<void(const std::string& conversation_id, std::uint64_t bytes, std::chrono::nanoseconds took)>
        record_message_sent;
    std::function<void(const std::string& conversation_id, std::string_view error_type)> record_error;
    // Milliseconds since the Unix epoch.
    std::function<void(const std::string& conversation_id, double unix_ms)> record_ice_gathering_start;
    std::function<void(const std::string& conversation_id, double unix_ms)> record_ice_gathering_complete;
    // The answer to a far end's metrics request on one of this tube's channels.
    std::function<std::function<std::string(const channel::Channel&)>(const std::string& tube_id)>
        make_metrics_response;

    // One connection-state report with a single text token.
    std::function<asio::awaitable<Status>(std::string qzv_config, std::string connection_state, std::string token,
                                          std::optional<bool> terminated, std::string client_version)>
        post_connection_state;

    // The registry's tube map, without waiting; empty when not there.
    std::function<std::shared_ptr<Tube>(const std::string& tube_id)> lookup_tube;
    // The registry's close of one tube (reason as its code, none: no reason).
    std::function<asio::awaitable<Status>(std::string tube_id, std::optional<std::uint16_t> reason)>
        close_tube_via_actor;
};

// A copy of the hooks in use.
TubeServices tube_services();
// Replaces the hooks; members left empty keep their defaults.
void install_tube_services(TubeServices s);

}  // namespace nqw::tube
