#pragma once
// The status of a tube: one byte, its variant name in logs, the lower-case
// text for the host. 5 and above are terminal. Below the tube so that the
// peer connection's state policy reads and writes the same type.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace nqw {

enum class TubeStatus : std::uint8_t {
    New = 0,
    Initializing = 1,
    Connecting = 2,
    Active = 3,
    Ready = 4,
    Failed = 5,
    Closing = 6,
    Closed = 7,
    Disconnected = 8,
};

constexpr bool is_terminal(TubeStatus s) noexcept { return static_cast<std::uint8_t>(s) >= 5; }

// "Ready", as logs print it.
constexpr std::string_view tube_status_name(TubeStatus s) noexcept {
    switch (s) {
        case TubeStatus::New: return "New";
        case TubeStatus::Initializing: return "Initializing";
        case TubeStatus::Connecting: return "Connecting";
        case TubeStatus::Active: return "Active";
        case TubeStatus::Ready: return "Ready";
        case TubeStatus::Failed: return "Failed";
        case TubeStatus::Closing: return "Closing";
        case TubeStatus::Closed: return "Closed";
        case TubeStatus::Disconnected: return "Disconnected";
    }
    return "New";
}

// "ready", as the host reads it.
constexpr std::string_view tube_status_text(TubeStatus s) noexcept {
    switch (s) {
        case TubeStatus::New: return "new";
        case TubeStatus::Initializing: return "initializing";
        case TubeStatus::Connecting: return "connecting";
        case TubeStatus::Active: return "active";
        case TubeStatus::Ready: return "ready";
        case TubeStatus::Failed: return "failed";
        case TubeStatus::Closing: return "closing";
        case TubeStatus::Closed: return "closed";
        case TubeStatus::Disconnected: return "disconnected";
    }
    return "new";
}

}  // namespace nqw

template <>
struct fmt::formatter<nqw::TubeStatus> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(nqw::TubeStatus s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(nqw::tube_status_name(s), ctx);
    }
};
