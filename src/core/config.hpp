#pragma once
// Settings from environment variables. Every getter reads the environment
// anew on each call (the host may change it at run time) and never fails: a
// variable that is absent, not valid UTF-8 or unparsable gives the default.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nqw::config {

using Duration = std::chrono::nanoseconds;

// Longest duration a getter returns. Values above it are clamped so that
// `steady_clock::now() + d` cannot overflow.
inline constexpr std::chrono::seconds kMaxDuration{100LL * 365 * 24 * 3600};

// The variable's text when present and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Unsigned 64-bit decimal, one optional leading '+', nothing else (no blanks).
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Exactly "1" or, ignoring letter case, "true".
bool parse_flag(std::string_view text);

Duration seconds_to_duration(std::uint64_t secs);
Duration millis_to_duration(std::uint64_t ms);

std::uint64_t env_u64(const char* name, std::uint64_t fallback);
Duration env_secs(const char* name, std::uint64_t default_secs);
Duration env_millis(const char* name, std::uint64_t default_ms);

// Compact display of a duration: "5s", "1.5s", "100ms", "0ns".
std::string format_duration(Duration d);

bool include_webrtc_logs();
Duration router_http_timeout();
Duration ice_disconnected_wait();
Duration tube_creation_timeout();
std::vector<std::string> connectivity_check_endpoints();
std::uint64_t max_concurrent_creates();
Duration disconnect_to_eof_delay();
Duration stale_tube_sweep_interval();
Duration data_channel_close_timeout();
Duration ice_restart_answer_timeout();
Duration channel_shutdown_grace();
Duration peer_connection_close_timeout();
Duration channel_task_completion_timeout();
Duration router_circuit_breaker_cooldown();
Duration spawned_task_completion_timeout();
std::uint64_t router_circuit_breaker_threshold();
// Bounds a peer cannot push past (0: no bound). Bytes one connection may hold
// on their way to its consumer; bytes all of them together may hold; open
// connections per channel; descriptors kept free for the rest of the process.
std::uint64_t connection_buffer_bytes();
std::uint64_t buffer_budget_bytes();
std::uint64_t max_connections_per_channel();
std::uint64_t descriptor_reserve();
inline constexpr const char* kConnectionBufferBytesEnv = "NORVEL_GATEWAY_CONNECTION_BUFFER_BYTES";
inline constexpr const char* kBufferBudgetBytesEnv = "NORVEL_GATEWAY_BUFFER_BUDGET_BYTES";
inline constexpr const char* kMaxConnectionsPerChannelEnv = "NORVEL_GATEWAY_MAX_CONNECTIONS_PER_CHANNEL";
inline constexpr const char* kDescriptorReserveEnv = "NORVEL_GATEWAY_DESCRIPTOR_RESERVE";

// Read only by the verbose configuration dump.
Duration backend_flush_timeout();
std::uint64_t max_flush_failures();
Duration ice_gather_timeout();
Duration activity_timeout();

inline constexpr const char* kDefaultConnectivityEndpoints[] = {"8.8.8.8:53", "1.1.1.1:53",
                                                                 "9.9.9.9:53"};

}  // namespace nqw::config
