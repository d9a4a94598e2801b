/*
 * Keeps one entry per conversation in a map and turns reported events into counters, sample series
 * and set-up figures, of which readers get copies. An event for a conversation that is not
 * registered is dropped without a log line, so register_connection has to come first. Adding or
 * removing entries and writing their plain metrics fields takes the map lock exclusively; counting
 * messages and errors needs it only shared. The aggregate has its own lock, is refilled by the
 * background aggregation pass and is only copied or reset here. Log lines are written after the
 * locks are released.
 */
#include "metrics/collector.hpp"

#include "core/logger.hpp"
#include "metrics/connection_entry.hpp"
#include "metrics/export_json.hpp"

namespace nqw::metrics {
namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::metrics::collector";

// Sends over loopback take well under a millisecond, so the fraction is kept:
// whole milliseconds would read every such latency as 0.
double latency_ms(Duration d) {
    // A negative duration counts as 0; 250 microseconds gives 0.25.
    if (d.count() < 0) return 0.0;
    return std::chrono::duration<double, std::milli>(d).count();
}
}  // namespace

MetricsCollector::MetricsCollector() : MetricsCollector(CollectorOptions{}) {}

// The wall clock function is copied into utc_now_ before the same option is moved into the alert
// manager, so both read one clock. start_time_ and aggregated_ call the clock members while being
// initialised, so the class must declare those members ahead of them.
MetricsCollector::MetricsCollector(CollectorOptions options)
    : periods_(std::move(options.periods)),
      utc_now_(options.utc_now),
      mono_now_(std::move(options.mono_now)),
      start_time_(mono_now()),
      alert_manager_(AlertThresholds{}, std::move(options.utc_now)),
      aggregated_(AggregatedMetrics::fresh(utc_now())) {}

// Defined where ConnectionEntry is a complete type, which the map's unique_ptr values need in
// order to delete their entries.
MetricsCollector::~MetricsCollector() = default;

namespace {
// A tube registers its conversation again when a channel is made and when
// the connection comes up; what its set-up measured (ICE gathering, TURN
// allocation) is written only once, before that, so it must survive.
void keep_setup_figures(const ConnectionMetrics& from, ConnectionMetrics& to) {
    // These are the fields that record_turn_allocation and the two ICE gathering methods write. A
    // further figure of that kind must be added here too, or registering again resets it.
    const auto& old_ice = from.webrtc_metrics.rtc_stats.ice_stats;
    auto& ice = to.webrtc_metrics.rtc_stats.ice_stats;
    ice.first_candidate_time_ms = old_ice.first_candidate_time_ms;
    ice.gathering_complete_time_ms = old_ice.gathering_complete_time_ms;
    ice.turn_allocation_time_ms = old_ice.turn_allocation_time_ms;
    ice.turn_allocation_success_rate = old_ice.turn_allocation_success_rate;
    const auto& old_legs = from.webrtc_metrics.connection_legs;
    auto& legs = to.webrtc_metrics.connection_legs;
    legs.ice_connection_establishment_ms = old_legs.ice_connection_establishment_ms;
    legs.turn_allocation_latency_ms = old_legs.turn_allocation_latency_ms;
}
}  // namespace

void MetricsCollector::register_connection(const std::string& conversation_id, const std::string& tube_id) {
    // Declared outside the locked scope so that the old entry is destroyed after the lock is
    // released.
    std::unique_ptr<ConnectionEntry> replaced;
    {
        std::unique_lock lock(connections_m_);
        // Built before the map slot is made: if construction threw after operator[] had run, a
        // null pointer would stay in the map, and the walks over it dereference entries unchecked.
        auto entry = std::make_unique<ConnectionEntry>(
            ConnectionMetrics::initial(conversation_id, tube_id, utc_now()), mono_now());
        auto& slot = connections_[conversation_id];
        // Must precede the move out of the slot. Only the same tube hands its figures on; a
        // conversation that moves to another tube starts with none, and counters and series
        // restart in both cases.
        if (slot && slot->metrics.tube_id == tube_id) keep_setup_figures(slot->metrics, entry->metrics);
        replaced = std::move(slot);
        slot = std::move(entry);
    }
    NQW_DEBUG(kTarget, "Registered connection for metrics tracking (conversation_id: {}, tube_id: {})",
              conversation_id, tube_id);
}

// An unknown id returns early, so a repeated call is harmless. Alerts are cleared while the map is
// still locked, so the conversation cannot be registered anew between the erase and the clearing.
void MetricsCollector::unregister_connection(const std::string& conversation_id) {
    std::unique_ptr<ConnectionEntry> removed;
    {
        std::unique_lock lock(connections_m_);
        auto it = connections_.find(conversation_id);
        if (it == connections_.end()) return;
        removed = std::move(it->second);
        connections_.erase(it);
        // Map first, alerts second: the one lock order of the collector.
        alert_manager_.clear_conversation_alerts(conversation_id);
    }
    NQW_DEBUG(kTarget, "Unregistered connection from metrics tracking (conversation_id: {})", conversation_id);
}

void MetricsCollector::clear_all_connections() {
    Map removed;
    {
        std::unique_lock lock(connections_m_);
        // The swap keeps the exclusive lock short; the entries themselves are destroyed when the
        // function returns.
        removed.swap(connections_);
    }
    NQW_DEBUG(kTarget, "Cleared all {} connections from metrics tracking", removed.size());
    {
        std::unique_lock lock(aggregated_m_);
        // Without this reset, readers would get the old totals until the next aggregation pass.
        aggregated_ = AggregatedMetrics::fresh(utc_now());
    }
    NQW_DEBUG(kTarget, "Cleared aggregated metrics");
}

// Returns false and leaves count untouched for an unknown conversation. The shared lock lets many
// threads count at once while keeping the entry from being erased.
bool MetricsCollector::count_message(const std::string& conversation_id, std::uint64_t bytes,
                                     std::optional<Duration> latency, bool sent, std::uint64_t& count) {
    std::shared_lock lock(connections_m_);
    auto it = connections_.find(conversation_id);
    if (it == connections_.end()) return false;
    ConnectionEntry& e = *it->second;
    auto& messages = sent ? e.sent_messages : e.received_messages;
    auto& total = sent ? e.sent_bytes : e.received_bytes;
    // fetch_add returns the previous value, so adding 1 gives each message its own number, and
    // exactly one caller sees each multiple of 100.
    count = messages.fetch_add(1, std::memory_order_relaxed) + 1;
    total.fetch_add(bytes, std::memory_order_relaxed);
    auto now = mono_now();
    // A missing latency adds no sample; a 0 in its place would lower the figures. Both directions
    // feed the same latency and size series.
    if (latency) e.latency_series.push(latency_ms(*latency), now);
    e.size_series.push(static_cast<double>(bytes), now);
    return true;
}

void MetricsCollector::record_message_sent(const std::string& conversation_id, std::uint64_t bytes,
                                           std::optional<Duration> latency) {
    std::uint64_t count = 0;
    if (!count_message(conversation_id, bytes, latency, true, count)) return;
    // Limits the log volume: messages of 200 bytes are logged at the 100th, the 200th and so on,
    // while one of 1025 bytes is logged at once.
    if (bytes > 1024 || count % 100 == 0)
        NQW_DEBUG(kTarget, "Message sent activity (conversation_id: {}, bytes: {}, msg_count: {})",
                  conversation_id, bytes, count);
    if (log::is_verbose_logging())
        NQW_DEBUG(kTarget, "Recorded message sent (conversation_id: {}, bytes: {})", conversation_id, bytes);
}

void MetricsCollector::record_message_received(const std::string& conversation_id, std::uint64_t bytes,
                                               std::optional<Duration> latency) {
    std::uint64_t count = 0;
    if (!count_message(conversation_id, bytes, latency, false, count)) return;
    if (log::is_verbose_logging())
        NQW_DEBUG(kTarget, "Recorded message received (conversation_id: {}, bytes: {})", conversation_id, bytes);
}

void MetricsCollector::record_error(const std::string& conversation_id, std::string_view error_type) {
    {
        std::shared_lock lock(connections_m_);
        auto it = connections_.find(conversation_id);
        if (it == connections_.end()) return;
        it->second->error_count.fetch_add(1, std::memory_order_relaxed);
        // Each sample is 1.0, so a sum of samples is a number of errors. The error type goes only
        // to the log.
        it->second->error_series.push(1.0, mono_now());
    }
    NQW_DEBUG(kTarget, "Recorded error (conversation_id: {}, error_type: {})", conversation_id, error_type);
}

void MetricsCollector::record_turn_allocation(const std::string& conversation_id, double allocation_ms,
                                              bool success) {
    {
        // Exclusive, since these are plain fields that readers copy under the shared lock.
        std::unique_lock lock(connections_m_);
        auto it = connections_.find(conversation_id);
        if (it == connections_.end()) return;
        auto& m = it->second->metrics.webrtc_metrics;
        m.rtc_stats.ice_stats.turn_allocation_time_ms = allocation_ms;
        m.connection_legs.turn_allocation_latency_ms = allocation_ms;
        double s = success ? 1.0 : 0.0;
        double& rate = m.rtc_stats.ice_stats.turn_allocation_success_rate;
        // 0 stands for no rate yet, so the first result is taken as it is; later ones are averaged
        // with equal weight to the past. Success, failure, success gives 1.0, 0.5, 0.75.
        rate = rate == 0.0 ? s : (rate + s) / 2.0;
    }
    NQW_DEBUG(kTarget, "TURN allocation recorded (conversation_id: {}, time: {:.1f}ms, success: {})",
              conversation_id, allocation_ms, success);
}

void MetricsCollector::record_ice_gathering_start(const std::string& conversation_id, UnixMs at) {
    {
        std::unique_lock lock(connections_m_);
        auto it = connections_.find(conversation_id);
        if (it == connections_.end()) return;
        auto& first = it->second->metrics.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms;
        // The earliest start wins. With starts at 1000 and 1400 and completion at 1650, the
        // duration is 650 ms.
        if (!first) first = at.ms;
    }
    NQW_DEBUG(kTarget, "ICE gathering started (conversation_id: {}, timestamp: {})", conversation_id, at.ms);
}

void MetricsCollector::record_ice_gathering_complete(const std::string& conversation_id, UnixMs at) {
    std::optional<double> duration;
    {
        std::unique_lock lock(connections_m_);
        auto it = connections_.find(conversation_id);
        if (it == connections_.end()) return;
        auto& w = it->second->metrics.webrtc_metrics;
        w.rtc_stats.ice_stats.gathering_complete_time_ms = at.ms;
        // Without a recorded start there is no duration, and the connection leg keeps its former
        // value.
        if (auto first = w.rtc_stats.ice_stats.first_candidate_time_ms) {
            duration = at.ms - *first;
            w.connection_legs.ice_connection_establishment_ms = duration;
        }
    }
    if (duration)
        NQW_DEBUG(kTarget, "ICE gathering completed (conversation_id: {}, duration: {:.1f}ms)", conversation_id,
                  *duration);
    else
        NQW_DEBUG(kTarget, "ICE gathering completed (conversation_id: {}, timestamp: {})", conversation_id, at.ms);
}

std::optional<ConnectionMetrics> MetricsCollector::get_connection_metrics(const std::string& conversation_id) const {
    std::shared_lock lock(connections_m_);
    auto it = connections_.find(conversation_id);
    if (it == connections_.end()) return std::nullopt;
    return it->second->metrics;
}

// A linear walk that returns the first match. A tube may carry several conversations, so the
// result is one of them; tube_connection_count tells how many there are.
std::optional<ConnectionMetrics> MetricsCollector::get_connection_metrics_by_tube(const std::string& tube_id) const {
    std::shared_lock lock(connections_m_);
    for (const auto& [id, e] : connections_)
        if (e->metrics.tube_id == tube_id) return e->metrics;
    return std::nullopt;
}

AggregatedMetrics MetricsCollector::get_aggregated_metrics() const {
    std::shared_lock lock(aggregated_m_);
    return aggregated_;
}

// The three parts are read under separate locks, one after another, so they can differ slightly: a
// connection registered since the last aggregation pass is listed but not yet counted in the
// aggregate.
MetricsExport MetricsCollector::export_snapshot() const {
    MetricsExport out;
    out.timestamp = utc_now();
    {
        std::shared_lock lock(connections_m_);
        for (const auto& [id, e] : connections_) out.connections.emplace(id, e->metrics);
    }
    out.aggregated = get_aggregated_metrics();
    out.alerts = alert_manager_.get_active_alerts();
    return out;
}

Result<std::string> MetricsCollector::export_metrics_json() const { return write_metrics_export(export_snapshot()); }

std::size_t MetricsCollector::connection_count() const {
    std::shared_lock lock(connections_m_);
    return connections_.size();
}

Duration MetricsCollector::uptime() const {
    auto d = mono_now() - start_time_;
    return d.count() < 0 ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
}

std::size_t MetricsCollector::tube_connection_count(const std::string& tube_id) const {
    std::shared_lock lock(connections_m_);
    std::size_t n = 0;
    for (const auto& [id, e] : connections_)
        if (e->metrics.tube_id == tube_id) ++n;
    return n;
}

const std::shared_ptr<MetricsCollector>& METRICS_COLLECTOR() {
    // Never destroyed: runtime threads may still record while the process exits.
    static const auto* const collector = new std::shared_ptr<MetricsCollector>(std::make_shared<MetricsCollector>());
    static std::once_flag started;
    // Concurrent first callers wait here until the start returns, and an exception leaves the flag
    // unset so that the next call tries again. The start must not call METRICS_COLLECTOR on the
    // same thread, which would deadlock.
    std::call_once(started, [] { MetricsCollector::start_background_tasks(*collector); });
    return *collector;
}

}  // namespace nqw::metrics
