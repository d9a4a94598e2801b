#include "webrtc/peer_watch_tasks.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/latch.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kPeerWatchTasksTarget = "norvel_qel_webrtc::webrtc_core";

int probe_ipv6_readiness() {
    std::string error;
    return ipv6_readiness_score(probe_ipv6_bind(), enumerate_host_addresses(error));
}

void log_connection_metrics(const std::string& tube_id, const std::string& conv,
                            const std::optional<std::string>& conversation_id, const NominatedPairSample& pair,
                            std::uint64_t bitrate) {
    auto record = services().connection_metrics(tube_id, conversation_id);
    if (!record) return;
    ConnectionMetricsTick tick{pair.rtt_ms, bitrate, pair.bytes_sent, pair.bytes_received};
    NQW_DEBUG(kPeerWatchTasksTarget, "{}",
              connection_metrics_line(tube_id, conv, *record, tick, std::chrono::system_clock::now()));
}

asio::awaitable<void> stats_collection_task(std::string tube_id, std::optional<std::string> conversation_id,
                                            std::weak_ptr<WebRTCPeerConnection> weak, std::shared_ptr<core::Latch> stop) {
    const std::string conv = or_dash(conversation_id);
    auto state = std::make_shared<StatsCollectionState>();
    const auto start = state->last_sample;
    for (;;) {
        std::shared_ptr<stack::PeerConnection> pc;
        {
            auto peer = weak.lock();
            if (!peer || peer->is_closing() || stop->is_set()) {
                NQW_DEBUG(kPeerWatchTasksTarget, "Stats collection stopping due to connection closing (tube_id: {}, "
                                   "conversation_id: {})",
                          tube_id, conv);
                break;
            }
            pc = peer->peer_connection();
        }
        auto tick = stats_collection_tick(state, std::move(pc), tube_id, conv, conversation_id);
        (void)co_await std::move(tick);
        const auto next = next_periodic_tick(start, kStatsPollInterval, std::chrono::steady_clock::now());
        auto wait = stop->wait_for(next - std::chrono::steady_clock::now());
        (void)co_await std::move(wait);  // stopped or due: the loop's head tells which
    }
    NQW_DEBUG(kPeerWatchTasksTarget, "Stats collection task finished (tube_id: {}, conversation_id: {})", tube_id, conv);
}

bool terminal(stack::PeerConnectionState s) {
    return s == stack::PeerConnectionState::Failed || s == stack::PeerConnectionState::Closed;
}

asio::awaitable<void> nat_timeout_prevention_task(std::string tube_id, std::chrono::milliseconds interval,
                                                  std::weak_ptr<WebRTCPeerConnection> weak,
                                                  std::shared_ptr<core::Latch> stop) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    NQW_DEBUG(kPeerWatchTasksTarget, "NAT timeout prevention active - ensuring periodic activity every {} seconds (tube_id: {}, "
                       "interval_minutes: {}, conversation_id: -)",
              secs, tube_id, secs / 60);
    auto last_check = std::chrono::steady_clock::now();
    for (;;) {
        auto peer = weak.lock();
        if (!peer || stop->is_set() || !peer->is_current_keepalive(stop)) break;
        const auto state = peer->peer_connection()->connection_state();
        const char* name = stack::peer_connection_state_name(state);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check >= std::chrono::seconds(60)) {
            last_check = now;
            if (state == stack::PeerConnectionState::Disconnected || state == stack::PeerConnectionState::Failed)
                NQW_DEBUG(kPeerWatchTasksTarget, "Connection quality degraded - keepalive continues (tube_id: {}, state: {}, "
                                   "conversation_id: -)",
                          tube_id, name);
        }
        NQW_DEBUG(kPeerWatchTasksTarget, "NAT timeout prevention tick - periodic activity to keep channel ping system active "
                           "(tube_id: {}, conversation_id: -)",
                  tube_id);
        NQW_DEBUG(kPeerWatchTasksTarget, "Connection state check (tube_id: {}, connection_state: {}, conversation_id: -)", tube_id,
                  name);
        if (terminal(state)) {
            NQW_INFO(kPeerWatchTasksTarget, "NAT timeout prevention stopping - connection {} is terminal (tube_id: {}, "
                              "conversation_id: -)",
                     name, tube_id);
            break;
        }
        peer.reset();
        auto wait = stop->wait_for(interval);
        (void)co_await std::move(wait);  // stopped or due: the loop's head tells which
    }
    NQW_INFO(kPeerWatchTasksTarget, "NAT timeout prevention stopped (tube_id: {}, conversation_id: -)", tube_id);
}
}  // namespace

std::chrono::steady_clock::time_point next_periodic_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::duration period,
                                                         std::chrono::steady_clock::time_point now) {
    if (now < start) return start;
    return start + ((now - start) / period + 1) * period;
}

StatsTick fold_stats_sample(StatsCollectionState& state, const stack::RTCStatsReport& report,
                            std::chrono::steady_clock::time_point sample) {
    StatsTick out;
    out.pair = nominated_pair_sample(report);
    const double elapsed = std::chrono::duration<double>(sample - state.last_sample).count();
    out.bitrate_bps = bitrate_bps(state.last_bytes_sent + state.last_bytes_received,
                                  out.pair.bytes_sent + out.pair.bytes_received, elapsed);
    state.last_bytes_sent = out.pair.bytes_sent;
    state.last_bytes_received = out.pair.bytes_received;
    state.last_sample = sample;
    return out;
}

asio::awaitable<StatsTick> stats_collection_tick(std::shared_ptr<StatsCollectionState> state,
                                                 std::shared_ptr<stack::PeerConnection> pc, std::string tube_id,
                                                 std::string conv, std::optional<std::string> conversation_id) {
    StatsTick out;
    // Blocking probes, made on this worker: a bind and an address listing.
    out.ipv6_score = probe_ipv6_readiness();
    if (out.ipv6_score >= kIpv6ScoreWorthLogging)
        NQW_DEBUG(kPeerWatchTasksTarget, "[IPV6_MONITOR] Multiple IPv6 binding failures detected (count: {}) - normal on "
                           "macOS, may reduce candidate pool (tube_id: {}, conversation_id: {})",
                  out.ipv6_score, tube_id, conv);

    // Shared with the metrics collector's poll of this peer connection: one
    // report per period serves both.
    auto op = pc->get_shared_stats_report(stack::PeerConnection::StatsReader::PeerTask, kStatsPollInterval / 2);
    const auto shared = co_await std::move(op);
    const auto& report = shared.report;
    const auto sample = shared.taken;
    if (log::is_verbose_logging() && log::level_enabled(log::Level::Debug))
        for (const auto& [id, rec] : report)
            if (const auto* dc = rec.as<stack::DataChannelRecord>())
                NQW_DEBUG(kPeerWatchTasksTarget, "{}", data_channel_stats_line(tube_id, conv, *dc));

    const auto folded = fold_stats_sample(*state, report, sample);
    out.pair = folded.pair;
    out.bitrate_bps = folded.bitrate_bps;
    if (log::is_verbose_logging()) log_connection_metrics(tube_id, conv, conversation_id, out.pair, out.bitrate_bps);
    co_return out;
}

void start_stats_collection(const std::shared_ptr<WebRTCPeerConnection>& peer) {
    auto stop = std::make_shared<core::Latch>();
    core::spawn_logged(peer->executor(), core::RunsOn::NewStrand,
                       stats_collection_task(peer->tube_id(), peer->conversation_id(), peer, stop), kPeerWatchTasksTarget,
                       "Stats collection");
    peer->install_stats_task(std::move(stop));
    NQW_DEBUG(kPeerWatchTasksTarget, "Started stats collection task (tube_id: {}, conversation_id: {})", peer->tube_id(),
              or_dash(peer->conversation_id()));
}

void spawn_nat_timeout_prevention(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                  std::shared_ptr<core::Latch> stop) {
    core::spawn_logged(peer->executor(), core::RunsOn::NewStrand,
                       nat_timeout_prevention_task(peer->tube_id(), peer->keepalive_interval(), peer, std::move(stop)),
                       kPeerWatchTasksTarget, "NAT timeout prevention");
}

}  // namespace nqw::webrtc
