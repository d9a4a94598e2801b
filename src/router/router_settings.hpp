#pragma once
// Fixed names of the router service and the test configuration.
#include <string_view>

namespace nqw::router {

inline constexpr std::string_view kDefaultRouterDomain = "norvel.io";
// The government-cloud name of the same service; it is reached under the default domain.
inline constexpr std::string_view kGovCloudRouterDomain = "govcloud.norvel.io";
// Host used by the test configuration; it never resolves to a real router.
inline constexpr std::string_view kTestRouterHost = "connect.router.test";

// The whole QZV configuration text that switches router-backed calls to test mode.
inline constexpr std::string_view kTestModeQzvConfig = "TEST_MODE_QZV_CONFIG";

// Canned relay credentials of the test configuration. They are not in the
// time-limited "expiry:user" form, so no TURN server with a shared secret
// accepts them.
inline constexpr std::string_view kTestRelayUsername = "test-mode-user-not-valid";
inline constexpr std::string_view kTestRelayPassword = "test-mode-password-not-valid";
inline constexpr unsigned kTestRelayTtl = 86400;

inline constexpr const char* kLogTarget = "norvel_qel_webrtc::router_helpers";
inline constexpr const char* kChallengeLogTarget = "norvel_qel_webrtc::router_helpers::challenge_response";

}  // namespace nqw::router
