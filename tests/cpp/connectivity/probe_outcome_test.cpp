/*
 * Checks the decisions made around an ICE probe, with plain values and no peer connection set up
 * in the tests. Raw settings become two flags, the flags and a host become a list of server URLs,
 * and the counts from gathering become a verdict with a message. A last test covers which settings
 * may be repeated back in a result. The tests share no state, and most walk a table of cases.
 */
#include <gtest/gtest.h>

#include "connectivity/connectivity_test.hpp"
#include "connectivity/ice_probe.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;

TEST(ProbeOutcome, TableOfGatheringEnds) {
    struct Case {
        bool completed, use_turn, creds;
        std::uint64_t total, relay;
        bool success;
        std::string message;
    };
    // Missing relay candidates matter only when TURN is on and credentials exist. After completed
    // gathering they turn 3 candidates into a failure; after a timeout, 2 candidates still succeed
    // and the message only gains a remark.
    const std::vector<Case> cases = {
        {true, true, true, 3, 1, true, "WebRTC peer connection successful with 1 TURN relay candidates gathered"},
        {true, true, true, 3, 0, false,
         "TURN server configured but no relay candidates were gathered - TURN server may not be working"},
        {true, false, false, 2, 0, true, "WebRTC peer connection successful with 2 ICE candidates gathered"},
        {true, true, false, 2, 0, true, "WebRTC peer connection successful with 2 ICE candidates gathered"},
        {true, false, false, 0, 0, false, "No ICE candidates were gathered - network connectivity issues"},
        {false, true, true, 2, 1, true, "ICE gathering timed out but 2 candidates were collected"},
        {false, false, false, 2, 0, true, "ICE gathering timed out but 2 candidates were collected"},
        {false, true, true, 2, 0, true,
         "ICE gathering timed out but 2 candidates were collected (no relay candidates were gathered - TURN server "
         "may not be working)"},
        {false, true, true, 0, 0, false, "ICE gathering timed out with no candidates collected"},
    };
    for (const auto& c : cases) {
        auto o = gathering_outcome(c.completed, c.use_turn, c.creds, c.total, c.relay);
        EXPECT_EQ(o.success, c.success) << c.message;
        EXPECT_EQ(o.message, c.message);
    }
}

TEST(TurnSettings, OnlyBooleansSwitch) {
    struct Case {
        SettingsMap settings;
        bool use_turn, turn_only;
    };
    // A value of another type counts as absent, so the string "false" and the number 0 both leave
    // use_turn at its default of true. The last row shows that turn_only does not switch use_turn
    // back on.
    const std::vector<Case> cases = {
        {{}, true, false},
        {{{"use_turn", false}}, false, false},
        {{{"use_turn", "false"}}, true, false},
        {{{"use_turn", 0}}, true, false},
        {{{"turn_only", true}}, true, true},
        {{{"turn_only", 1}}, true, false},
        {{{"use_turn", false}, {"turn_only", true}}, false, true},
    };
    for (const auto& c : cases) {
        auto f = turn_flags(c.settings);
        EXPECT_EQ(f.use_turn, c.use_turn);
        EXPECT_EQ(f.turn_only, c.turn_only);
    }
}

TEST(IceConfiguration, ListsTheUrlsTheSettingsAskFor) {
    struct Case {
        TurnFlags flags;
        json urls;
    };
    // turn_only drops the stun URL and use_turn=false drops the two turn ones, so both together
    // leave nothing. That row needs json::array(), since empty braces would make a null, which is
    // not equal to an empty list.
    const std::vector<Case> cases = {
        {{true, false}, {"stun:relay.test:3478", "turn:relay.test:3478", "turns:relay.test:5349"}},
        {{true, true}, {"turn:relay.test:3478", "turns:relay.test:5349"}},
        {{false, false}, {"stun:relay.test:3478"}},
        {{false, true}, json::array()},
    };
    for (const auto& c : cases) {
        json r = ice_configuration_check("relay.test", c.flags);
        EXPECT_EQ(r["ice_servers"], c.urls);
        EXPECT_EQ(r["server_count"], c.urls.size());
        EXPECT_EQ(r["message"], "Generated ICE configuration with " + std::to_string(c.urls.size()) + " servers");
        // Success holds for the empty list too, where the message reads "with 0 servers".
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["use_turn"], c.flags.use_turn);
        EXPECT_EQ(r["turn_only"], c.flags.turn_only);
    }
    // Without brackets the colons of the address would run into the one before the port.
    EXPECT_EQ(ice_configuration_check("::1", {true, false})["ice_servers"][0], "stun:[::1]:3478");
}

TEST(EchoedSettings, OnlyTheTwoSwitchesAreShown) {
    SettingsMap s{{"use_turn", true}, {"turn_only", false}, {"turn_password", "s3cret"}, {"api_key", "k"}};
    EXPECT_EQ(echoed_settings(s), json({{"use_turn", true}, {"turn_only", false}}));
    EXPECT_EQ(echoed_settings({{"use_turn", false}}), json({{"use_turn", false}}));
    // No settings must still give an object, not null.
    EXPECT_EQ(echoed_settings({}), json::object());
}

}  // namespace
}  // namespace nqw::connectivity
