// How often a working pair is checked: the drawn cadence, and what a
// tube's peer connection is built with.
#include <gtest/gtest.h>

#include <set>

#include "test_support.hpp"
#include "webrtc/isolated_api.hpp"
#include "webrtc/stack/ice_cadence.hpp"

namespace nqw::webrtc {
namespace {

using stack::kConsentCheckMaxMs;
using stack::kConsentCheckMinMs;

TEST(IceCadence, EveryDrawChecksAStablePairWithinTheConsentWindowAndLooksTwicePerPeriod) {
    struct Case {
        std::uint32_t random;
        int stable_ms;
    };
    const Case cases[] = {{0, kConsentCheckMinMs},
                          {1, kConsentCheckMinMs + 1},
                          {2000, 6000},
                          {2001, kConsentCheckMinMs},  // folded back into range
                          {0xffffffffu, kConsentCheckMinMs + static_cast<int>(0xffffffffu % 2001)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        const auto cadence = stack::ice_cadence_for(c.random);
        EXPECT_EQ(cadence.stable_ping_ms, c.stable_ms);
        EXPECT_EQ(cadence.strong_check_ms, c.stable_ms / 2);
    }
}

TEST(IceCadence, DrawsSpreadOverTheWindow) {
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const auto c = stack::draw_ice_cadence();
        ASSERT_GE(c.stable_ping_ms, kConsentCheckMinMs);
        ASSERT_LE(c.stable_ping_ms, kConsentCheckMaxMs);
        seen.insert(c.stable_ping_ms);
    }
    // Tubes made together must not check in step.
    EXPECT_GT(seen.size(), 100u);
}

// A tube's peer connection as its API builds it: the stack's timeouts for a
// lost pair, and a working pair checked at the consent cadence, kept when
// the relay servers are replaced (what a restart with fresh credentials does).
TEST(IceCadence, ATubesPeerConnectionChecksItsWorkingPairAtTheConsentCadence) {
    test::IoThread io;
    auto api = IsolatedWebRTCApi::create("cadence", "conv-cadence");
    auto made = io.run(api->create_peer_connection({}));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    auto pc = made.value();
    const auto cfg = pc->get_configuration();
    EXPECT_EQ(cfg.ice_connection_receiving_timeout_ms, kIceDisconnectedTimeoutS * 1000);
    EXPECT_EQ(cfg.ice_inactive_timeout_ms, kIceFailedTimeoutS * 1000);
    ASSERT_TRUE(cfg.stable_writable_ping_interval_ms && cfg.ice_check_interval_strong_ms);
    EXPECT_GE(*cfg.stable_writable_ping_interval_ms, kConsentCheckMinMs);
    EXPECT_LE(*cfg.stable_writable_ping_interval_ms, kConsentCheckMaxMs);
    EXPECT_EQ(*cfg.ice_check_interval_strong_ms, *cfg.stable_writable_ping_interval_ms / 2);

    auto next = cfg;
    next.servers = {stack::IceServer{{"stun:127.0.0.1:3478"}, "", "", false}};
    ASSERT_TRUE(pc->set_configuration(next).ok());
    const auto after = pc->get_configuration();
    EXPECT_EQ(after.stable_writable_ping_interval_ms, cfg.stable_writable_ping_interval_ms);
    EXPECT_EQ(after.ice_check_interval_strong_ms, cfg.ice_check_interval_strong_ms);
    io.run(pc->close());
}

}  // namespace
}  // namespace nqw::webrtc
