#include "metrics/metrics_response.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "channel/channel.hpp"
#include "core/version.hpp"
#include "metrics/collector.hpp"

namespace nqw::metrics {
namespace {

using nlohmann::json;

// Floats that are absent or not finite are null.
json number(std::optional<double> v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

json bytes_of(const ConnectionMetrics& m) {
    return {{"messages_received_total", m.messages_received},
            {"messages_sent_total", m.messages_sent},
            {"received_total", m.total_bytes_received},
            {"sent_total", m.total_bytes_sent}};
}

json sctp_of(const SctpStats& s) {
    // "supported" keeps the order cwnd, fast_retransmits, rwnd, which is
    // also ascending.
    return {{"buffer_utilization", number(s.buffer_utilization)},
            {"buffered_amount", s.message_queue_depth},
            {"cwnd", s.cwnd},
            {"fast_retransmits", s.fast_retransmits},
            {"rwnd", s.rwnd},
            {"supported", {{"cwnd", s.cwnd != 0}, {"fast_retransmits", true}, {"rwnd", s.rwnd != 0}}},
            {"timeout_retransmits", s.timeout_retransmits}};
}

json legs_of(const ConnectionLegs& l) {
    return {{"client_to_vrelay_latency_ms", number(l.client_to_vrelay_latency_ms)},
            {"end_to_end_latency_ms", number(l.end_to_end_latency_ms)},
            {"stun_response_time_ms", number(l.stun_response_time_ms)},
            {"turn_allocation_latency_ms", number(l.turn_allocation_latency_ms)},
            {"vrelay_to_gateway_latency_ms", number(l.vrelay_to_gateway_latency_ms)}};
}

}  // namespace

std::string build_metrics_response(const MetricsCollector& collector, const std::string& conversation_id,
                                   const std::string& tube_id) {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(collector.uptime()).count();
    auto copy = collector.get_connection_metrics(conversation_id);
    const std::string& tube = !tube_id.empty() || !copy ? tube_id : copy->tube_id;
    json out = {{"active_connections_on_tube", collector.tube_connection_count(tube)},
                {"gateway_uptime_seconds", uptime},
                {"gateway_version", core::kModuleVersion},
                {"schema_version", 1},
                {"transport_type", "WebRTC"}};
    if (copy) {
        out["bytes"] = bytes_of(*copy);
        out["sctp_live"] = sctp_of(copy->webrtc_metrics.sctp_stats);
        out["connection_legs"] = legs_of(copy->webrtc_metrics.connection_legs);
        out["quality"] = {{"active_alert_count", copy->active_alert_count},
                          {"active_alerts", json::array()},
                          {"connection_quality", quality_name(copy->connection_quality)}};
        out["errors"] = {{"error_rate", number(copy->error_rate)},
                         {"retry_count", copy->retry_count},
                         {"total_errors", copy->total_errors}};
    }
    try {
        return out.dump();
    } catch (const json::exception&) {
        return {};
    }
}

std::function<std::string(const channel::Channel&)> metrics_response_hook(std::string tube_id,
                                                                         std::shared_ptr<MetricsCollector> collector) {
    return [tube_id = std::move(tube_id), collector = std::move(collector)](const channel::Channel& ch) {
        const MetricsCollector& c = collector ? *collector : *METRICS_COLLECTOR();
        return build_metrics_response(c, ch.conversation_id(), tube_id);
    };
}

}  // namespace nqw::metrics
