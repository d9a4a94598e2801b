#include "metrics/tube_sweeper.hpp"

#include <utility>

#include "core/logger.hpp"

namespace nqw::metrics {
namespace {
constexpr std::string_view kRegistryTarget = "norvel_qel_webrtc::tube_registry";
constexpr auto kIdleLimit = std::chrono::seconds(300);

std::string conversation_text(const std::shared_ptr<SweptTube>& tube) {
    auto c = tube ? tube->conversation_id() : std::nullopt;
    return c ? *c : std::string("-");
}

const char* state_name(webrtc::stack::PeerConnectionState s) {
    using S = webrtc::stack::PeerConnectionState;
    switch (s) {
        case S::New: return "New";
        case S::Connecting: return "Connecting";
        case S::Connected: return "Connected";
        case S::Disconnected: return "Disconnected";
        case S::Failed: return "Failed";
        case S::Closed: return "Closed";
    }
    return "Unspecified";
}
}  // namespace

std::string peer_state_debug(const std::optional<webrtc::stack::PeerConnectionState>& state) {
    if (!state) return "None";
    return std::string("Some(") + state_name(*state) + ")";
}

asio::awaitable<std::vector<std::string>> close_stale_tubes(std::shared_ptr<TubeSweeper> sweeper) {
    std::vector<std::string> candidates;
    for (const std::string& id : sweeper->tube_ids()) {
        auto tube = sweeper->find_tube(id);
        if (!tube) continue;
        std::string conv = conversation_text(tube);
        auto terminal_op = tube->is_empty_and_terminal();
        const bool terminal = co_await std::move(terminal_op);
        if (terminal) {
            NQW_DEBUG(kRegistryTarget, "Detected stale tube (tube_id: {}, conversation_id: {})", id, conv);
            candidates.push_back(id);
            continue;
        }
        // A tube with channels is never a candidate.
        auto channels_op = tube->has_channels();
        const bool channels = co_await std::move(channels_op);
        if (!channels && tube->is_inactive_for(kIdleLimit)) {
            NQW_DEBUG(kRegistryTarget, "Detected empty+inactive tube (tube_id: {}, conversation_id: {})", id, conv);
            candidates.push_back(id);
        }
    }
    // Closes start only once the walk is over.
    std::vector<std::string> closed;
    for (const std::string& id : candidates) {
        std::string conv = conversation_text(sweeper->find_tube(id));
        NQW_DEBUG(kRegistryTarget, "Auto-closing stale tube (tube_id: {}, conversation_id: {})", id, conv);
        auto close = sweeper->close_tube(id);
        auto st = co_await std::move(close);
        if (!st.ok()) {
            NQW_WARN(kRegistryTarget, "Failed to auto-close stale tube: {} (tube_id: {}, conversation_id: {})",
                     st.message(), id, conv);
            continue;
        }
        NQW_INFO(kRegistryTarget, "Successfully auto-closed stale tube (tube_id: {}, conversation_id: {})", id, conv);
        closed.push_back(id);
    }
    co_return closed;
}

}  // namespace nqw::metrics
