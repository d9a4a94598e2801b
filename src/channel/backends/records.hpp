#pragma once
// The shared records as the channel code names them: conversation types,
// destination rules, time-outs and close-reason codes (kept as numbers in
// the channel's cells and messages).
#include <chrono>
#include <cstdint>
#include <string>

#include "core/close_reason.hpp"
#include "core/config.hpp"
#include "core/models.hpp"

namespace nqw::channel {

using nqw::ConversationType;
using nqw::IpNetwork;
using nqw::NetworkRules;
using nqw::TunnelTimeouts;
using nqw::conversation_type_from_str;
using nqw::conversation_type_name;
using nqw::database_type_name;

// Close-reason codes (there is no 3).
namespace reason {
inline constexpr std::uint16_t Normal = 0, Error = 1, Timeout = 2, ServerRefuse = 4, Client = 5,
                               Unknown = 6, InvalidInstruction = 7, GuacdRefuse = 8,
                               ConnectionLost = 9, ConnectionFailed = 10, TunnelClosed = 11,
                               AdminClosed = 12, ErrorRecording = 13, GuacdError = 14, AIClosed = 15,
                               AddressResolutionFailed = 16, DecryptionFailed = 17,
                               ConfigurationError = 18, ProtocolError = 19, UpstreamClosed = 20,
                               ProxyError = 21, HandlerError = 22, SecurityThreat = 23;
inline constexpr std::uint16_t None = 0xFFFF;
}  // namespace reason

inline std::string_view close_reason_name(std::uint16_t code) noexcept {
    return nqw::close_reason_name(nqw::close_reason_or_unknown(code));
}
inline bool close_reason_is_critical(std::uint16_t code) noexcept {
    return code != reason::None && nqw::is_critical(nqw::close_reason_or_unknown(code));
}

inline std::chrono::milliseconds disconnect_to_eof_delay() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(config::disconnect_to_eof_delay());
}
inline std::string short_duration(std::chrono::milliseconds d) { return config::format_duration(d); }

}  // namespace nqw::channel
