#include "webrtc/stack/ice_cadence.hpp"

#include <random>

namespace nqw::webrtc::stack {

IceCadence ice_cadence_for(std::uint32_t random) {
    constexpr std::uint32_t span = kConsentCheckMaxMs - kConsentCheckMinMs + 1;
    IceCadence c;
    c.stable_ping_ms = kConsentCheckMinMs + static_cast<int>(random % span);
    c.strong_check_ms = c.stable_ping_ms / 2;
    return c;
}

IceCadence draw_ice_cadence() {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return ice_cadence_for(static_cast<std::uint32_t>(gen()));
}

}  // namespace nqw::webrtc::stack
