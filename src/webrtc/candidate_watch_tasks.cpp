#include "webrtc/candidate_watch_tasks.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sleep.hpp"
#include "core/logger.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kCandidateWatchTarget = "norvel_qel_webrtc::webrtc_core";
}  // namespace

const char* candidate_pair_state_name(const std::string& s) noexcept {
    if (s == "waiting") return "Waiting";
    if (s == "in-progress") return "InProgress";
    if (s == "failed") return "Failed";
    if (s == "succeeded") return "Succeeded";
    return "Unspecified";
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

asio::awaitable<void> low_candidate_count_check(std::string tube_id, std::weak_ptr<WebRTCPeerConnection> weak,
                                                std::chrono::steady_clock::duration delay) {
    auto wait = core::sleep_for(delay);
    co_await std::move(wait);
    auto peer = weak.lock();
    if (!peer) co_return;
    const auto n = peer->remote_candidate_count();
    if (n >= kEnoughRemoteCandidates) co_return;
    const auto first = peer->first_remote_candidate_ms();
    std::uint64_t elapsed_s = 0;
    if (first != 0) {
        const auto now = monotonic_ms();
        elapsed_s = now > first ? (now - first) / 1000 : 0;
    }
    NQW_WARN(kCandidateWatchTarget, "[LOW_CANDIDATE_COUNT] Received only {} remote candidates after {}s (tube_id: {}) - "
                      "connection may fail (conversation_id: -)",
             n, elapsed_s, tube_id);
}

void log_connectivity_snapshot(const std::string& tube_id, const stack::RTCStatsReport& report,
                               stack::IceConnectionState ice, stack::PeerConnectionState peer) {
    std::size_t pairs = 0, channels = 0;
    const bool detail = log::is_verbose_logging() && log::level_enabled(log::Level::Debug);
    for (const auto& [id, rec] : report) {
        if (const auto* pair = rec.as<stack::CandidatePairRecord>()) {
            ++pairs;
            if (detail)
                NQW_DEBUG(kCandidateWatchTarget, "Candidate pair (tube_id: {}, pair_id: {}, state: {}, conversation_id: -)",
                          tube_id, quoted(id), candidate_pair_state_name(pair->state));
        } else if (rec.as<stack::DataChannelRecord>()) {
            ++channels;
        }
    }
    NQW_DEBUG(kCandidateWatchTarget, "[CONNECTIVITY_DEBUG] Data channel connectivity (tube_id: {}, candidate_pairs: {}, "
                       "data_channels: {}, ice_state: {}, peer_state: {}, conversation_id: -)",
              tube_id, pairs, channels, stack::ice_connection_state_name(ice), stack::peer_connection_state_name(peer));
    if (pairs == 0)
        NQW_DEBUG(kCandidateWatchTarget, "[CONNECTIVITY_DEBUG] NO CANDIDATE PAIRS FORMED! Data channel connectivity "
                           "impossible. Check that both local and remote candidates are being added. (tube_id: {}, "
                           "conversation_id: -)",
                  tube_id);
}

asio::awaitable<void> connectivity_debug_task(std::shared_ptr<stack::PeerConnection> pc, std::string tube_id) {
    auto wait = core::sleep_for(kCandidateReportDelay);
    co_await std::move(wait);
    auto op = pc->get_stats_report();
    const auto report = co_await std::move(op);
    log_connectivity_snapshot(tube_id, report, pc->ice_connection_state(), pc->connection_state());
}

asio::awaitable<void> post_flush_connectivity_check(std::shared_ptr<stack::PeerConnection> pc, std::string tube_id,
                                                    std::string conversation, std::size_t flushed) {
    auto wait = core::sleep_for(kCandidateReportDelay);
    co_await std::move(wait);
    auto op = pc->get_stats_report();
    (void)co_await std::move(op);
    NQW_DEBUG(kCandidateWatchTarget, "Triggered ICE connectivity check after flushing {} buffered trickle candidates "
                       "(tube_id: {}, conversation_id: {})",
              flushed, tube_id, conversation);
}

}  // namespace nqw::webrtc
