// One pass of each background task: the aggregate, the statistics
// collection, the clean-up and the stale-tube sweep.
#include <mutex>
#include <unordered_set>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "metrics/collector.hpp"
#include "metrics/connection_entry.hpp"

namespace nqw::metrics {
namespace {

constexpr std::string_view kBackgroundPassesTarget = "norvel_qel_webrtc::metrics::collector";
// The warning text in collect_one spells out this limit as 60s, so the two must change together.
constexpr auto kStatsIdleLimit = std::chrono::seconds(60);
// Longer than the statistics limit: a registered tube that is disconnected and idle for 120 s is
// closed by collect_one, while stale_tube_sweep leaves it until 300 s. The sweep's log text says
// 5min+ to match.
constexpr auto kSweepIdleLimit = std::chrono::seconds(300);

std::int64_t whole_ms(Duration d) {
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Drops the fraction of a millisecond: a mean of 12.5 becomes 12 ms. The value must fit a 64-bit
// integer.
Duration ms_duration(double ms) {
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// Running sums of one walk over the entries.
struct AggregateSums {
    // Views into the entries' own tube_id strings, so the set may be used only while the
    // connection map is locked. Conversations that share a tube collapse into one element.
    std::unordered_set<std::string_view> tubes;
    double rtt_sum = 0, p95_sum = 0, p99_sum = 0, loss_sum = 0;
    // Separate divisors, because a connection without a measured round trip or latency must not
    // pull those means down.
    std::uint32_t rtt_n = 0, latency_n = 0;
};

void add_entry(AggregatedMetrics& a, AggregateSums& s, const ConnectionMetrics& m, UtcTime now) {
    ++a.active_connections;
    s.tubes.insert(m.tube_id);
    // A round trip under 1 ms truncates to 0 and is treated as not measured. Readings of 10, 15
    // and 0.4 ms therefore average 25 / 2, not 25 / 3.
    if (auto rtt = whole_ms(m.avg_rtt); rtt != 0) {
        s.rtt_sum += static_cast<double>(rtt);
        ++s.rtt_n;
    }
    auto p95 = whole_ms(m.p95_latency), p99 = whole_ms(m.p99_latency);
    // Both percentiles share one divisor, so an entry enters both sums or neither. With p95 at 0
    // and p99 at 5 ms it still counts, adding 0 to the p95 sum.
    if (p95 >= 1 || p99 >= 1) {
        s.p95_sum += static_cast<double>(p95);
        s.p99_sum += static_cast<double>(p99);
        ++s.latency_n;
    }
    s.loss_sum += m.webrtc_metrics.rtc_stats.packet_loss_rate;
    // Rates are averages over the connection's whole life: 300 messages in 60 s add 5 per second.
    // An age of 0, or a negative one after the wall clock moved back, is skipped, which also
    // avoids dividing by zero.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - m.established_at).count();
    if (age > 0) {
        a.total_message_throughput += static_cast<double>(m.messages_sent + m.messages_received) / double(age);
        a.total_bandwidth += static_cast<double>(m.total_bytes_sent + m.total_bytes_received) / double(age);
    }
    switch (m.connection_quality) {
        case ConnectionQuality::Excellent: ++a.excellent_connections; break;
        case ConnectionQuality::Good: ++a.good_connections; break;
        case ConnectionQuality::Fair: ++a.fair_connections; break;
        case ConnectionQuality::Poor: ++a.poor_connections; break;
    }
}

void log_heartbeat(const AggregatedMetrics& a, std::atomic<bool>& idle_logged) {
    if (!log::is_verbose_logging()) return;
    if (a.active_connections == 0 && a.active_tubes == 0) {
        // The exchange returns the previous flag, so only the first idle pass writes the line. A
        // later pass with activity resets the flag, and the next idle spell is announced again.
        if (!idle_logged.exchange(true))
            NQW_DEBUG(kBackgroundPassesTarget, "Metrics Heartbeat - System now IDLE (Connections: 0, Tubes: 0) - heartbeat logging paused until activity resumes");
        return;
    }
    idle_logged.store(false);
    NQW_DEBUG(kBackgroundPassesTarget,
              "Metrics Heartbeat - Connections: {}, Tubes: {}, Avg RTT: {:.1f}ms, Packet Loss: {:.2f}%, P95 Latency: {:.1f}ms, Throughput: {:.1f}KB/s, Quality: {}/{}/{}/{}, Alerts: {}",
              a.active_connections, a.active_tubes, double(whole_ms(a.avg_system_rtt)), a.avg_packet_loss * 100.0,
              double(whole_ms(a.avg_p95_latency)), a.total_bandwidth / 1024.0, a.excellent_connections,
              a.good_connections, a.fair_connections, a.poor_connections, a.total_alerts);
    NQW_DEBUG(kBackgroundPassesTarget, "Aggregated metrics updated");
}

}  // namespace

void MetricsCollector::set_tube_sweeper(std::shared_ptr<TubeSweeper> sweeper) {
    std::lock_guard lock(sweeper_m_);
    sweeper_ = std::move(sweeper);
}

// Returns a shared owner, not a reference, so a pass keeps its sweeper alive across suspensions
// even if set_tube_sweeper replaces it meanwhile. The result is null until one is set.
std::shared_ptr<TubeSweeper> MetricsCollector::tube_sweeper() const {
    std::lock_guard lock(sweeper_m_);
    return sweeper_;
}

// The answer can be out of date as soon as the lock is released; callers may use it to skip work,
// not as a guarantee that the entry still exists.
bool MetricsCollector::is_registered(const std::string& conversation_id) const {
    std::shared_lock lock(connections_m_);
    return connections_.count(conversation_id) != 0;
}

// Builds the new figures in a local and publishes them in one assignment, so readers never see a
// half-filled aggregate. The connection lock is released before the alert counts and the aggregate
// lock are taken.
asio::awaitable<void> MetricsCollector::aggregation_pass() {
    AggregatedMetrics a = AggregatedMetrics::fresh(utc_now());
    {
        AggregateSums s;
        std::shared_lock lock(connections_m_);
        for (const auto& [id, e] : connections_) add_entry(a, s, e->metrics, utc_now());
        a.active_tubes = static_cast<std::uint32_t>(s.tubes.size());
        // With no samples the mean keeps the value from fresh(), and the division by zero is
        // avoided.
        if (s.rtt_n) a.avg_system_rtt = ms_duration(s.rtt_sum / s.rtt_n);
        if (s.latency_n) {
            a.avg_p95_latency = ms_duration(s.p95_sum / s.latency_n);
            a.avg_p99_latency = ms_duration(s.p99_sum / s.latency_n);
        }
        if (a.active_connections) a.avg_packet_loss = s.loss_sum / a.active_connections;
    }
    AlertCounts alerts = alert_manager_.count_active_alerts();
    a.total_alerts = alerts.total;
    a.critical_alerts = alerts.critical;
    a.warning_alerts = alerts.warning;
    {
        std::unique_lock lock(aggregated_m_);
        aggregated_ = a;
    }
    log_heartbeat(a, idle_logged_);
    // Nothing here suspends; the co_return makes this a coroutine, as run_periodic expects of a
    // pass.
    co_return;
}

asio::awaitable<void> MetricsCollector::cleanup_pass() {
    alert_manager_.cleanup_old_alerts();
    if (auto sweeper = tube_sweeper()) {
        auto sweep = close_stale_tubes(sweeper);
        auto closed = co_await std::move(sweep);
        if (!closed.empty())
            NQW_DEBUG(kBackgroundPassesTarget, "Cleaned up {} stale tubes during periodic maintenance", closed.size());
    }
    NQW_DEBUG(kBackgroundPassesTarget, "Metrics cleanup completed");
}

asio::awaitable<void> MetricsCollector::stats_collection_pass() {
    auto sweeper = tube_sweeper();
    if (!sweeper) co_return;
    // Ids are copied because the lock cannot be held over co_await: the coroutine may resume on
    // another thread, and collect_one locks the same map itself, exclusively when it unregisters.
    std::vector<std::pair<std::string, std::string>> snapshot;
    {
        std::shared_lock lock(connections_m_);
        snapshot.reserve(connections_.size());
        for (const auto& [id, e] : connections_) snapshot.emplace_back(id, e->metrics.tube_id);
    }
    std::uint32_t collected = 0;
    for (auto& [conversation_id, tube_id] : snapshot) {
        auto one = collect_one(sweeper, conversation_id, tube_id);
        const bool got = co_await std::move(one);
        if (got) ++collected;
    }
    if (collected > 0 && log::is_verbose_logging())
        NQW_DEBUG(kBackgroundPassesTarget, "WebRTC stats collection completed (stats_collected: {})", collected);
}

// Strings are taken by value so the coroutine frame owns them across suspensions. The checks run
// from cheapest outcome to costliest: not registered, tube gone, tube empty and terminal, tube
// failed and idle, and only then the statistics fetch. True means that a report was fetched and
// handed to update_webrtc_stats.
asio::awaitable<bool> MetricsCollector::collect_one(std::shared_ptr<TubeSweeper> sweeper, std::string cid,
                                                    std::string tube_id) {
    const bool verbose = log::is_verbose_logging();
    // Earlier conversations of the same pass may have suspended for long, so an id from the
    // snapshot can be unregistered by now.
    if (!is_registered(cid)) {
        if (verbose)
            NQW_DEBUG(kBackgroundPassesTarget, "Skipping stats collection for unregistered connection (conversation_id: {}, tube_id: {})",
                      cid, tube_id);
        co_return false;
    }
    auto tube = sweeper->find_tube(tube_id);
    if (!tube) {
        NQW_DEBUG(kBackgroundPassesTarget, "Tube not found in registry, auto-unregistering from metrics (conversation_id: {}, tube_id: {})",
                  cid, tube_id);
        unregister_connection(cid);
        co_return false;
    }
    auto channels_op = tube->has_channels();
    const bool has_channels = co_await std::move(channels_op);
    auto state_op = tube->get_connection_state();
    const auto state = co_await std::move(state_op);
    using S = webrtc::stack::PeerConnectionState;
    const bool failed_or_disconnected = state == S::Disconnected || state == S::Failed;
    const bool inactive = tube->is_inactive_for(kStatsIdleLimit);
    bool empty_and_terminal = false;
    // The terminal question is asked only of a tube without channels; one that has channels can
    // still be dropped below, but only as failed and idle.
    if (!has_channels) {
        auto terminal_op = tube->is_empty_and_terminal();
        const bool terminal = co_await std::move(terminal_op);
        empty_and_terminal = terminal;
    }
    if (empty_and_terminal) {
        NQW_DEBUG(kBackgroundPassesTarget, "Tube has no active channels and is stale, auto-unregistering from metrics (conversation_id: {}, tube_id: {})",
                  cid, tube_id);
        unregister_connection(cid);
        co_return false;
    }
    // Both conditions are needed, since a disconnected peer connection can recover by itself. One
    // that is disconnected but was active 40 s ago goes on to the statistics fetch.
    if (failed_or_disconnected && inactive) {
        NQW_WARN(kBackgroundPassesTarget, "STALE TUBE DETECTED: Connection in failed/disconnected state with 60s inactivity - force closing (conversation_id: {}, tube_id: {}, state: {}, has_channels: {})",
                 cid, tube_id, peer_state_debug(state), has_channels);
        auto close = sweeper->close_tube(tube_id);
        auto st = co_await std::move(close);
        if (st.ok())
            NQW_DEBUG(kBackgroundPassesTarget, "Successfully force-closed stale tube (tube_id: {})", tube_id);
        else
            NQW_ERROR(kBackgroundPassesTarget, "Failed to force-close stale tube: {} (tube_id: {})", st.message(), tube_id);
        // Runs whether or not the close succeeded, so the next pass does not retry this
        // conversation. A tube left open can still be found by stale_tube_sweep, which does not
        // depend on metrics records.
        unregister_connection(cid);
        co_return false;
    }
    auto fetch = tube->get_connection_stats();
    auto report = co_await std::move(fetch);
    // A failed fetch leaves the record registered, and the next pass tries again.
    if (!report.ok()) {
        if (verbose)
            NQW_DEBUG(kBackgroundPassesTarget, "Failed to collect WebRTC stats (conversation_id: {}, tube_id: {}, error: {})", cid,
                      tube_id, report.message());
        co_return false;
    }
    // Each conversation of the tube is folded into its own record; folding
    // them all into the tube's first conversation would leave the others
    // unmeasured and drop the repeats under the 0.5 s rule.
    update_webrtc_stats(cid, report.value());
    if (verbose) NQW_DEBUG(kBackgroundPassesTarget, "Collected WebRTC stats (conversation_id: {}, tube_id: {})", cid, tube_id);
    co_return true;
}

// Walks the sweeper's own ids, not the connection map, so it also reaches tubes with no metrics
// record. It does not unregister anything; collect_one drops a record once find_tube no longer
// returns its tube.
asio::awaitable<void> MetricsCollector::stale_tube_sweep() {
    NQW_DEBUG(kBackgroundPassesTarget, "Stale tube sweeper: Starting periodic sweep");
    std::uint32_t found = 0;
    if (auto sweeper = tube_sweeper()) {
        using S = webrtc::stack::PeerConnectionState;
        for (const std::string& id : sweeper->tube_ids()) {
            auto tube = sweeper->find_tube(id);
            // The loop suspends between ids, so a tube listed at the start may be gone when its
            // turn comes.
            if (!tube) continue;
            auto state_op = tube->get_connection_state();
            const auto state = co_await std::move(state_op);
            if (!(state == S::Disconnected || state == S::Failed) || !tube->is_inactive_for(kSweepIdleLimit)) continue;
            ++found;
            NQW_WARN(kBackgroundPassesTarget, "Stale tube sweeper: Found stale tube (tube_id: {}, state: {}, inactive: 5min+)", id,
                     peer_state_debug(state));
            auto close = sweeper->close_tube(id);
            auto st = co_await std::move(close);
            if (st.ok())
                NQW_DEBUG(kBackgroundPassesTarget, "Stale tube sweeper: Closed stale tube (tube_id: {})", id);
            else
                NQW_ERROR(kBackgroundPassesTarget, "Stale tube sweeper: Failed to close tube: {} (tube_id: {})", st.message(), id);
        }
    }
    if (found == 0)
        NQW_DEBUG(kBackgroundPassesTarget, "Stale tube sweeper: No stale tubes found");
    else
        NQW_DEBUG(kBackgroundPassesTarget, "Stale tube sweeper: Cleaned {} stale tubes", found);
}

}  // namespace nqw::metrics
