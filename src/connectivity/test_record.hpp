#pragma once
// The result record of a connectivity test and what every check's record
// shares: its clock, its log target, its fixed ports.
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace nqw::connectivity {

inline constexpr const char* kTarget = "norvel_qel_webrtc::python::connectivity";

inline constexpr std::uint16_t kRelayPort = 3478;
inline constexpr std::uint16_t kRelayTlsPort = 5349;
inline constexpr std::uint16_t kCloudPort = 443;

// Top-level keys in no defined order; nested objects iterate sorted.
using ResultRecord = std::unordered_map<std::string, nlohmann::json>;
using SettingsMap = std::unordered_map<std::string, nlohmann::json>;

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, 0 when the clock reads earlier.
std::uint64_t elapsed_ms(Clock::time_point start);

// Now in UTC as RFC 3339: a fraction of 3, 6 or 9 digits (none for whole
// seconds) and the offset "+00:00".
std::string rfc3339_utc_now();
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// An operating-system error as the platform words it, with its code.
std::string error_text(const std::error_code& ec);

}  // namespace nqw::connectivity
