#pragma once
// What the collector's background tasks need of the tube registry, which
// sits above the metrics and installs an implementation
// (MetricsCollector::set_tube_sweeper): its tubes by id, and their close.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "webrtc/stack/stats.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::metrics {

// One registered tube.
class SweptTube {
public:
    virtual ~SweptTube() = default;
    virtual std::string id() const = 0;
    virtual std::optional<std::string> conversation_id() const = 0;
    // At least one registered channel.
    virtual asio::awaitable<bool> has_channels() = 0;
    // No channels and the status Failed, Closed or Disconnected.
    virtual asio::awaitable<bool> is_empty_and_terminal() = 0;
    // Has a peer connection whose last activity lies strictly more than `d`
    // back; never waits.
    virtual bool is_inactive_for(std::chrono::milliseconds d) const = 0;
    // None without a peer connection.
    virtual asio::awaitable<std::optional<webrtc::stack::PeerConnectionState>> get_connection_state() = 0;
    // Fails with "No peer connection available for stats" without one.
    virtual asio::awaitable<Result<webrtc::stack::RTCStatsReport>> get_connection_stats() = 0;
};

class TubeSweeper {
public:
    virtual ~TubeSweeper() = default;
    // A copy of the ids in the registry's tube map.
    virtual std::vector<std::string> tube_ids() = 0;
    // Looked up directly in the map, never through the actor; null when gone.
    virtual std::shared_ptr<SweptTube> find_tube(const std::string& tube_id) = 0;
    // Closes through the registry actor with the reason Timeout and waits
    // for the answer.
    virtual asio::awaitable<Status> close_tube(const std::string& tube_id) = 0;
};

// The clean-up's sweep of the registry: closes, after walking every tube,
// those without channels that are terminal or inactive for 300 s; gives the
// ids it closed. The registry's close_stale_tubes is this over its tubes.
asio::awaitable<std::vector<std::string>> close_stale_tubes(std::shared_ptr<TubeSweeper> sweeper);

// "Some(Failed)", "None": the state as the stale-tube records write it.
std::string peer_state_debug(const std::optional<webrtc::stack::PeerConnectionState>& state);

}  // namespace nqw::metrics
