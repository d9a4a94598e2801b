#include "metrics/leg_metrics_export.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "metrics/json_writer.hpp"

namespace nqw::metrics {
namespace {

using nlohmann::json;

void put_finite(json& obj, const char* key, double v) {
    if (std::isfinite(v)) obj[key] = v;
}

void put_finite(json& obj, const char* key, const std::optional<double>& v) {
    if (v) put_finite(obj, key, *v);
}

// Both gathering instants are readings of one clock, so their difference is
// the time gathering took.
std::optional<double> gathering_duration_ms(const IceStats& ice) {
    if (!ice.first_candidate_time_ms || !ice.gathering_complete_time_ms) return std::nullopt;
    return *ice.gathering_complete_time_ms - *ice.first_candidate_time_ms;
}

json connection_object(const ConnectionMetrics& m) {
    const auto& legs = m.webrtc_metrics.connection_legs;
    const auto& rtc = m.webrtc_metrics.rtc_stats;
    const auto& ice = rtc.ice_stats;
    json o = json::object();
    o["tube_id"] = m.tube_id;
    o["established_at"] = rfc3339_utc_offset(m.established_at);
    put_finite(o, "client_to_vrelay_latency_ms", legs.client_to_vrelay_latency_ms);
    put_finite(o, "vrelay_to_gateway_latency_ms", legs.vrelay_to_gateway_latency_ms);
    put_finite(o, "end_to_end_latency_ms", legs.end_to_end_latency_ms);
    o["ice_candidates_total"] = ice.total_candidates;
    o["ice_candidates_host"] = ice.host_candidates;
    o["ice_candidates_srflx"] = ice.srflx_candidates;
    o["ice_candidates_relay"] = ice.relay_candidates;
    put_finite(o, "turn_allocation_success_rate", ice.turn_allocation_success_rate);
    put_finite(o, "ice_gathering_duration_ms", gathering_duration_ms(ice));
    put_finite(o, "current_rtt_ms", rtc.rtt_ms);
    put_finite(o, "packet_loss_rate", rtc.packet_loss_rate);
    put_finite(o, "current_bitrate_bps", rtc.current_bitrate);
    return o;
}

json system_object(const AggregatedMetrics& a) {
    json o = json::object();
    o["timestamp"] = rfc3339_utc_offset(a.timestamp);
    o["active_connections"] = a.active_connections;
    o["active_tubes"] = a.active_tubes;
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(a.avg_system_rtt).count();
    o["avg_system_rtt_ms"] = static_cast<std::uint64_t>(rtt < 0 ? 0 : rtt);
    put_finite(o, "avg_packet_loss", a.avg_packet_loss);
    put_finite(o, "total_bandwidth_bps", a.total_bandwidth);
    return o;
}

}  // namespace

Result<std::string> write_leg_metrics(const MetricsExport& snapshot) {
    json connections = json::object();
    for (const auto& [conversation_id, m] : snapshot.connections) connections[conversation_id] = connection_object(m);
    json doc = json::object();
    doc["connections"] = std::move(connections);
    doc["system"] = system_object(snapshot.aggregated);
    try {
        return doc.dump(2);
    } catch (const json::exception& e) {
        return Result<std::string>::err(std::string("JSON serialization failed: ") + e.what());
    }
}

}  // namespace nqw::metrics
