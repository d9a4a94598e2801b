#pragma once
// What the collector keeps per conversation; never handed out (readers get
// copies of `metrics`).
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "metrics/records.hpp"
#include "metrics/sliding_window.hpp"

namespace nqw::metrics {

struct ConnectionEntry {
    ConnectionEntry(ConnectionMetrics m, MonoClock::time_point now)
        : metrics(std::move(m)), last_stats_update(now), last_alert_check(now) {}

    // Changed only under the map's exclusive lock.
    ConnectionMetrics metrics;
    MonoClock::time_point last_stats_update;
    MonoClock::time_point last_alert_check;
    // The stack's running totals as the last fold saw them, by record id:
    // a fold adds only what grew since (statistics fold).
    struct StackTotals {
        std::uint64_t messages_sent = 0;
        std::uint64_t bytes_sent = 0;
        std::uint64_t messages_received = 0;
        std::uint64_t bytes_received = 0;
    };
    std::unordered_map<std::string, StackTotals> stack_totals;

    // Fed under the map's shared lock; each window locks itself.
    TimeSeries rtt_series;
    TimeSeries latency_series;  // milliseconds, with their fraction
    TimeSeries size_series;     // bytes
    TimeSeries error_series;    // 1.0 per error

    // Live counters; copied into `metrics` by the statistics fold. Senders
    // and receivers are different threads, so each side has its own line.
    alignas(64) std::atomic<std::uint64_t> sent_messages{0};
    std::atomic<std::uint64_t> sent_bytes{0};
    alignas(64) std::atomic<std::uint64_t> received_messages{0};
    std::atomic<std::uint64_t> received_bytes{0};
    alignas(64) std::atomic<std::uint64_t> error_count{0};
    std::atomic<std::uint64_t> retry_count{0};  // nothing increments it yet
};

}  // namespace nqw::metrics
