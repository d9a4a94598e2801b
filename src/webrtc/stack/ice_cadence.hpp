#pragma once
// How often a peer connection's ICE agent checks its candidate pairs once one
// of them works. No libwebrtc here: the stack layer applies it.
#include <cstdint>

namespace nqw::webrtc::stack {

// A working pair's checks are its consent-freshness checks: one every 4 to 6
// s keeps consent (and the NAT binding) alive, where the stack would check
// every 2.5 s and once every 0.2 s cost each idle tube ten packets a second
// both ways and as many wake-ups. The period is drawn once per peer
// connection, so tubes made together do not check in step.
inline constexpr int kConsentCheckMinMs = 4000;
inline constexpr int kConsentCheckMaxMs = 6000;

struct IceCadence {
    // A pair that has answered steadily is checked this often.
    int stable_ping_ms = 0;
    // How often the agent looks at its pairs while the selected one is
    // strong: half the period, so a check falls due on a look and goes out
    // on time. Looks at a weak pair keep the stack's own, faster pace.
    int strong_check_ms = 0;
};

// The cadence for a draw of `random` (any value: it is folded into range).
IceCadence ice_cadence_for(std::uint32_t random);

// A fresh draw.
IceCadence draw_ice_cadence();

}  // namespace nqw::webrtc::stack
