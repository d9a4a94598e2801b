#include "python/py_metrics_dicts.hpp"

#include <chrono>

#include "metrics/json_writer.hpp"
#include "python/py_dict_items.hpp"

namespace nqw::python {
namespace {

using metrics::ConnectionMetrics;

std::string_view quality_text(metrics::ConnectionQuality q) {
    switch (q) {
        case metrics::ConnectionQuality::Excellent: return "excellent";
        case metrics::ConnectionQuality::Good: return "good";
        case metrics::ConnectionQuality::Fair: return "fair";
        case metrics::ConnectionQuality::Poor: break;
    }
    return "poor";
}

void put_optional_float(py::dict& d, std::string_view key, const std::optional<double>& v) {
    if (v) set_py_dict_float_item(d, key, *v);
}

// Messages or bytes per whole second since establishment; 0.0 in the first second.
double per_second(std::uint64_t total, metrics::UtcTime since, metrics::UtcTime now) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    return secs == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(secs);
}

py::dict ice_stats_dict(const metrics::IceStats& s) {
    py::dict d;
    set_py_dict_u32_item(d, "total_candidates", s.total_candidates);
    set_py_dict_u32_item(d, "host_candidates", s.host_candidates);
    set_py_dict_u32_item(d, "srflx_candidates", s.srflx_candidates);
    set_py_dict_u32_item(d, "relay_candidates", s.relay_candidates);
    put_optional_float(d, "first_candidate_time_ms", s.first_candidate_time_ms);
    put_optional_float(d, "gathering_complete_time_ms", s.gathering_complete_time_ms);
    set_py_dict_float_item(d, "turn_allocation_success_rate", s.turn_allocation_success_rate);
    put_optional_float(d, "turn_allocation_time_ms", s.turn_allocation_time_ms);
    if (!s.stun_response_times.empty()) set_py_dict_float_list_item(d, "stun_response_times", s.stun_response_times);
    return d;
}

py::dict legs_dict(const metrics::ConnectionLegs& l) {
    py::dict d;
    put_optional_float(d, "client_to_vrelay_latency_ms", l.client_to_vrelay_latency_ms);
    put_optional_float(d, "vrelay_to_gateway_latency_ms", l.vrelay_to_gateway_latency_ms);
    put_optional_float(d, "end_to_end_latency_ms", l.end_to_end_latency_ms);
    put_optional_float(d, "stun_response_time_ms", l.stun_response_time_ms);
    put_optional_float(d, "turn_allocation_latency_ms", l.turn_allocation_latency_ms);
    put_optional_float(d, "ice_connection_establishment_ms", l.ice_connection_establishment_ms);
    return d;
}

py::dict webrtc_stats_dict(const metrics::WebRtcMetrics& w) {
    const auto& r = w.rtc_stats;
    py::dict d;
    put_optional_float(d, "rtt_ms", r.rtt_ms);
    set_py_dict_float_item(d, "jitter_ms", r.jitter_ms);
    set_py_dict_float_item(d, "packet_loss_rate", r.packet_loss_rate);
    set_py_dict_float_item(d, "current_bitrate", r.current_bitrate);
    set_py_dict_str_item(d, "ice_connection_state", r.ice_connection_state);
    set_py_dict_bool_item(d, "dtls_ready", r.dtls_ready);
    set_py_dict_u32_item(d, "active_data_channels", r.active_data_channels);
    set_py_dict_object_item(d, "ice_stats", ice_stats_dict(r.ice_stats));
    set_py_dict_object_item(d, "connection_legs", legs_dict(w.connection_legs));
    return d;
}

}  // namespace

double whole_millis(metrics::Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0.0 : static_cast<double>(ms);
}

double exact_millis(metrics::Duration d) {
    return d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
}

py::dict live_stats_dict(const ConnectionMetrics& m, metrics::UtcTime now) {
    py::dict d;
    set_py_dict_str_item(d, "conversation_id", m.conversation_id);
    set_py_dict_str_item(d, "tube_id", m.tube_id);
    set_py_dict_str_item(d, "established_at", metrics::rfc3339_utc_offset(m.established_at));
    set_py_dict_u64_item(d, "messages_sent", m.messages_sent);
    set_py_dict_u64_item(d, "messages_received", m.messages_received);
    set_py_dict_u64_item(d, "total_bytes_sent", m.total_bytes_sent);
    set_py_dict_u64_item(d, "total_bytes_received", m.total_bytes_received);
    set_py_dict_float_item(d, "avg_rtt_ms", whole_millis(m.avg_rtt));
    set_py_dict_float_item(d, "p95_latency_ms", exact_millis(m.p95_latency));
    set_py_dict_float_item(d, "p99_latency_ms", exact_millis(m.p99_latency));
    if (m.current_message_latency)
        set_py_dict_float_item(d, "current_message_latency_ms", whole_millis(*m.current_message_latency));
    set_py_dict_object_item(d, "webrtc_stats", webrtc_stats_dict(m.webrtc_metrics));
    set_py_dict_str_item(d, "connection_quality", quality_text(m.connection_quality));
    set_py_dict_u32_item(d, "active_alert_count", m.active_alert_count);
    set_py_dict_float_item(d, "error_rate", m.error_rate);
    set_py_dict_u64_item(d, "total_errors", m.total_errors);
    set_py_dict_u64_item(d, "retry_count", m.retry_count);
    set_py_dict_float_item(d, "message_throughput",
                           per_second(m.messages_sent + m.messages_received, m.established_at, now));
    set_py_dict_float_item(d, "bandwidth_utilization",
                           per_second(m.total_bytes_sent + m.total_bytes_received, m.established_at, now));
    return d;
}

py::dict connection_health_dict(const ConnectionMetrics& m) {
    const auto& r = m.webrtc_metrics.rtc_stats;
    py::dict d;
    set_py_dict_str_item(d, "tube_id", m.tube_id);
    set_py_dict_str_item(d, "conversation_id", m.conversation_id);
    set_py_dict_str_item(d, "quality", quality_text(m.connection_quality));
    put_optional_float(d, "rtt_ms", r.rtt_ms);
    set_py_dict_float_item(d, "packet_loss_rate", r.packet_loss_rate);
    set_py_dict_u32_item(d, "active_alerts", m.active_alert_count);
    set_py_dict_float_item(d, "error_rate", m.error_rate);
    set_py_dict_str_item(d, "ice_connection_state", r.ice_connection_state);
    return d;
}

py::dict aggregated_metrics_dict(const metrics::AggregatedMetrics& a) {
    py::dict d;
    set_py_dict_str_item(d, "timestamp", metrics::rfc3339_utc_offset(a.timestamp));
    set_py_dict_u32_item(d, "active_connections", a.active_connections);
    set_py_dict_u32_item(d, "active_tubes", a.active_tubes);
    set_py_dict_float_item(d, "avg_system_rtt_ms", whole_millis(a.avg_system_rtt));
    set_py_dict_float_item(d, "avg_packet_loss", a.avg_packet_loss);
    set_py_dict_float_item(d, "total_message_throughput", a.total_message_throughput);
    set_py_dict_float_item(d, "total_bandwidth", a.total_bandwidth);
    set_py_dict_u32_item(d, "excellent_connections", a.excellent_connections);
    set_py_dict_u32_item(d, "good_connections", a.good_connections);
    set_py_dict_u32_item(d, "fair_connections", a.fair_connections);
    set_py_dict_u32_item(d, "poor_connections", a.poor_connections);
    set_py_dict_u32_item(d, "total_alerts", a.total_alerts);
    set_py_dict_u32_item(d, "critical_alerts", a.critical_alerts);
    set_py_dict_u32_item(d, "warning_alerts", a.warning_alerts);
    set_py_dict_u64_item(d, "memory_usage_bytes", a.memory_usage_bytes);
    set_py_dict_float_item(d, "cpu_utilization", a.cpu_utilization);
    set_py_dict_float_item(d, "network_utilization", a.network_utilization);
    return d;
}

py::dict alert_dict(const metrics::Alert& a) {
    py::dict d;
    set_py_dict_str_item(d, "id", a.id);
    set_py_dict_str_item(d, "alert_type", metrics::alert_type_name(a.alert_type));
    set_py_dict_str_item(d, "severity", metrics::severity_name(a.severity));
    set_py_dict_str_item(d, "triggered_at", metrics::rfc3339_utc_offset(a.triggered_at));
    set_py_dict_str_item(d, "last_updated", metrics::rfc3339_utc_offset(a.last_updated));
    set_py_dict_str_item(d, "message", a.message);
    set_py_dict_bool_item(d, "active", a.active);
    set_py_dict_u32_item(d, "occurrence_count", a.occurrence_count);
    if (a.conversation_id) set_py_dict_str_item(d, "conversation_id", *a.conversation_id);
    if (a.tube_id) set_py_dict_str_item(d, "tube_id", *a.tube_id);
    py::dict details;
    for (const auto& [k, v] : a.details) set_py_dict_str_item(details, k, v);
    set_py_dict_object_item(d, "details", std::move(details));
    return d;
}

}  // namespace nqw::python
