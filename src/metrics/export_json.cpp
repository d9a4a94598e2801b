/*
 * Turns a metrics snapshot into one JSON document. write_metrics_export opens the root object and
 * hands each nested record to a write overload, which emits one complete object through the shared
 * JsonWriter, so the output order is simply the call order. Records nest: a connection calls the
 * WebRTC overload, which calls those for RTC statistics, SCTP and legs. Text errors are not
 * checked here; the writer remembers them and finish reports them at the end.
 */
#include "metrics/export_json.hpp"

#include "metrics/json_writer.hpp"

namespace nqw::metrics {
namespace {

// The write overloads are ordinary functions, so each must be declared above the ones that call
// it; this innermost record therefore comes first.
void write(JsonWriter& w, const CandidatePairStats& p) {
    w.begin_object();
    // Each field call picks the JSON form from the member's C++ type through the JsonWriter::value
    // overloads: an empty optional becomes null, a duration an object of secs and nanos. A new
    // member of plain int would be ambiguous among them.
    w.field("local_candidate_type", p.local_candidate_type);
    w.field("remote_candidate_type", p.remote_candidate_type);
    w.field("current_rtt_ms", p.current_rtt_ms);
    w.field("total_rtt_measurements", p.total_rtt_measurements);
    w.field("connection_time_ms", p.connection_time_ms);
    w.field("bytes_sent", p.bytes_sent);
    w.field("bytes_received", p.bytes_received);
    w.field("transport_protocol", p.transport_protocol);
    w.end_object();
}

void write(JsonWriter& w, const IceStats& s) {
    w.begin_object();
    w.field("total_candidates", s.total_candidates);
    w.field("host_candidates", s.host_candidates);
    w.field("srflx_candidates", s.srflx_candidates);
    w.field("relay_candidates", s.relay_candidates);
    w.field("first_candidate_time_ms", s.first_candidate_time_ms);
    w.field("gathering_complete_time_ms", s.gathering_complete_time_ms);
    // The writer has no overload for a sequence, so the key and the array are written by hand. An
    // empty list still gives [], which keeps the key present.
    w.key("stun_response_times");
    w.begin_array();
    for (double t : s.stun_response_times) w.value(t);
    w.end_array();
    w.field("turn_allocation_success_rate", s.turn_allocation_success_rate);
    w.field("turn_allocation_time_ms", s.turn_allocation_time_ms);
    // An absent pair is written as null instead of dropping the key. The branch is spelled out
    // because the writer's optional overload would call JsonWriter::value on the pair, and that
    // has no overload for this record type.
    w.key("selected_candidate_pair");
    if (s.selected_candidate_pair)
        write(w, *s.selected_candidate_pair);
    else
        w.null();
    w.end_object();
}

void write(JsonWriter& w, const RtcStats& s) {
    w.begin_object();
    w.field("rtt_ms", s.rtt_ms);
    w.field("jitter_ms", s.jitter_ms);
    w.field("packet_loss_rate", s.packet_loss_rate);
    w.field("current_bitrate", s.current_bitrate);
    w.field("available_bandwidth", s.available_bandwidth);
    w.field("target_bitrate", s.target_bitrate);
    w.field("ice_connection_state", s.ice_connection_state);
    w.field("dtls_ready", s.dtls_ready);
    w.field("active_data_channels", s.active_data_channels);
    // The key has to come directly before the nested write: the object opened there consumes the
    // pending key, and a value written in between would take its place.
    w.key("ice_stats");
    write(w, s.ice_stats);
    w.end_object();
}

void write(JsonWriter& w, const SctpStats& s) {
    w.begin_object();
    w.field("cwnd", s.cwnd);
    w.field("rwnd", s.rwnd);
    w.field("fast_retransmits", s.fast_retransmits);
    w.field("timeout_retransmits", s.timeout_retransmits);
    w.field("message_queue_depth", s.message_queue_depth);
    w.field("buffer_utilization", s.buffer_utilization);
    w.end_object();
}

void write(JsonWriter& w, const ConnectionLegs& l) {
    w.begin_object();
    w.field("client_to_vrelay_latency_ms", l.client_to_vrelay_latency_ms);
    w.field("vrelay_to_gateway_latency_ms", l.vrelay_to_gateway_latency_ms);
    w.field("end_to_end_latency_ms", l.end_to_end_latency_ms);
    w.field("stun_response_time_ms", l.stun_response_time_ms);
    w.field("turn_allocation_latency_ms", l.turn_allocation_latency_ms);
    w.field("data_channel_establishment_ms", l.data_channel_establishment_ms);
    w.field("ice_connection_establishment_ms", l.ice_connection_establishment_ms);
    w.end_object();
}

void write(JsonWriter& w, const WebRtcMetrics& m) {
    w.begin_object();
    w.key("rtc_stats");
    write(w, m.rtc_stats);
    w.key("sctp_stats");
    write(w, m.sctp_stats);
    w.key("connection_legs");
    write(w, m.connection_legs);
    w.field("collected_at", m.collected_at);
    w.end_object();
}

void write(JsonWriter& w, const ConnectionMetrics& m) {
    w.begin_object();
    w.field("conversation_id", m.conversation_id);
    w.field("tube_id", m.tube_id);
    w.field("established_at", m.established_at);
    w.field("messages_sent", m.messages_sent);
    w.field("messages_received", m.messages_received);
    w.field("total_bytes_sent", m.total_bytes_sent);
    w.field("total_bytes_received", m.total_bytes_received);
    w.field("avg_rtt", m.avg_rtt);
    w.field("p95_latency", m.p95_latency);
    w.field("p99_latency", m.p99_latency);
    w.field("current_message_latency", m.current_message_latency);
    w.field("avg_throughput", m.avg_throughput);
    w.field("peak_throughput", m.peak_throughput);
    w.key("webrtc_metrics");
    write(w, m.webrtc_metrics);
    w.field("connection_quality", quality_name(m.connection_quality));
    w.field("active_alert_count", m.active_alert_count);
    w.field("error_rate", m.error_rate);
    w.field("total_errors", m.total_errors);
    w.field("retry_count", m.retry_count);
    w.end_object();
}

void write(JsonWriter& w, const AggregatedMetrics& a) {
    w.begin_object();
    w.field("timestamp", a.timestamp);
    w.field("active_connections", a.active_connections);
    w.field("active_tubes", a.active_tubes);
    w.field("avg_system_rtt", a.avg_system_rtt);
    w.field("avg_packet_loss", a.avg_packet_loss);
    w.field("avg_p95_latency", a.avg_p95_latency);
    w.field("avg_p99_latency", a.avg_p99_latency);
    w.field("total_message_throughput", a.total_message_throughput);
    w.field("total_bandwidth", a.total_bandwidth);
    w.field("excellent_connections", a.excellent_connections);
    w.field("good_connections", a.good_connections);
    w.field("fair_connections", a.fair_connections);
    w.field("poor_connections", a.poor_connections);
    w.field("total_alerts", a.total_alerts);
    w.field("critical_alerts", a.critical_alerts);
    w.field("warning_alerts", a.warning_alerts);
    w.field("memory_usage_bytes", a.memory_usage_bytes);
    w.field("cpu_utilization", a.cpu_utilization);
    w.field("network_utilization", a.network_utilization);
    w.end_object();
}

void write(JsonWriter& w, const Alert& a) {
    w.begin_object();
    w.field("id", a.id);
    w.field("alert_type", alert_type_name(a.alert_type));
    w.field("severity", severity_name(a.severity));
    w.field("triggered_at", a.triggered_at);
    w.field("last_updated", a.last_updated);
    w.field("conversation_id", a.conversation_id);
    w.field("tube_id", a.tube_id);
    w.field("message", a.message);
    w.key("details");
    w.begin_object();
    // Detail names come from the alert itself, so the members can differ between alerts and follow
    // the container's iteration order. With no details the object is written as {}.
    for (const auto& [k, v] : a.details) {
        w.key(k);
        w.value(v);
    }
    w.end_object();
    w.field("active", a.active);
    w.field("occurrence_count", a.occurrence_count);
    w.end_object();
}

}  // namespace

Result<std::string> write_metrics_export(const MetricsExport& snapshot) {
    JsonWriter w;
    w.begin_object();
    w.field("timestamp", snapshot.timestamp);
    w.key("connections");
    w.begin_object();
    // Conversation ids become member names, in the iteration order of the snapshot's container.
    // They pass through the same quoting as text values, so a quote in an id is escaped and an id
    // that is not UTF-8 fails the whole export.
    for (const auto& [id, m] : snapshot.connections) {
        w.key(id);
        write(w, m);
    }
    w.end_object();
    w.key("aggregated");
    write(w, snapshot.aggregated);
    w.key("alerts");
    w.begin_array();
    for (const auto& a : snapshot.alerts) write(w, a);
    w.end_array();
    w.end_object();
    // finish can be called only on an rvalue because it moves the text out; the writer must not be
    // used afterwards.
    return std::move(w).finish();
}

}  // namespace nqw::metrics
