#include <gtest/gtest.h>

#include "webrtc/webrtc_errors.hpp"

namespace nqw::webrtc {
namespace {
using K = WebRTCError::Kind;
using namespace std::chrono_literals;

struct Case {
    WebRTCError error;
    const char* text;
    const char* debug;
};

TEST(WebRTCError, RendersTextAndRecordForms) {
    const Case cases[] = {
        {WebRTCError(K::NoViableServers, "t1"), "No viable TURN/STUN servers available (tube_id: t1)",
         "NoViableServers { tube_id: \"t1\" }"},
        {WebRTCError::connection_closing("t1"), "Connection is closing or closed (tube_id: t1)",
         "ConnectionClosing { tube_id: \"t1\" }"},
        {WebRTCError(K::ConnectionTimeout, "t1", {std::chrono::nanoseconds(30s)}),
         "Connection timeout after 30s (tube_id: t1)", "ConnectionTimeout { tube_id: \"t1\", timeout: 30s }"},
        {WebRTCError(K::IceGatheringTimeout, "t1", {std::chrono::nanoseconds(250ms)}),
         "ICE gathering timeout after 250ms (tube_id: t1)", "IceGatheringTimeout { tube_id: \"t1\", timeout: 250ms }"},
        {WebRTCError(K::TooManyConnections, "t1", {std::uint64_t{5}, std::uint64_t{4}}),
         "Too many concurrent connections: 5/4 (tube_id: t1)",
         "TooManyConnections { tube_id: \"t1\", current: 5, max: 4 }"},
        {WebRTCError::ice_restart_failed("t1", "ICE restart timed out (circuit breaker timeout)", 1),
         "ICE restart failed: ICE restart timed out (circuit breaker timeout) (tube_id: t1, attempts: 1)",
         "IceRestartFailed { tube_id: \"t1\", reason: \"ICE restart timed out (circuit breaker timeout)\", attempts: 1 }"},
        {WebRTCError(K::TurnServerFailure, "t1", {std::string("turn:a"), std::string("x")}),
         "TURN server failure: turn:a - x (tube_id: t1)",
         "TurnServerFailure { tube_id: \"t1\", server: \"turn:a\", reason: \"x\" }"},
        {WebRTCError(K::QualityDegraded, "t1", {std::uint64_t{120}, 0.5f}),
         "Connection quality degraded: RTT 120ms, packet_loss 0.5% (tube_id: t1)",
         "QualityDegraded { tube_id: \"t1\", rtt_ms: 120, packet_loss: 0.5 }"},
        {WebRTCError(K::QualityDegraded, "t1", {std::uint64_t{1}, 1.0f}),
         "Connection quality degraded: RTT 1ms, packet_loss 1% (tube_id: t1)",
         "QualityDegraded { tube_id: \"t1\", rtt_ms: 1, packet_loss: 1.0 }"},
        {WebRTCError(K::QualityDegraded, "t1", {std::uint64_t{1}, 0.00001f}),
         "Connection quality degraded: RTT 1ms, packet_loss 0.00001% (tube_id: t1)",
         "QualityDegraded { tube_id: \"t1\", rtt_ms: 1, packet_loss: 1e-5 }"},
        {WebRTCError::circuit_breaker_open("t1", "ice_restart", 5),
         "Circuit breaker open: ice_restart (tube_id: t1, failure_count: 5)",
         "CircuitBreakerOpen { tube_id: \"t1\", breaker_type: \"ice_restart\", failure_count: 5 }"},
        {WebRTCError::from_text("bad \"x\"\nline"), "Unknown WebRTC error: bad \"x\"\nline (tube_id: unknown)",
         "Unknown { tube_id: \"unknown\", reason: \"bad \\\"x\\\"\\nline\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

TEST(WebRTCError, RefusesFieldsOfTheWrongShape) {
    EXPECT_THROW(WebRTCError(K::IceConnectionFailed, "t1"), std::invalid_argument);
    EXPECT_THROW(WebRTCError(K::ConnectionTimeout, "t1", {std::string("30s")}), std::invalid_argument);
}

TEST(WebRTCError, DurationsUseTheLargestWholeUnit) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {2us, "2µs"}, {7ns, "7ns"}, {0ns, "0ns"}, {1001ms, "1.001s"},
    };
    for (auto [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(WebRTCError, FloatsInRecordForm) {
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0.5"}, {1.0f, "1.0"}, {0.00001f, "1e-5"}, {2.5e16f, "2.5e16"}, {-3.0f, "-3.0"}, {0.0f, "0.0"}, {123.25f, "123.25"},
    };
    for (auto [f, text] : cases) EXPECT_EQ(format_float_debug(f), text) << f;
}

TEST(WebRTCError, ControlCharactersAreEscaped) {
    EXPECT_EQ(quote_debug(std::string("a\tb\rc\0d\x01", 8)), "\"a\\tb\\rc\\0d\\u{1}\"");
    EXPECT_EQ(quote_debug("back\\slash"), "\"back\\\\slash\"");
}

}  // namespace
}  // namespace nqw::webrtc
