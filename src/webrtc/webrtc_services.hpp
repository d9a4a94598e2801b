#pragma once
// What the peer-connection modules need of their neighbours (signal queue,
// resource manager, metrics, settings), reached through replaceable hooks so
// the tube and the registry can plug in their own when they exist.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/signal_message.hpp"
#include "core/result.hpp"

namespace nqw::webrtc {

// One signal to the host (the shared record); only the first five fields reach it.
using SignalMessage = ::nqw::SignalMessage;
// Pushes without waiting; false when the queue is closed.
using SignalSender = std::function<bool(SignalMessage)>;

// The part of the process-wide resource limits used here.
struct ResourceLimitsView {
    std::uint32_t max_concurrent_ice_agents = 100000;
    std::uint32_t max_interfaces_per_agent = 8;
    std::chrono::milliseconds ice_gather_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds nat_keepalive_interval = std::chrono::seconds(60);
};

// One unit of the ICE-agent budget; releasing it returns the unit.
class IceAgentPermit {
public:
    virtual ~IceAgentPermit() = default;
};

// What the statistics task prints of a conversation's metrics record.
struct ConnectionMetricsView {
    std::chrono::system_clock::time_point established_at;
    std::optional<double> end_to_end_latency_ms;
    std::optional<double> vrelay_to_gateway_latency_ms;
    // Candidate types of the selected pair ("host", "relay", ...), when one is known.
    std::optional<std::pair<std::string, std::string>> candidate_types;
};

struct Services {
    std::function<ResourceLimitsView()> read_resource_limits;
    // Never waits; the error text is the exhaustion message.
    std::function<Result<std::unique_ptr<IceAgentPermit>>()> acquire_ice_agent_permit;
    std::function<void(const std::string& conversation_id, double unix_ms)> record_ice_gathering_start;
    std::function<void(const std::string& conversation_id, double unix_ms)> record_ice_gathering_complete;
    std::function<void(const std::string& conversation_id)> unregister_connection;
    // The record of the tube (else of its conversation); none without metrics.
    std::function<std::optional<ConnectionMetricsView>(const std::string& tube_id,
                                                       const std::optional<std::string>& conversation_id)>
        connection_metrics;
};
// The hooks in use (defaults: the process-wide resource manager; no metrics
// until the metrics collector installs its own).
Services& services();
void install_services(Services s);

// Milliseconds on the process-wide monotonic base (core::monotonic_ms).
std::uint64_t monotonic_ms();
// Fresh UUID version 4, hyphenated lower case.
std::string new_uuid_v4();

// Settings read from the environment at each use (the shared getters).
std::chrono::nanoseconds peer_connection_close_timeout();
std::vector<std::string> connectivity_check_endpoints();

inline const std::string& or_dash(const std::optional<std::string>& s) {
    static const std::string dash = "-";
    return s ? *s : dash;
}

// Runs `op` bounded by `limit`; nullopt when the bound expired first.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(op) || std::move(wait));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(op) || std::move(wait));
    co_return r.index() == 0;
}

}  // namespace nqw::webrtc
