// A channel leaving its tube, and the close of a tube left without channels.
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

asio::awaitable<void> Tube::deregister_channel(std::string name, bool skip_zombie_check) {
    auto self = shared_from_this();
    const std::string& conv = self->conversation_or_dash();
    enum class Outcome { Missing, Removed };
    bool now_empty = false;
    // Removed even while the tube closes: its close waits for the registered
    // channels to leave.
    const Outcome o = self->active_channels_.with([&](auto& m) {
        auto it = m.find(name);
        if (it == m.end()) return Outcome::Missing;
        // Under the lock, so a channel registered meanwhile is not unregistered.
        tube_services().unregister_connection(name);
        m.erase(it);
        now_empty = m.empty();
        return Outcome::Removed;
    });
    if (o == Outcome::Missing) {
        NQW_DEBUG(kTubeTarget, "Attempted to deregister channel that wasn't registered (tube_id: {}, conversation_id: {}, channel_name: {})",
                  self->id, conv, name);
        co_return;
    }
    NQW_DEBUG(kTubeTarget, "Unregistered channel from metrics system (tube_id: {}, conversation_id: {}, channel_name: {})",
              self->id, conv, name);
    NQW_INFO(kTubeTarget, "Deregistered channel from tube (tube_id: {}, conversation_id: {}, channel_name: {})",
             self->id, conv, name);
    if (!now_empty || skip_zombie_check) co_return;
    auto pc = self->peer_connection();
    if (!pc || !pc->peer_connection()) co_return;
    using S = webrtc::stack::PeerConnectionState;
    const S state = pc->peer_connection()->connection_state();
    const bool candidate = (state == S::Connected || state == S::Failed || state == S::Closed) && !pc->is_closing();
    if (!candidate) co_return;
    NQW_INFO(kTubeTarget, "Last channel deregistered on a terminal/active tube — auto-closing to prevent zombie (tube_id: {}, conversation_id: {})",
             self->id, conv);
    core::spawn_logged(self->executor(), core::RunsOn::NewStrand, auto_close_zombie_tube(self->id), kTubeTarget,
                       "Zombie tube auto-close");
}

bool Tube::claim_channel_closed(const std::string& name) {
    return channel_closed_claims_.with([&](auto& claimed) { return claimed.insert(name).second; });
}

void Tube::release_channel_closed_claim(const std::string& name) {
    channel_closed_claims_.with([&](auto& claimed) { claimed.erase(name); });
}

asio::awaitable<void> Tube::remove_shutdown_notifier(std::string name) {
    auto self = shared_from_this();
    std::shared_ptr<core::Latch> removed = self->channel_shutdown_notifiers_.with([&](auto& m) {
        std::shared_ptr<core::Latch> out;
        auto it = m.find(name);
        if (it == m.end()) return out;
        out = std::move(it->second);
        m.erase(it);
        if (!out) out = std::make_shared<core::Latch>();  // found, even if empty
        return out;
    });
    self->channel_runs_.with([&](auto& m) { m.erase(name); });
    if (removed)
        NQW_DEBUG(kTubeTarget, "Removed shutdown notifier for channel (tube_id: {}, conversation_id: {}, channel_name: {})",
                  self->id, self->conversation_or_dash(), name);
    else
        NQW_DEBUG(kTubeTarget, "No shutdown signal found to remove for channel (tube_id: {}, conversation_id: {}, channel_name: {})",
                  self->id, self->conversation_or_dash(), name);
    co_return;
}

asio::awaitable<void> auto_close_zombie_tube(std::string tube_id) {
    auto services = tube_services();
    auto tube = services.lookup_tube(tube_id);
    if (!tube) co_return;
    if (tube->has_channels()) {
        NQW_DEBUG(kTubeTarget, "Auto-close cancelled — new channel arrived after deregister (tube_id: {}, conversation_id: {})",
                  tube->id, tube->conversation_or_dash());
        co_return;
    }
    const std::string conv = tube->conversation_or_dash();
    tube.reset();
    auto close = services.close_tube_via_actor(tube_id, std::nullopt);
    auto st = co_await std::move(close);
    if (!st.ok())
        NQW_WARN(kTubeTarget, "Auto-close of zombie tube failed: {} (tube_id: {}, conversation_id: {})",
                 st.error().message, tube_id, conv);
}

}  // namespace nqw::tube
