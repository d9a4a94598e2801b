#pragma once
// Why a connection was closed: one byte in a CloseConnection message and a
// number at the Python boundary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nqw {

enum class CloseConnectionReason : std::uint16_t {
    Normal = 0,
    Error = 1,
    Timeout = 2,
    ServerRefuse = 4,
    Client = 5,
    Unknown = 6,
    InvalidInstruction = 7,
    GuacdRefuse = 8,
    ConnectionLost = 9,
    ConnectionFailed = 10,
    TunnelClosed = 11,
    AdminClosed = 12,
    ErrorRecording = 13,
    GuacdError = 14,
    AIClosed = 15,
    AddressResolutionFailed = 16,
    DecryptionFailed = 17,
    ConfigurationError = 18,
    ProtocolError = 19,
    UpstreamClosed = 20,
    ProxyError = 21,
    HandlerError = 22,
    SecurityThreat = 23,
};

inline constexpr std::uint16_t kMaxCloseReasonCode = 23;

// The reason for a known code (0..23 except 3), nullopt otherwise.
constexpr std::optional<CloseConnectionReason> close_reason_from_code(std::uint32_t code) {
    if (code > kMaxCloseReasonCode || code == 3) return std::nullopt;
    return static_cast<CloseConnectionReason>(code);
}

// Known codes map to themselves, everything else to Unknown.
constexpr CloseConnectionReason close_reason_or_unknown(std::uint32_t code) {
    return close_reason_from_code(code).value_or(CloseConnectionReason::Unknown);
}

constexpr std::uint16_t code_of(CloseConnectionReason r) { return static_cast<std::uint16_t>(r); }

constexpr bool is_critical(CloseConnectionReason r) {
    switch (r) {
        case CloseConnectionReason::Error:
        case CloseConnectionReason::ErrorRecording:
        case CloseConnectionReason::GuacdError:
        case CloseConnectionReason::DecryptionFailed:
        case CloseConnectionReason::ConfigurationError:
        case CloseConnectionReason::ProtocolError:
        case CloseConnectionReason::ProxyError:
            return true;
        default:
            return false;
    }
}

// Closes the far end may simply try again after: Timeout, ServerRefuse,
// ConnectionLost, ConnectionFailed, AddressResolutionFailed.
constexpr bool is_retryable(CloseConnectionReason r) {
    const auto shifted = static_cast<std::uint16_t>(code_of(r) - 2);
    return shifted <= 14 && ((0x4185u >> shifted) & 1u) != 0;
}

constexpr std::string_view close_reason_name(CloseConnectionReason r) {
    switch (r) {
        case CloseConnectionReason::Normal: return "Normal";
        case CloseConnectionReason::Error: return "Error";
        case CloseConnectionReason::Timeout: return "Timeout";
        case CloseConnectionReason::ServerRefuse: return "ServerRefuse";
        case CloseConnectionReason::Client: return "Client";
        case CloseConnectionReason::Unknown: return "Unknown";
        case CloseConnectionReason::InvalidInstruction: return "InvalidInstruction";
        case CloseConnectionReason::GuacdRefuse: return "GuacdRefuse";
        case CloseConnectionReason::ConnectionLost: return "ConnectionLost";
        case CloseConnectionReason::ConnectionFailed: return "ConnectionFailed";
        case CloseConnectionReason::TunnelClosed: return "TunnelClosed";
        case CloseConnectionReason::AdminClosed: return "AdminClosed";
        case CloseConnectionReason::ErrorRecording: return "ErrorRecording";
        case CloseConnectionReason::GuacdError: return "GuacdError";
        case CloseConnectionReason::AIClosed: return "AIClosed";
        case CloseConnectionReason::AddressResolutionFailed: return "AddressResolutionFailed";
        case CloseConnectionReason::DecryptionFailed: return "DecryptionFailed";
        case CloseConnectionReason::ConfigurationError: return "ConfigurationError";
        case CloseConnectionReason::ProtocolError: return "ProtocolError";
        case CloseConnectionReason::UpstreamClosed: return "UpstreamClosed";
        case CloseConnectionReason::ProxyError: return "ProxyError";
        case CloseConnectionReason::HandlerError: return "HandlerError";
        case CloseConnectionReason::SecurityThreat: return "SecurityThreat";
    }
    return "Unknown";
}

// The debugging form of a recorded reason: "None", or "Some(ConnectionLost)".
inline std::string close_reason_debug(std::optional<CloseConnectionReason> r) {
    if (!r) return "None";
    return fmt::format("Some({})", close_reason_name(*r));
}

}  // namespace nqw

template <>
struct fmt::formatter<nqw::CloseConnectionReason> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(nqw::CloseConnectionReason r, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(nqw::close_reason_name(r), ctx);
    }
};
