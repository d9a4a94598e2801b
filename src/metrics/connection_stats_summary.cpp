/*
 * Reduces one statistics report to a few figures in a single pass, choosing by record type. Byte
 * counts add up across records, while loss and round-trip time are overwritten, so the report's
 * iteration order decides between competing entries.
 */
#include "metrics/connection_stats_summary.hpp"

namespace nqw::metrics {

namespace st = webrtc::stack;

ConnectionStatsSummary summarize_connection_stats(const st::RTCStatsReport& report) {
    ConnectionStatsSummary out;
    for (const auto& [id, record] : report) {
        if (const auto* pair = record.as<st::CandidatePairRecord>()) {
            // Seconds become milliseconds, so 0.05 is stored as 50.0; if no record supplies a
            // time, rtt_ms stays empty.
            if (pair->nominated && pair->current_round_trip_time) out.rtt_ms = *pair->current_round_trip_time * 1000.0;
        } else if (const auto* in = record.as<st::InboundRtpRecord>()) {
            out.bytes_received += in->bytes_received;
        } else if (const auto* outbound = record.as<st::OutboundRtpRecord>()) {
            out.bytes_sent += outbound->bytes_sent;
        } else if (const auto* ri = record.as<st::RemoteInboundRtpRecord>()) {
            out.packet_loss_rate = ri->fraction_lost;
            if (ri->round_trip_time) out.rtt_ms = *ri->round_trip_time * 1000.0;
        }
    }
    return out;
}

}  // namespace nqw::metrics
