#include "webrtc/peer_watch_tasks.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kPeerWatchTasksTarget = "norvel_qel_webrtc::webrtc_core";

asio::awaitable<void> watch_sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> stats_collection_task(std::string tube_id, std::string conv,
                                            std::weak_ptr<WebRTCPeerConnection> weak) {
    for (;;) {
        {
            auto peer = weak.lock();
            if (!peer || peer->is_closing()) {
                NQW_DEBUG(kPeerWatchTasksTarget, "Stats collection stopping due to connection closing (tube_id: {}, "
                                   "conversation_id: {})",
                          tube_id, conv);
                break;
            }
            auto pc = peer->peer_connection();
            peer.reset();
            auto op = pc->get_stats();
            (void)co_await std::move(op);
        }
        auto wait = watch_sleep_for(kStatsPollInterval);
        co_await std::move(wait);
    }
    NQW_DEBUG(kPeerWatchTasksTarget, "Stats collection task finished (tube_id: {}, conversation_id: {})", tube_id, conv);
}

bool terminal(stack::PeerConnectionState s) {
    return s == stack::PeerConnectionState::Failed || s == stack::PeerConnectionState::Closed;
}

asio::awaitable<void> nat_timeout_prevention_task(std::string tube_id, std::chrono::milliseconds interval,
                                                  std::weak_ptr<WebRTCPeerConnection> weak,
                                                  std::shared_ptr<asio::cancellation_signal> generation) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    NQW_DEBUG(kPeerWatchTasksTarget, "NAT timeout prevention active - ensuring periodic activity every {} seconds (tube_id: {}, "
                       "interval_minutes: {}, conversation_id: -)",
              secs, tube_id, secs / 60);
    auto last_check = std::chrono::steady_clock::now();
    for (;;) {
        auto peer = weak.lock();
        if (!peer || !peer->is_current_keepalive(generation)) break;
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
        auto wait = watch_sleep_for(interval);
        co_await std::move(wait);
    }
    NQW_INFO(kPeerWatchTasksTarget, "NAT timeout prevention stopped (tube_id: {}, conversation_id: -)", tube_id);
}
}  // namespace

void start_stats_collection(const std::shared_ptr<WebRTCPeerConnection>& peer) {
    auto handle = std::make_shared<asio::cancellation_signal>();
    core::spawn_logged(peer->executor(), core::RunsOn::NewStrand,
                       stats_collection_task(peer->tube_id(), or_dash(peer->conversation_id()), peer), kPeerWatchTasksTarget,
                       "Stats collection");
    peer->install_stats_task(std::move(handle));
    NQW_DEBUG(kPeerWatchTasksTarget, "Started stats collection task (tube_id: {}, conversation_id: {})", peer->tube_id(),
              or_dash(peer->conversation_id()));
}

void spawn_nat_timeout_prevention(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                  std::shared_ptr<asio::cancellation_signal> generation) {
    core::spawn_logged(peer->executor(), core::RunsOn::NewStrand,
                       nat_timeout_prevention_task(peer->tube_id(), peer->keepalive_interval(), peer, std::move(generation)),
                       kPeerWatchTasksTarget, "NAT timeout prevention");
}

}  // namespace nqw::webrtc
