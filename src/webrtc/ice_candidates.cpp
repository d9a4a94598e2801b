// Local candidates to the host, remote candidates into the stack.
#include <sstream>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "webrtc/candidate_pair_check.hpp"
#include "webrtc/candidate_watch_tasks.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kIceCandidatesTarget = "norvel_qel_webrtc::webrtc_core";

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Seconds from the first candidate (`first_ms`, 0 when none came) to now.
double seconds_since_first(std::uint64_t first_ms) {
    if (!first_ms) return 0.0;
    auto now = monotonic_ms();
    return now > first_ms ? static_cast<double>(now - first_ms) / 1000.0 : 0.0;
}

// The stack's own thread must not wait: the flush runs as a task.
asio::awaitable<void> flush_after_signaling_change(std::shared_ptr<WebRTCPeerConnection> self) {
    if (!self || !self->peer_connection()->remote_description()) co_return;
    NQW_DEBUG(kIceCandidatesTarget, "Remote description set after signaling state change, flushing buffered INCOMING "
                       "ICE candidates (tube_id: {}, conversation_id: {})",
              self->tube_id(), or_dash(self->conversation_id()));
    auto op = self->flush_buffered_incoming_ice_candidates();
    co_await std::move(op);
}
}  // namespace

std::string format_candidate_line(const stack::IceCandidate& c) {
    auto lower = [](std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    std::string line = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, lower(c.protocol),
                                   c.priority, c.address, c.port, lower(c.type));
    if (!c.related_address.empty()) line += fmt::format(" raddr {} rport {}", c.related_address, c.related_port);
    return line;
}

void log_candidate_debug(const std::string& tube_id, const std::string& candidate, const char* direction) {
    if (candidate.empty()) {
        NQW_DEBUG(kIceCandidatesTarget, "[CANDIDATE_DEBUG] {} end-of-candidates signal (tube_id: {}, conversation_id: -)", direction,
                  tube_id);
        return;
    }
    auto w = words(candidate);
    if (w.size() < 8) {
        NQW_DEBUG(kIceCandidatesTarget, "[CANDIDATE_DEBUG] {} malformed candidate (tube_id: {}, candidate: {}, conversation_id: -)",
                  direction, tube_id, candidate);
        return;
    }
    NQW_DEBUG(kIceCandidatesTarget,
              "[CANDIDATE_DEBUG] {} candidate (tube_id: {}, type: {}, ip: {}, port: {}, protocol: {}, priority: {}, "
              "conversation_id: -)",
              direction, tube_id, w[7], w[4], w[5], w[2], w[3]);
    if (w[7] == "relay")
        NQW_DEBUG(kIceCandidatesTarget, "[TURN_DEBUG] TURN relay candidate {} (tube_id: {}, relay_ip: {}, relay_port: {}, "
                           "conversation_id: -)",
                  direction, tube_id, w[4], w[5]);
}

void WebRTCPeerConnection::on_local_candidate(const std::optional<stack::IceCandidate>& c) {
    const auto& conv = or_dash(conversation_id_);
    if (c) {
        if (first_local_candidate_ms_.load() == 0) {
            std::uint64_t expected = 0, now = std::max<std::uint64_t>(monotonic_ms(), 1);
            if (first_local_candidate_ms_.compare_exchange_strong(expected, now)) {
                NQW_DEBUG(kIceCandidatesTarget, "ICE gathering started (tube_id: {}, conversation_id: {})", tube_id_, conv);
                // The collector's gathering instants are wall-clock times (the
                // tube's gathering handler records into the same record).
                if (conversation_id_) services().record_ice_gathering_start(*conversation_id_, core::unix_ms_now());
            }
        }
        auto n = local_candidate_count_.fetch_add(1) + 1;
        std::string line = format_candidate_line(*c);
        NQW_DEBUG(kIceCandidatesTarget, "ICE candidate gathered (tube_id: {}, candidate: {}, count: {}, conversation_id: {})", tube_id_,
                  line, n, conv);
        log_candidate_debug(tube_id_, line, "OUTGOING");
        NQW_DEBUG(kIceCandidatesTarget, "Sending ICE candidate immediately (trickle ICE) (tube_id: {}, conversation_id: {})", tube_id_,
                  conv);
        send_signal("icecandidate", std::move(line));
        return;
    }
    auto total = local_candidate_count_.load();
    double secs = seconds_since_first(first_local_candidate_ms_.load());
    NQW_DEBUG(kIceCandidatesTarget, "ICE gathering complete (tube_id: {}, total_candidates: {}, duration: {:.1f}s, conversation_id: {})",
              tube_id_, total, secs, conv);
    if (conversation_id_) services().record_ice_gathering_complete(*conversation_id_, core::unix_ms_now());
    send_signal("icecandidate", "");
}

void WebRTCPeerConnection::setup_ice_candidate_handler() {
    const auto& conv = or_dash(conversation_id_);
    if (!trickle_ice_) {
        NQW_DEBUG(kIceCandidatesTarget, "Not setting up ICE candidate handler - trickle ICE is disabled (tube_id: {}, "
                           "conversation_id: {})",
                  tube_id_, conv);
        return;
    }
    NQW_DEBUG(kIceCandidatesTarget, "Setting up ICE candidate handler (tube_id: {}, conversation_id: {})", tube_id_, conv);
    peer_connection_->on_ice_candidate([](std::optional<stack::IceCandidate>) {});
    std::weak_ptr<WebRTCPeerConnection> weak = shared_from_this();
    peer_connection_->on_signaling_state_change([weak](stack::SignalingState s) {
        auto self = weak.lock();
        if (!self) return;
        NQW_DEBUG(kIceCandidatesTarget, "Signaling state changed to: {} (tube_id: {}, conversation_id: {})", signaling_state_name(s),
                  self->tube_id(), or_dash(self->conversation_id()));
        self->stack_events().post(StackEventSerial::Kind::State, [weak] {
            return flush_after_signaling_change(weak.lock());
        });
    });
    peer_connection_->on_ice_candidate([weak](std::optional<stack::IceCandidate> c) {
        auto self = weak.lock();
        if (!self || self->is_closing()) return;
        NQW_DEBUG(kIceCandidatesTarget, "on_ice_candidate triggered (tube_id: {}, conversation_id: {})", self->tube_id(),
                  or_dash(self->conversation_id()));
        // The end of candidates is never dropped, however full the queue.
        const auto kind = c ? StackEventSerial::Kind::Candidate : StackEventSerial::Kind::State;
        self->stack_events().post(kind, [weak, c = std::move(c)]() -> asio::awaitable<void> {
            if (auto p = weak.lock(); p && !p->is_closing()) p->on_local_candidate(c);
            co_return;
        });
    });
}

asio::awaitable<void> WebRTCPeerConnection::flush_buffered_incoming_ice_candidates() {
    const auto& conv = or_dash(conversation_id_);
    NQW_DEBUG(kIceCandidatesTarget, "flush_buffered_incoming_ice_candidates called (tube_id: {}, conversation_id: {})", tube_id_, conv);
    std::vector<std::string> taken;
    {
        std::lock_guard lk(candidates_mu_);
        taken.swap(buffered_incoming_ice_candidates_);
    }
    if (taken.empty()) {
        NQW_DEBUG(kIceCandidatesTarget, "No buffered incoming ICE candidates to flush (tube_id: {}, conversation_id: {})", tube_id_,
                  conv);
        co_return;
    }
    NQW_WARN(kIceCandidatesTarget, "Flushing {} buffered incoming ICE candidates (tube_id: {}, count: {}, conversation_id: {})",
             taken.size(), tube_id_, taken.size(), conv);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& c = taken[i];
        if (c.empty()) {
            NQW_DEBUG(kIceCandidatesTarget, "Skipping empty buffered candidate (tube_id: {}, index: {}, conversation_id: {})", tube_id_,
                      i, conv);
            continue;
        }
        auto op = peer_connection_->add_ice_candidate(c);
        auto st = co_await std::move(op);
        if (st.ok())
            NQW_INFO(kIceCandidatesTarget, "Successfully added buffered incoming ICE candidate (tube_id: {}, candidate: {}, index: {}, "
                              "conversation_id: {})",
                     tube_id_, c, i, conv);
        else
            NQW_ERROR(kIceCandidatesTarget, "Failed to add buffered incoming ICE candidate (tube_id: {}, candidate: {}, error: {}, "
                               "index: {}, conversation_id: {})",
                      tube_id_, c, st.error().to_string(), i, conv);
    }
    if (trickle_ice_)
        core::spawn_logged(executor_, core::RunsOn::NewStrand,
                           post_flush_connectivity_check(peer_connection_, tube_id_, conv, taken.size()),
                           kIceCandidatesTarget, "Post-flush connectivity check");
}

asio::awaitable<Result<void>> WebRTCPeerConnection::add_ice_candidate(std::string candidate) {
    if (is_closing_.load()) co_return Result<void>(Error{"Ignoring ice_candidate, The connection is closing"});
    const auto& conv = or_dash(conversation_id_);
    if (log::is_verbose_logging())
        NQW_DEBUG(kIceCandidatesTarget, "add_ice_candidate called (tube_id: {}, candidate: {}, conversation_id: {})", tube_id_,
                  candidate, conv);
    bool have_local = peer_connection_->local_description().has_value();
    {
        // Decided under the buffer lock, so a flush cannot slip in between.
        std::lock_guard lk(candidates_mu_);
        if (!peer_connection_->remote_description()) {
            buffered_incoming_ice_candidates_.push_back(candidate);
            NQW_WARN(kIceCandidatesTarget, "Descriptions not ready (local: {}, remote: {}), buffering incoming ICE candidate (total "
                              "buffered: {}) (tube_id: {}, candidate: {}, conversation_id: {})",
                     have_local, false, buffered_incoming_ice_candidates_.size(), tube_id_, candidate, conv);
            co_return Result<void>{};
        }
    }
    if (candidate.empty()) {
        auto total = remote_candidate_count_.load();
        double secs = seconds_since_first(first_remote_candidate_ms_.load());
        if (log::is_verbose_logging())
            NQW_DEBUG(kIceCandidatesTarget, "Remote ICE gathering complete (tube_id: {}, total_remote_candidates: {}, duration: "
                               "{:.1f}s, conversation_id: {})",
                      tube_id_, total, secs, conv);
        if (total == 1 || total == 2)
            NQW_WARN(kIceCandidatesTarget, "[LOW_CANDIDATE_COUNT] Remote peer sent only {} candidates - connection quality may be "
                              "degraded (tube_id: {}, conversation_id: {})",
                     total, tube_id_, conv);
        co_return Result<void>{};
    }
    if (first_remote_candidate_ms_.load() == 0) {
        std::uint64_t expected = 0;
        if (first_remote_candidate_ms_.compare_exchange_strong(expected, std::max<std::uint64_t>(monotonic_ms(), 1)))
            NQW_DEBUG(kIceCandidatesTarget, "Started receiving remote ICE candidates (tube_id: {}, conversation_id: {})", tube_id_, conv);
    }
    auto n = remote_candidate_count_.fetch_add(1) + 1;
    if (n == 1)
        core::spawn_logged(executor_, core::RunsOn::NewStrand, low_candidate_count_check(tube_id_, weak_from_this()),
                           kIceCandidatesTarget, "Low candidate count check");
    NQW_DEBUG(kIceCandidatesTarget, "Received remote ICE candidate #{} (tube_id: {}, conversation_id: {})", n, tube_id_, conv);
    auto w = words(candidate);
    std::string type = "unknown";
    if (w.size() >= 2)
        for (std::size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == "typ") {
                type = w[i + 1];
                break;
            }
    std::string family = w.size() >= 5 ? (w[4].find(':') != std::string::npos ? "ipv6" : "ipv4") : "unknown";
    NQW_INFO(kIceCandidatesTarget, "Remote ICE candidate #{}: typ={} family={} (tube_id: {}, conversation_id: {})", n, type, family,
             tube_id_, conv);
    auto op = peer_connection_->add_ice_candidate(candidate);
    auto st = co_await std::move(op);
    if (!st.ok()) {
        NQW_ERROR(kIceCandidatesTarget, "Failed to add ICE candidate immediately (tube_id: {}, error: {}, conversation_id: {})",
                  tube_id_, st.error().to_string(), conv);
        co_return Result<void>(Error{"Failed to add ICE candidate: " + st.error().to_string()});
    }
    log_candidate_debug(tube_id_, candidate, "INCOMING");
    start_candidate_pair_test(executor_, tube_id_, conv, candidate);
    if (trickle_ice_)
        core::spawn_logged(executor_, core::RunsOn::NewStrand, connectivity_debug_task(peer_connection_, tube_id_),
                           kIceCandidatesTarget, "Connectivity debug");
    co_return Result<void>{};
}

}  // namespace nqw::webrtc
