#pragma once
// The records the collector reports: per-conversation metrics with their
// WebRTC part, the system-wide aggregate and the export snapshot. Readers
// always get copies.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/alerts.hpp"

namespace nqw::metrics {

// Durations of the reports; written as whole seconds plus nanoseconds.
using Duration = std::chrono::nanoseconds;

// A wall-clock instant in milliseconds since the Unix epoch (what the host
// reads back). Every ICE gathering recorder takes this one clock, so what
// they store subtracts into a duration.
struct UnixMs {
    double ms = 0.0;
    static UnixMs now();
};

enum class ConnectionQuality : std::uint8_t { Excellent = 0, Good = 1, Fair = 2, Poor = 3 };
std::string_view quality_name(ConnectionQuality q) noexcept;

struct CandidatePairStats {
    std::string local_candidate_type;
    std::string remote_candidate_type;
    double current_rtt_ms = 0.0;
    std::uint64_t total_rtt_measurements = 0;
    std::optional<double> connection_time_ms;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::string transport_protocol;
};

struct IceStats {
    std::uint32_t total_candidates = 0;
    std::uint32_t host_candidates = 0;
    std::uint32_t srflx_candidates = 0;
    std::uint32_t relay_candidates = 0;
    std::optional<double> first_candidate_time_ms;     // ms since the Unix epoch
    std::optional<double> gathering_complete_time_ms;  // ms since the Unix epoch
    std::vector<double> stun_response_times;
    double turn_allocation_success_rate = 0.0;
    std::optional<double> turn_allocation_time_ms;
    std::optional<CandidatePairStats> selected_candidate_pair;
};

struct RtcStats {
    std::optional<double> rtt_ms;
    double jitter_ms = 0.0;
    double packet_loss_rate = 0.0;  // fraction 0..1
    double current_bitrate = 0.0;   // bit/s
    std::optional<double> available_bandwidth;
    std::optional<double> target_bitrate;
    std::string ice_connection_state = "new";
    bool dtls_ready = false;
    std::uint32_t active_data_channels = 0;
    IceStats ice_stats;
};

struct SctpStats {
    std::uint32_t cwnd = 0;
    std::uint32_t rwnd = 0;
    std::uint64_t fast_retransmits = 0;
    std::uint64_t timeout_retransmits = 0;
    std::uint32_t message_queue_depth = 0;
    double buffer_utilization = 0.0;
};

// Milliseconds, each absent until something measures it.
struct ConnectionLegs {
    std::optional<double> client_to_vrelay_latency_ms;
    std::optional<double> vrelay_to_gateway_latency_ms;
    std::optional<double> end_to_end_latency_ms;
    std::optional<double> stun_response_time_ms;
    std::optional<double> turn_allocation_latency_ms;
    std::optional<double> data_channel_establishment_ms;
    std::optional<double> ice_connection_establishment_ms;
};

struct WebRtcMetrics {
    RtcStats rtc_stats;
    SctpStats sctp_stats;
    ConnectionLegs connection_legs;
    UtcTime collected_at;
};

struct ConnectionMetrics {
    std::string conversation_id;
    std::string tube_id;
    UtcTime established_at;
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t total_bytes_sent = 0;
    std::uint64_t total_bytes_received = 0;
    Duration avg_rtt{0};
    Duration p95_latency{0};
    Duration p99_latency{0};
    std::optional<Duration> current_message_latency;
    double avg_throughput = 0.0;
    double peak_throughput = 0.0;
    WebRtcMetrics webrtc_metrics;
    ConnectionQuality connection_quality = ConnectionQuality::Poor;
    std::uint32_t active_alert_count = 0;
    double error_rate = 0.0;  // errors per second
    std::uint64_t total_errors = 0;
    std::uint64_t retry_count = 0;

    // The record of a conversation registered at `now`.
    static ConnectionMetrics initial(std::string conversation_id, std::string tube_id, UtcTime now);
};

struct AggregatedMetrics {
    UtcTime timestamp;
    std::uint32_t active_connections = 0;
    std::uint32_t active_tubes = 0;
    Duration avg_system_rtt{0};
    double avg_packet_loss = 0.0;
    Duration avg_p95_latency{0};
    Duration avg_p99_latency{0};
    double total_message_throughput = 0.0;
    double total_bandwidth = 0.0;
    std::uint32_t excellent_connections = 0;
    std::uint32_t good_connections = 0;
    std::uint32_t fair_connections = 0;
    std::uint32_t poor_connections = 0;
    std::uint32_t total_alerts = 0;
    std::uint32_t critical_alerts = 0;
    std::uint32_t warning_alerts = 0;
    std::uint64_t memory_usage_bytes = 0;
    double cpu_utilization = 0.0;
    double network_utilization = 0.0;

    // All zero, stamped `now`.
    static AggregatedMetrics fresh(UtcTime now);
};

// One snapshot; the three parts are read one after another, not as one cut.
struct MetricsExport {
    UtcTime timestamp;
    std::map<std::string, ConnectionMetrics> connections;
    AggregatedMetrics aggregated;
    std::vector<Alert> alerts;
};

}  // namespace nqw::metrics
