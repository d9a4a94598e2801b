#pragma once
// The error value of a tube's peer-connection operations. Every variant names
// its tube; it renders as a sentence (to_string) or as a one-line record
// (debug_string) with the variant and its fields.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nqw::webrtc {

class WebRTCError {
public:
    enum class Kind : std::uint8_t {
        IceConnectionFailed, PeerConnectionCreationFailed, ConnectionClosed, ConnectionTimeout,
        TurnServerFailure, StunServerFailure, TurnAuthenticationFailed, NoViableServers,
        SdpOfferCreationFailed, SdpAnswerCreationFailed, LocalDescriptionFailed, RemoteDescriptionFailed,
        InvalidSdpFormat, IceCandidateAdditionFailed, IceGatheringFailed, IceGatheringTimeout,
        IceRestartFailed, InvalidIceCandidate, InvalidStateTransition, InvalidOperationForState,
        ConnectionClosing, NetworkChangeDetected, NetworkInterfaceUnavailable, InsufficientBandwidth,
        QualityDegraded, DataChannelError, CircuitBreakerOpen, IsolationFailure, ResourceExhausted,
        TooManyConnections, Unknown,
    };
    // One field value: text, unsigned integer, float, or duration.
    using Value = std::variant<std::string, std::uint64_t, float, std::chrono::nanoseconds>;

    // The values follow the variant's field order after tube_id; a wrong
    // count or type throws std::invalid_argument.
    WebRTCError(Kind kind, std::string tube_id, std::vector<Value> fields = {});

    // A plain error text: Unknown with tube id "unknown".
    static WebRTCError from_text(std::string text);
    static WebRTCError connection_closing(std::string tube_id);
    static WebRTCError remote_description_failed(std::string tube_id, std::string reason);
    static WebRTCError unknown(std::string tube_id, std::string reason);
    static WebRTCError ice_restart_failed(std::string tube_id, std::string reason, std::uint32_t attempts);
    static WebRTCError circuit_breaker_open(std::string tube_id, std::string breaker_type, std::uint32_t failures);

    Kind kind() const noexcept { return kind_; }
    const std::string& tube_id() const noexcept { return tube_id_; }
    // The field of that name ("reason", "timeout", ...), or nullptr.
    const Value* field(std::string_view name) const noexcept;

    std::string to_string() const;      // "ICE connection failed: x (tube_id: t1)"
    std::string debug_string() const;   // "IceConnectionFailed { tube_id: \"t1\", reason: \"x\" }"

private:
    Kind kind_;
    std::string tube_id_;
    std::vector<Value> fields_;
};

// "30s", "1.5s", "250ms", "2µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);
// Record form of a float: "0.5", "1.0", "1e-5", "2.5e16".
std::string format_float_debug(float f);
// Sentence form of a float: shortest decimal, never an exponent ("1", "0.00001").
std::string format_float_display(float f);
// A quoted, escaped text as in a record: "a\"b\n".
std::string quote_debug(std::string_view s);

}  // namespace nqw::webrtc
