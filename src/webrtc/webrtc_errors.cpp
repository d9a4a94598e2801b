#include "webrtc/webrtc_errors.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace nqw::webrtc {
namespace {

enum class T { Text, Uint, Float, Duration };

struct FieldDef {
    const char* name;
    T type;
};

struct VariantDef {
    const char* name;
    std::vector<FieldDef> fields;  // after tube_id
    const char* text;              // placeholders {field}
};

const std::vector<VariantDef>& defs() {
    static const std::vector<VariantDef> d = {
        {"IceConnectionFailed", {{"reason", T::Text}}, "ICE connection failed: {reason} (tube_id: {tube_id})"},
        {"PeerConnectionCreationFailed", {{"reason", T::Text}}, "Peer connection creation failed: {reason} (tube_id: {tube_id})"},
        {"ConnectionClosed", {{"reason", T::Text}}, "Connection closed unexpectedly: {reason} (tube_id: {tube_id})"},
        {"ConnectionTimeout", {{"timeout", T::Duration}}, "Connection timeout after {timeout} (tube_id: {tube_id})"},
        {"TurnServerFailure", {{"server", T::Text}, {"reason", T::Text}}, "TURN server failure: {server} - {reason} (tube_id: {tube_id})"},
        {"StunServerFailure", {{"server", T::Text}, {"reason", T::Text}}, "STUN server failure: {server} - {reason} (tube_id: {tube_id})"},
        {"TurnAuthenticationFailed", {{"server", T::Text}}, "TURN authentication failed: {server} (tube_id: {tube_id})"},
        {"NoViableServers", {}, "No viable TURN/STUN servers available (tube_id: {tube_id})"},
        {"SdpOfferCreationFailed", {{"reason", T::Text}}, "SDP offer creation failed: {reason} (tube_id: {tube_id})"},
        {"SdpAnswerCreationFailed", {{"reason", T::Text}}, "SDP answer creation failed: {reason} (tube_id: {tube_id})"},
        {"LocalDescriptionFailed", {{"reason", T::Text}}, "Local description setting failed: {reason} (tube_id: {tube_id})"},
        {"RemoteDescriptionFailed", {{"reason", T::Text}}, "Remote description setting failed: {reason} (tube_id: {tube_id})"},
        {"InvalidSdpFormat", {{"reason", T::Text}}, "Invalid SDP format: {reason} (tube_id: {tube_id})"},
        {"IceCandidateAdditionFailed", {{"reason", T::Text}}, "ICE candidate addition failed: {reason} (tube_id: {tube_id})"},
        {"IceGatheringFailed", {{"reason", T::Text}}, "ICE gathering failed: {reason} (tube_id: {tube_id})"},
        {"IceGatheringTimeout", {{"timeout", T::Duration}}, "ICE gathering timeout after {timeout} (tube_id: {tube_id})"},
        {"IceRestartFailed", {{"reason", T::Text}, {"attempts", T::Uint}}, "ICE restart failed: {reason} (tube_id: {tube_id}, attempts: {attempts})"},
        {"InvalidIceCandidate", {{"candidate", T::Text}}, "ICE candidate invalid: {candidate} (tube_id: {tube_id})"},
        {"InvalidStateTransition", {{"from", T::Text}, {"to", T::Text}}, "Invalid signaling state transition from {from} to {to} (tube_id: {tube_id})"},
        {"InvalidOperationForState", {{"current_state", T::Text}}, "Operation not allowed in current state {current_state} (tube_id: {tube_id})"},
        {"ConnectionClosing", {}, "Connection is closing or closed (tube_id: {tube_id})"},
        {"NetworkChangeDetected", {{"change_type", T::Text}}, "Network change detected, connection unstable (tube_id: {tube_id}, change_type: {change_type})"},
        {"NetworkInterfaceUnavailable", {{"interface", T::Text}}, "Network interface unavailable: {interface} (tube_id: {tube_id})"},
        {"InsufficientBandwidth", {{"required_bps", T::Uint}, {"available_bps", T::Uint}}, "Bandwidth insufficient: required {required_bps}bps, available {available_bps}bps (tube_id: {tube_id})"},
        {"QualityDegraded", {{"rtt_ms", T::Uint}, {"packet_loss", T::Float}}, "Connection quality degraded: RTT {rtt_ms}ms, packet_loss {packet_loss}% (tube_id: {tube_id})"},
        {"DataChannelError", {{"reason", T::Text}}, "Data channel error: {reason} (tube_id: {tube_id})"},
        {"CircuitBreakerOpen", {{"breaker_type", T::Text}, {"failure_count", T::Uint}}, "Circuit breaker open: {breaker_type} (tube_id: {tube_id}, failure_count: {failure_count})"},
        {"IsolationFailure", {{"reason", T::Text}}, "Operation failed due to isolation: {reason} (tube_id: {tube_id})"},
        {"ResourceExhausted", {{"resource", T::Text}}, "WebRTC resource exhausted: {resource} (tube_id: {tube_id})"},
        {"TooManyConnections", {{"current", T::Uint}, {"max", T::Uint}}, "Too many concurrent connections: {current}/{max} (tube_id: {tube_id})"},
        {"Unknown", {{"reason", T::Text}}, "Unknown WebRTC error: {reason} (tube_id: {tube_id})"},
    };
    return d;
}

const VariantDef& def(WebRTCError::Kind k) { return defs().at(static_cast<std::size_t>(k)); }

bool type_matches(const WebRTCError::Value& v, T t) {
    switch (t) {
        case T::Text: return std::holds_alternative<std::string>(v);
        case T::Uint: return std::holds_alternative<std::uint64_t>(v);
        case T::Float: return std::holds_alternative<float>(v);
        case T::Duration: return std::holds_alternative<std::chrono::nanoseconds>(v);
    }
    return false;
}

// Shortest round-trip digits and decimal exponent of |f| (f != 0).
void shortest_digits(float f, std::string& digits, int& exp10) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    exp10 = std::stoi(s.substr(e + 1));
    digits.clear();
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string fixed_from_digits(const std::string& digits, int exp10) {
    // value = 0.d1d2... * 10^(exp10+1)
    int point = exp10 + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(point - digits.size(), '0');
    } else {
        out = digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

std::string render(const WebRTCError::Value& v, bool debug) {
    if (auto* s = std::get_if<std::string>(&v)) return debug ? quote_debug(*s) : *s;
    if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    if (auto* f = std::get_if<float>(&v)) return debug ? format_float_debug(*f) : format_float_display(*f);
    return format_duration(std::get<std::chrono::nanoseconds>(v));
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns < 0) ns = 0;
    struct Unit {
        long long scale;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    for (const auto& u : units) {
        if (ns >= u.scale || u.scale == 1) {
            long long whole = ns / u.scale, frac = ns % u.scale;
            std::string out = std::to_string(whole);
            if (frac) {
                std::string f = std::to_string(frac);
                int width = u.scale == 1'000'000'000 ? 9 : u.scale == 1'000'000 ? 6 : 3;
                f = std::string(width - f.size(), '0') + f;
                while (!f.empty() && f.back() == '0') f.pop_back();
                out += "." + f;
            }
            return out + u.name;
        }
    }
    return "0ns";
}

std::string format_float_display(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    if (f == 0) return std::signbit(f) ? "-0" : "0";
    std::string digits;
    int e = 0;
    shortest_digits(f, digits, e);
    return (f < 0 ? "-" : "") + fixed_from_digits(digits, e);
}

std::string format_float_debug(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
    std::string digits;
    int e = 0;
    shortest_digits(f, digits, e);
    std::string sign = f < 0 ? "-" : "";
    float a = std::fabs(f);
    if (a >= 1e16f || a < 1e-4f) {
        std::string m = digits.substr(0, 1);
        if (digits.size() > 1) m += "." + digits.substr(1);
        return sign + m + "e" + std::to_string(e);
    }
    std::string out = fixed_from_digits(digits, e);
    if (out.find('.') == std::string::npos) out += ".0";
    return sign + out;
}

std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);  // UTF-8 passes through
        }
    }
    return out + "\"";
}

WebRTCError::WebRTCError(Kind kind, std::string tube_id, std::vector<Value> fields)
    : kind_(kind), tube_id_(std::move(tube_id)), fields_(std::move(fields)) {
    const auto& d = def(kind);
    if (fields_.size() != d.fields.size()) throw std::invalid_argument("WebRTCError: wrong number of fields");
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (!type_matches(fields_[i], d.fields[i].type)) throw std::invalid_argument("WebRTCError: wrong field type");
}

WebRTCError WebRTCError::from_text(std::string text) { return unknown("unknown", std::move(text)); }
WebRTCError WebRTCError::connection_closing(std::string tube_id) { return {Kind::ConnectionClosing, std::move(tube_id)}; }
WebRTCError WebRTCError::remote_description_failed(std::string tube_id, std::string reason) {
    return {Kind::RemoteDescriptionFailed, std::move(tube_id), {std::move(reason)}};
}
WebRTCError WebRTCError::unknown(std::string tube_id, std::string reason) {
    return {Kind::Unknown, std::move(tube_id), {std::move(reason)}};
}
WebRTCError WebRTCError::ice_restart_failed(std::string tube_id, std::string reason, std::uint32_t attempts) {
    return {Kind::IceRestartFailed, std::move(tube_id), {std::move(reason), std::uint64_t{attempts}}};
}
WebRTCError WebRTCError::circuit_breaker_open(std::string tube_id, std::string breaker_type, std::uint32_t failures) {
    return {Kind::CircuitBreakerOpen, std::move(tube_id), {std::move(breaker_type), std::uint64_t{failures}}};
}

const WebRTCError::Value* WebRTCError::field(std::string_view name) const noexcept {
    const auto& d = def(kind_);
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (name == d.fields[i].name) return &fields_[i];
    return nullptr;
}

std::string WebRTCError::to_string() const {
    const auto& d = def(kind_);
    std::string out;
    std::string_view t = d.text;
    while (!t.empty()) {
        auto open = t.find('{');
        if (open == std::string_view::npos) {
            out += t;
            break;
        }
        out += t.substr(0, open);
        auto close = t.find('}', open);
        std::string_view name = t.substr(open + 1, close - open - 1);
        if (name == "tube_id")
            out += tube_id_;
        else if (const Value* v = field(name))
            out += render(*v, false);
        t.remove_prefix(close + 1);
    }
    return out;
}

std::string WebRTCError::debug_string() const {
    const auto& d = def(kind_);
    std::string out = std::string(d.name) + " { tube_id: " + quote_debug(tube_id_);
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        out += std::string(", ") + d.fields[i].name + ": " + render(fields_[i], true);
    return out + " }";
}

}  // namespace nqw::webrtc
