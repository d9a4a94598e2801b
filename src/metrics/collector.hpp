#pragma once
// The process-wide metrics collector: one entry per registered conversation,
// fed by the data path and read as copies by the host, the control channel
// and the export.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "core/read_mostly_mutex.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "metrics/alerts.hpp"
#include "metrics/records.hpp"
#include "metrics/sliding_window.hpp"
#include "metrics/tube_sweeper.hpp"
#include "webrtc/stack/stats.hpp"

namespace nqw::metrics {

struct ConnectionEntry;

// How often the background tasks run.
struct TaskPeriods {
    Duration aggregation = std::chrono::seconds(10);
    Duration stats_collection = std::chrono::seconds(5);
    Duration cleanup = std::chrono::seconds(300);
    // Read again before every sweep; empty means the environment setting.
    std::function<Duration()> sweep_interval;
};

struct CollectorOptions {
    TaskPeriods periods;
    AlertManager::NowFn utc_now;                     // empty: the system clock
    std::function<MonoClock::time_point()> mono_now;  // empty: the steady clock
};

class MetricsCollector {
public:
    MetricsCollector();
    explicit MetricsCollector(CollectorOptions options);
    ~MetricsCollector();
    MetricsCollector(const MetricsCollector&) = delete;
    MetricsCollector& operator=(const MetricsCollector&) = delete;

    // Runs the four background tasks on the process's runtime: the current
    // one (built here when a non-runtime thread finds none) and every one
    // built after a runtime shutdown. Safe to call again; a no-op after
    // shutdown().
    static void start_background_tasks(const std::shared_ptr<MetricsCollector>& self);
    // The tasks end at their next tick and are not started again until
    // resume_background_tasks.
    void shutdown();
    // After a shutdown: the tasks run again on the current runtime (a new
    // generation, so ticking leftovers of the old one end). A no-op otherwise.
    static void resume_background_tasks(const std::shared_ptr<MetricsCollector>& self);
    // The registry's view for the statistics collection, the clean-up and the
    // stale-tube sweeper; until one is installed those passes find no tubes
    // and change nothing.
    void set_tube_sweeper(std::shared_ptr<TubeSweeper> sweeper);

    // Starts the conversation's entry afresh, replacing any earlier one.
    void register_connection(const std::string& conversation_id, const std::string& tube_id);
    // Also removes the conversation's active alerts.
    void unregister_connection(const std::string& conversation_id);
    // Every entry and the aggregate; alerts stay.
    void clear_all_connections();

    // The recorders do nothing for a conversation that is not registered.
    void record_message_sent(const std::string& conversation_id, std::uint64_t bytes,
                             std::optional<Duration> latency);
    void record_message_received(const std::string& conversation_id, std::uint64_t bytes,
                                 std::optional<Duration> latency);
    void record_error(const std::string& conversation_id, std::string_view error_type);
    void record_turn_allocation(const std::string& conversation_id, double allocation_ms, bool success);
    void record_ice_gathering_start(const std::string& conversation_id, UnixMs at);
    void record_ice_gathering_complete(const std::string& conversation_id, UnixMs at);

    // Folds one statistics report of the conversation's peer connection into
    // its record: counters, RTT, candidates, bitrate, loss, quality, and at
    // most every 30 s its alerts. Reports less than 0.5 s after the last
    // fold are dropped (webrtc_stats.cpp).
    void update_webrtc_stats(const std::string& conversation_id, const webrtc::stack::RTCStatsReport& report);

    std::optional<ConnectionMetrics> get_connection_metrics(const std::string& conversation_id) const;
    // The first entry of the tube met in the map's order.
    std::optional<ConnectionMetrics> get_connection_metrics_by_tube(const std::string& tube_id) const;
    AggregatedMetrics get_aggregated_metrics() const;
    MetricsExport export_snapshot() const;
    // The snapshot as indented JSON; fails only on text that is not UTF-8.
    Result<std::string> export_metrics_json() const;

    std::size_t connection_count() const;
    // Registered conversations of one tube.
    std::size_t tube_connection_count(const std::string& tube_id) const;
    MonoClock::time_point start_time() const noexcept { return start_time_; }
    // Since the collector was built; zero if the clock reads earlier.
    Duration uptime() const;
    AlertManager& alert_manager() noexcept { return alert_manager_; }
    const AlertManager& alert_manager() const noexcept { return alert_manager_; }

private:
    friend struct CollectorProbe;  // tests read live entries through it
    using Map = std::unordered_map<std::string, std::unique_ptr<ConnectionEntry>>;

    UtcTime utc_now() const { return utc_now_ ? utc_now_() : UtcClock::now(); }
    MonoClock::time_point mono_now() const { return mono_now_ ? mono_now_() : MonoClock::now(); }
    // Counts one message into the entry; false when the id is not registered.
    bool count_message(const std::string& conversation_id, std::uint64_t bytes,
                       std::optional<Duration> latency, bool sent, std::uint64_t& count);

    // Background tasks (background_tasks.cpp).
    void start_tasks_on(const std::shared_ptr<MetricsCollector>& self, const core::RuntimeRef& rt);
    bool tasks_current(std::uint64_t generation) const noexcept;
    static asio::awaitable<void> run_periodic(std::shared_ptr<MetricsCollector> self, std::uint64_t generation,
                                              Duration period, std::string_view exit_line,
                                              asio::awaitable<void> (MetricsCollector::*pass)());
    static asio::awaitable<void> run_sweeper(std::shared_ptr<MetricsCollector> self, std::uint64_t generation);
    asio::awaitable<void> aggregation_pass();
    asio::awaitable<void> cleanup_pass();
    asio::awaitable<void> stats_collection_pass();
    asio::awaitable<void> stale_tube_sweep();
    // One (conversation, tube) of the statistics collection (background_passes.cpp).
    asio::awaitable<bool> collect_one(std::shared_ptr<TubeSweeper> sweeper, std::string conversation_id,
                                      std::string tube_id);
    bool is_registered(const std::string& conversation_id) const;
    std::shared_ptr<TubeSweeper> tube_sweeper() const;

    const TaskPeriods periods_;
    const AlertManager::NowFn utc_now_;
    const std::function<MonoClock::time_point()> mono_now_;
    const MonoClock::time_point start_time_;

    // Shared on every recorded message, exclusive for membership and folds.
    mutable core::ReadMostlyMutex connections_m_;
    Map connections_;
    AlertManager alert_manager_;
    mutable std::shared_mutex aggregated_m_;
    AggregatedMetrics aggregated_;
    std::atomic<bool> idle_logged_{false};
    mutable std::mutex sweeper_m_;
    std::shared_ptr<TubeSweeper> sweeper_;

    // Which runtime the tasks run on; a newer generation ends older tasks.
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::mutex tasks_m_;
    bool stopped_ = false;
    bool hook_registered_ = false;
    std::weak_ptr<core::Runtime> tasks_runtime_;
};

// The process-wide collector, built on first use, which also starts its
// background tasks.
const std::shared_ptr<MetricsCollector>& METRICS_COLLECTOR();

}  // namespace nqw::metrics
