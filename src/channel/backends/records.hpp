#pragma once
// The shared records as the channel code names them: conversation types,
// destination rules and time-outs.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "core/conversation_type.hpp"
#include "core/network_rules.hpp"
#include "core/tunnel_timeouts.hpp"

namespace nqw::channel {

using nqw::ConversationType;
using nqw::IpNetwork;
using nqw::NetworkRules;
using nqw::TunnelTimeouts;
using nqw::conversation_type_from_str;
using nqw::conversation_type_name;
using nqw::database_type_name;

inline std::chrono::milliseconds disconnect_to_eof_delay() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(config::disconnect_to_eof_delay());
}
inline std::string short_duration(std::chrono::milliseconds d) { return config::format_duration(d); }

}  // namespace nqw::channel
