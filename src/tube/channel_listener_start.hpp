#pragma once
// The local listener decision both channel set-up roads share: whether a
// server-mode channel gets a loopback listener, and starting it.
#include <cstdint>
#include <optional>
#include <string>

#include "channel/channel.hpp"
#include "tube/tube.hpp"

namespace nqw::tube {

struct ListenerStart {
    enum class Kind { NotServerMode, NoAddress, NotServerProtocol, Started, Failed };
    Kind kind = Kind::NotServerMode;
    std::optional<std::uint16_t> port;  // Started
    std::string error;                  // Failed: the start_server text
    std::string listen_addr;            // the address asked for
};

// Logs each decision with the road's own prefix and channel key; starts the
// listener (and the channel's byte-budgeted sender) when one is wanted.
ListenerStart start_channel_listener(channel::Channel& ch, ChannelOrigin origin, const std::string& tube_id,
                                     const std::string& conversation_id, const std::string& name);

// Debug forms in the set-up logs: Some("..") / None.
std::string optional_debug(const std::optional<std::string>& v);

// A timeout in seconds as TunnelTimeouts (handshake = t / 1.5); an error for
// a value that is negative, not finite or too large for a duration.
Result<channel::TunnelTimeouts> timeouts_from_seconds(double seconds);

}  // namespace nqw::tube
