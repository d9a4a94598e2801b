// The statistics fold: one report of the stack into one conversation's record.
#include "metrics/webrtc_stats.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "metrics/collector.hpp"
#include "metrics/connection_entry.hpp"

namespace nqw::metrics {
namespace {

namespace st = webrtc::stack;

constexpr std::string_view kWebrtcStatsTarget = "norvel_qel_webrtc::metrics::collector";
constexpr auto kMinFoldGap = std::chrono::milliseconds(500);
constexpr auto kAlertCheckGap = std::chrono::seconds(30);
constexpr auto kErrorRateSpan = std::chrono::seconds(1);
constexpr double kSustainedLatencyMs = 500.0;
constexpr double kLossWarning = 0.05;
constexpr double kCriticalLoss = 0.1;

// What one fold gathers while it walks the report.
struct FoldState {
    std::optional<double> rtt_ms;
    std::optional<CandidatePairStats> pair;
    std::uint32_t total = 0, host = 0, srflx = 0, relay = 0;
    double loss = 0.0;
    double bitrate = 0.0;
    bool bitrate_inbound = false;  // an inbound rate wins over an outbound one
    double interval_s = 0.0;       // since the previous fold
    // The transport's ICE and DTLS states and the open data channels, as the
    // stack reports them.
    std::optional<std::string> ice_state;
    bool dtls_connected = false;
    std::uint32_t open_channels = 0;
};

// What grew since the last fold; a total that shrank belongs to a record
// that started again, so all of it is new.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

Duration whole_ms_duration(double ms) {
    if (!(ms > 0.0)) return Duration::zero();
    if (ms >= 9.2e12) return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(9'200'000'000'000));
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// A latency percentile keeps its fraction of a millisecond.
Duration exact_ms_duration(double ms) {
    if (!(ms > 0.0)) return Duration::zero();
    if (ms >= 9.2e12) return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(9'200'000'000'000));
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

std::string candidate_type_of(const st::RTCStatsReport& report, const std::string& id, bool local) {
    auto it = report.find(id);
    if (it == report.end()) return std::string(st::candidate_type_text(st::CandidateType::Unspecified));
    const st::IceCandidateRecord* c = local ? static_cast<const st::IceCandidateRecord*>(
                                                  it->second.as<st::LocalCandidateRecord>())
                                            : it->second.as<st::RemoteCandidateRecord>();
    return std::string(st::candidate_type_text(c ? c->candidate_type : st::CandidateType::Unspecified));
}

class Fold {
public:
    Fold(const std::string& conversation_id, ConnectionEntry& entry, const st::RTCStatsReport& report,
         MonoClock::time_point now, double interval_s)
        : cid_(conversation_id), e_(entry), report_(report), now_(now) {
        s_.interval_s = interval_s;
    }

    FoldState walk() {
        for (const auto& [id, record] : report_) {
            if (auto* p = record.as<st::CandidatePairRecord>()) pair(*p);
            else if (auto* d = record.as<st::DataChannelRecord>()) data_channel(id, *d);
            else if (auto* l = record.as<st::LocalCandidateRecord>()) local_candidate(*l);
            else if (record.as<st::RemoteCandidateRecord>()) remote_candidate();
            else if (auto* t = record.as<st::TransportRecord>()) transport(id, *t);
            else if (auto* in = record.as<st::InboundRtpRecord>()) inbound(id, *in);
            else if (auto* out = record.as<st::OutboundRtpRecord>()) outbound(id, *out);
            else if (auto* ri = record.as<st::RemoteInboundRtpRecord>()) remote_inbound(*ri);
        }
        // Records that are gone leave their totals behind.
        e_.stack_totals.swap(next_);
        return s_;
    }

private:
    // The totals this record had at the last fold (zero when new to it), and
    // the slot of its totals for the next fold.
    std::pair<ConnectionEntry::StackTotals, ConnectionEntry::StackTotals&> totals(const std::string& id) {
        auto it = e_.stack_totals.find(id);
        ConnectionEntry::StackTotals before = it == e_.stack_totals.end() ? ConnectionEntry::StackTotals{} : it->second;
        return {before, next_[id]};
    }

    void pair(const st::CandidatePairRecord& p) {
        if (!p.nominated) return;
        CandidatePairStats out;
        out.local_candidate_type = candidate_type_of(report_, p.local_candidate_id, true);
        out.remote_candidate_type = candidate_type_of(report_, p.remote_candidate_id, false);
        out.total_rtt_measurements = p.responses_received;
        out.bytes_sent = p.bytes_sent;
        out.bytes_received = p.bytes_received;
        out.transport_protocol = "UDP";
        auto& legs = e_.metrics.webrtc_metrics.connection_legs;
        if (p.current_round_trip_time) {
            double rtt = *p.current_round_trip_time * 1000.0;
            out.current_rtt_ms = rtt;
            legs.end_to_end_latency_ms = rtt;
            s_.rtt_ms = rtt;
        }
        if (out.local_candidate_type == "relay") legs.vrelay_to_gateway_latency_ms = legs.turn_allocation_latency_ms;
        NQW_DEBUG(kWebrtcStatsTarget, "Updated selected candidate pair stats (conversation_id: {}, local: {}, remote: {}, rtt: {:.1f}ms)",
                  cid_, out.local_candidate_type, out.remote_candidate_type, out.current_rtt_ms);
        s_.pair = std::move(out);
    }

    void count(bool sent, std::uint64_t messages, std::uint64_t bytes) {
        (sent ? e_.sent_messages : e_.received_messages).fetch_add(messages, std::memory_order_relaxed);
        (sent ? e_.sent_bytes : e_.received_bytes).fetch_add(bytes, std::memory_order_relaxed);
        e_.size_series.push(static_cast<double>(bytes), now_);
    }

    void data_channel(const std::string& id, const st::DataChannelRecord& d) {
        if (d.state == "open") ++s_.open_channels;
        auto [before, after] = totals(id);
        std::uint64_t msent = grown(d.messages_sent, before.messages_sent), bsent = grown(d.bytes_sent, before.bytes_sent);
        std::uint64_t mrecv = grown(d.messages_received, before.messages_received);
        std::uint64_t brecv = grown(d.bytes_received, before.bytes_received);
        after = {d.messages_sent, d.bytes_sent, d.messages_received, d.bytes_received};
        if (msent != 0 || bsent != 0) {
            NQW_DEBUG(kWebrtcStatsTarget, "Recording data channel sent activity (conversation_id: {}, messages_sent: {}, bytes_sent: {})",
                      cid_, d.messages_sent, d.bytes_sent);
            count(true, msent, bsent);
        }
        if (mrecv != 0 || brecv != 0) {
            NQW_DEBUG(kWebrtcStatsTarget, "Recording data channel received activity (conversation_id: {}, messages_received: {}, bytes_received: {})",
                      cid_, d.messages_received, d.bytes_received);
            count(false, mrecv, brecv);
        }
    }

    void local_candidate(const st::LocalCandidateRecord& c) {
        switch (c.candidate_type) {
            case st::CandidateType::Host: ++s_.host; break;
            case st::CandidateType::ServerReflexive: ++s_.srflx; break;
            case st::CandidateType::Relay: ++s_.relay; break;
            default: break;
        }
        if (log::is_verbose_logging())
            NQW_DEBUG(kWebrtcStatsTarget, "ICE candidate gathered (conversation_id: {}, candidate_type: {})", cid_,
                      st::candidate_type_name(c.candidate_type));
        ++s_.total;
    }

    void remote_candidate() {
        if (log::is_verbose_logging()) NQW_DEBUG(kWebrtcStatsTarget, "Remote ICE candidate processed (conversation_id: {})", cid_);
    }

    // The transport has no message counter: each fold that finds new bytes
    // counts one message for them.
    void transport(const std::string& id, const st::TransportRecord& t) {
        if (!t.ice_state.empty()) s_.ice_state = t.ice_state;
        if (t.dtls_state == "connected") s_.dtls_connected = true;
        auto [before, after] = totals(id);
        std::uint64_t bsent = grown(t.bytes_sent, before.bytes_sent);
        std::uint64_t brecv = grown(t.bytes_received, before.bytes_received);
        after.bytes_sent = t.bytes_sent;
        after.bytes_received = t.bytes_received;
        if (t.bytes_sent == 0 && t.bytes_received == 0) {
            if (log::is_verbose_logging())
                NQW_DEBUG(kWebrtcStatsTarget, "Transport stats available but no data transferred yet (conversation_id: {})", cid_);
            return;
        }
        if (bsent == 0 && brecv == 0) return;
        NQW_DEBUG(kWebrtcStatsTarget, "Recording transport-level data activity (conversation_id: {}, bytes_sent: {}, bytes_received: {})",
                  cid_, t.bytes_sent, t.bytes_received);
        if (bsent != 0) count(true, 1, bsent);
        if (brecv != 0) count(false, 1, brecv);
    }

    double rate_bps(std::uint64_t new_bytes) const {
        return s_.interval_s > 0.0 ? static_cast<double>(new_bytes) * 8.0 / s_.interval_s : 0.0;
    }

    void inbound(const std::string& id, const st::InboundRtpRecord& r) {
        auto [before, after] = totals(id);
        double bps = rate_bps(grown(r.bytes_received, before.bytes_received));
        after.bytes_received = r.bytes_received;
        if (bps != 0.0) {
            s_.bitrate = bps;
            s_.bitrate_inbound = true;
        }
    }

    void outbound(const std::string& id, const st::OutboundRtpRecord& r) {
        auto [before, after] = totals(id);
        double bps = rate_bps(grown(r.bytes_sent, before.bytes_sent));
        after.bytes_sent = r.bytes_sent;
        if (bps != 0.0 && !s_.bitrate_inbound && s_.bitrate == 0.0) s_.bitrate = bps;
    }

    void remote_inbound(const st::RemoteInboundRtpRecord& r) {
        s_.loss = r.fraction_lost;
        if (r.round_trip_time) s_.rtt_ms = *r.round_trip_time * 1000.0;
    }

    const std::string& cid_;
    ConnectionEntry& e_;
    const st::RTCStatsReport& report_;
    const MonoClock::time_point now_;
    FoldState s_;
    std::unordered_map<std::string, ConnectionEntry::StackTotals> next_;
};

// The fresh statistics of one fold; what the ICE and TURN recorders measured
// is carried over, as no report holds it.
RtcStats rebuilt_rtc_stats(const RtcStats& old, const FoldState& s) {
    RtcStats r;
    r.rtt_ms = s.rtt_ms;
    r.packet_loss_rate = s.loss;
    r.current_bitrate = s.bitrate;
    if (s.ice_state) r.ice_connection_state = *s.ice_state;
    r.dtls_ready = s.dtls_connected;
    r.active_data_channels = s.open_channels;
    r.ice_stats.total_candidates = s.total;
    r.ice_stats.host_candidates = s.host;
    r.ice_stats.srflx_candidates = s.srflx;
    r.ice_stats.relay_candidates = s.relay;
    r.ice_stats.first_candidate_time_ms = old.ice_stats.first_candidate_time_ms;
    r.ice_stats.gathering_complete_time_ms = old.ice_stats.gathering_complete_time_ms;
    r.ice_stats.stun_response_times = old.ice_stats.stun_response_times;
    r.ice_stats.turn_allocation_success_rate = old.ice_stats.turn_allocation_success_rate;
    r.ice_stats.turn_allocation_time_ms = old.ice_stats.turn_allocation_time_ms;
    r.ice_stats.selected_candidate_pair = s.pair;
    return r;
}

void copy_counters_and_windows(ConnectionEntry& e, MonoClock::time_point now) {
    ConnectionMetrics& m = e.metrics;
    m.messages_sent = e.sent_messages.load(std::memory_order_relaxed);
    m.messages_received = e.received_messages.load(std::memory_order_relaxed);
    m.total_bytes_sent = e.sent_bytes.load(std::memory_order_relaxed);
    m.total_bytes_received = e.received_bytes.load(std::memory_order_relaxed);
    m.total_errors = e.error_count.load(std::memory_order_relaxed);
    m.retry_count = e.retry_count.load(std::memory_order_relaxed);
    m.avg_rtt = whole_ms_duration(e.rtt_series.short_term().mean());
    m.p95_latency = exact_ms_duration(e.latency_series.short_term().percentile(0.95));
    m.p99_latency = exact_ms_duration(e.latency_series.short_term().percentile(0.99));
    m.avg_throughput = e.size_series.short_term().mean();
    m.peak_throughput = e.size_series.short_term().max();
    // Errors of the last second (the short window keeps older ones until
    // the next push evicts them).
    auto span = std::chrono::duration<double>(kErrorRateSpan).count();
    m.error_rate = static_cast<double>(e.error_series.short_term().count_since(now - kErrorRateSpan)) / span;
}

void check_alerts(AlertManager& alerts, const std::string& cid, const ConnectionMetrics& m) {
    const AlertThresholds& t = alerts.thresholds();
    const RtcStats& r = m.webrtc_metrics.rtc_stats;
    auto raise = [&](AlertType type, AlertSeverity sev, std::string msg, const char* key, double v,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.insert(extra.begin(), {key, detail_number(v)});
        alerts.raise_alert(type, sev, std::move(msg), m.conversation_id, m.tube_id, extra);
    };
    if (r.rtt_ms && *r.rtt_ms > t.latency_threshold_ms)
        raise(AlertType::HighLatency, AlertSeverity::Warning, fmt::format("RTT increased to {:.1f}ms", *r.rtt_ms),
              "rtt_ms", *r.rtt_ms);
    if (r.packet_loss_rate > t.packet_loss_threshold)
        raise(AlertType::PacketLoss, r.packet_loss_rate > kCriticalLoss ? AlertSeverity::Critical : AlertSeverity::Warning,
              fmt::format("Packet loss at {:.1f}%", r.packet_loss_rate * 100.0), "packet_loss_rate", r.packet_loss_rate);
    if (r.current_bitrate > 0.0 && r.current_bitrate < t.bandwidth_threshold_bps)
        raise(AlertType::LowBandwidth, AlertSeverity::Warning, fmt::format("Low bandwidth: {:.0f} bps", r.current_bitrate),
              "current_bitrate", r.current_bitrate);
    if (m.error_rate > t.error_rate_threshold)
        raise(AlertType::HighErrorRate, AlertSeverity::Critical,
              fmt::format("High error rate: {:.1f} errors/sec", m.error_rate), "error_rate", m.error_rate,
              {{"total_errors", std::to_string(m.total_errors)}});
    if (r.rtt_ms && *r.rtt_ms > kSustainedLatencyMs)
        NQW_WARN(kWebrtcStatsTarget,
                 "Sustained high latency detected for conversation {}: {:.1f}ms (threshold: {:.1f}ms) - alerting only (no proactive restart)",
                 cid, *r.rtt_ms, kSustainedLatencyMs);
    if (r.packet_loss_rate > kLossWarning)
        NQW_WARN(kWebrtcStatsTarget, "High packet loss detected for conversation {}: {:.1f}% - alerting only (no proactive restart)",
                 cid, r.packet_loss_rate * 100.0);
}

}  // namespace

ConnectionQuality classify_quality(std::optional<double> rtt_ms, double jitter_ms, double packet_loss_rate) {
    double rtt = rtt_ms ? *rtt_ms : std::numeric_limits<double>::max();
    if (packet_loss_rate > 0.05) return ConnectionQuality::Poor;
    if (rtt <= 50.0 && jitter_ms <= 10.0) return ConnectionQuality::Excellent;
    if (rtt <= 100.0 && jitter_ms <= 20.0) return ConnectionQuality::Good;
    if (rtt <= 200.0) return ConnectionQuality::Fair;
    return ConnectionQuality::Poor;
}

std::string detail_number(double v) {
    if (!std::isfinite(v)) return fmt::format("{}", v);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

void MetricsCollector::update_webrtc_stats(const std::string& conversation_id,
                                           const webrtc::stack::RTCStatsReport& report) {
    const bool verbose = log::is_verbose_logging();
    if (verbose)
        NQW_DEBUG(kWebrtcStatsTarget, "update_webrtc_stats called (conversation_id: {}, stats_count: {})", conversation_id,
                  report.size());
    std::unique_lock lock(connections_m_);
    auto it = connections_.find(conversation_id);
    if (it == connections_.end()) return;
    ConnectionEntry& e = *it->second;
    const auto now = mono_now();
    if (now < e.last_stats_update || now - e.last_stats_update < kMinFoldGap) return;
    const double interval_s = std::chrono::duration<double>(now - e.last_stats_update).count();
    e.last_stats_update = now;
    if (verbose)
        NQW_DEBUG(kWebrtcStatsTarget, "Processing WebRTC stats (conversation_id: {}, stats_count: {})", conversation_id,
                  report.size());

    FoldState s = Fold(conversation_id, e, report, now, interval_s).walk();
    if (s.rtt_ms) {
        e.rtt_series.push(*s.rtt_ms, now);
        NQW_DEBUG(kWebrtcStatsTarget, "Added RTT to sliding window (conversation_id: {}, rtt_ms: {})", conversation_id, *s.rtt_ms);
    } else if (verbose) {
        NQW_DEBUG(kWebrtcStatsTarget, "No RTT data found in WebRTC stats (conversation_id: {})", conversation_id);
    }

    WebRtcMetrics& w = e.metrics.webrtc_metrics;
    w.rtc_stats = rebuilt_rtc_stats(w.rtc_stats, s);
    w.sctp_stats = SctpStats{};
    w.collected_at = utc_now();
    copy_counters_and_windows(e, now);
    e.metrics.connection_quality =
        classify_quality(w.rtc_stats.rtt_ms, w.rtc_stats.jitter_ms, w.rtc_stats.packet_loss_rate);

    if (now - e.last_alert_check > kAlertCheckGap) {
        check_alerts(alert_manager_, conversation_id, e.metrics);
        e.last_alert_check = now;
    }
    if (verbose) NQW_DEBUG(kWebrtcStatsTarget, "Updated WebRTC stats (conversation_id: {})", conversation_id);
}

}  // namespace nqw::metrics
