/*
 * Gives tests a way into the collector's internals: a copy of the counters and long-term windows
 * of one live entry, and single passes of the background tasks that a test can run without
 * starting the loops. The live figures matter because the reported record lags behind them until a
 * statistics fold.
 */
#pragma once
// What tests read and run of the collector that it never hands out: live
// entries and single passes of its background tasks.
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "metrics/collector.hpp"
#include "metrics/connection_entry.hpp"

namespace nqw::metrics {

struct CollectorProbe {
    struct Live {
        std::uint64_t sent_messages, received_messages, sent_bytes, received_bytes, error_count;
        std::size_t latency_samples, size_samples, error_samples;
        double latency_max, size_max;
    };
    // Gives nullopt for an unregistered conversation. The shared lock is held until the copy is
    // complete, so the entry cannot be taken out of the map halfway through.
    static std::optional<Live> live(const MetricsCollector& c, const std::string& id) {
        std::shared_lock lock(c.connections_m_);
        auto it = c.connections_.find(id);
        if (it == c.connections_.end()) return std::nullopt;
        const ConnectionEntry& e = *it->second;
        return Live{e.sent_messages.load(),
                    e.received_messages.load(),
                    e.sent_bytes.load(),
                    e.received_bytes.load(),
                    e.error_count.load(),
                    e.latency_series.long_term().size(),
                    e.size_series.long_term().size(),
                    e.error_series.long_term().size(),
                    e.latency_series.long_term().max(),
                    e.size_series.long_term().max()};
    }

    // The pass runs when the returned awaitable is awaited or spawned, so the collector must
    // outlive it.
    static asio::awaitable<void> aggregation_pass(MetricsCollector& c) { return c.aggregation_pass(); }
    static asio::awaitable<void> cleanup_pass(MetricsCollector& c) { return c.cleanup_pass(); }
    static asio::awaitable<void> stats_collection_pass(MetricsCollector& c) { return c.stats_collection_pass(); }
    static asio::awaitable<void> stale_tube_sweep(MetricsCollector& c) { return c.stale_tube_sweep(); }
};

}  // namespace nqw::metrics
