#pragma once
// The collector's alert store: raised alerts under a cooldown per (type,
// conversation), a bounded history, counts by severity and pruning.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nqw::metrics {

using UtcClock = std::chrono::system_clock;
using UtcTime = UtcClock::time_point;

enum class AlertSeverity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };

enum class AlertType : std::uint8_t {
    HighLatency = 0,
    PacketLoss = 1,
    LowBandwidth = 2,
    ConnectionDegraded = 3,
    ICEConnectionFailed = 4,
    DTLSHandshakeFailed = 5,
    HighErrorRate = 6,
    MessageQueueBacklog = 7,
    ResourceExhaustion = 8,
    UnusualTrafficPattern = 9,
};

// Variant names, as JSON and host records write them.
std::string_view severity_name(AlertSeverity s) noexcept;
std::string_view alert_type_name(AlertType t) noexcept;
// "High Latency" and so on, as log lines write them.
std::string_view alert_type_display_name(AlertType t) noexcept;

struct Alert {
    std::string id;  // UUID version 4
    AlertType alert_type = AlertType::HighLatency;
    AlertSeverity severity = AlertSeverity::Info;
    UtcTime triggered_at;
    UtcTime last_updated;
    std::optional<std::string> conversation_id;
    std::optional<std::string> tube_id;
    std::string message;
    std::map<std::string, std::string> details;
    bool active = true;
    std::uint32_t occurrence_count = 1;

    // A fresh active alert with a new id, both times `now`, no details.
    static Alert create(AlertType type, AlertSeverity severity, std::string message,
                        std::optional<std::string> conversation_id,
                        std::optional<std::string> tube_id, UtcTime now);
};

struct AlertThresholds {
    double latency_threshold_ms = 200.0;
    double packet_loss_threshold = 0.05;  // a fraction, not percent
    double bandwidth_threshold_bps = 100000.0;
    double error_rate_threshold = 5.0;  // errors per second
    std::uint64_t alert_cooldown_secs = 300;
    std::uint32_t queue_backlog_threshold = 100;
};

struct AlertCounts {
    std::uint32_t total = 0;  // every severity, Info included
    std::uint32_t critical = 0;
    std::uint32_t warning = 0;
};

// Each collection has its own lock and no two are held at once; callers may
// hold the collector's connection map while they call in, never the reverse.
class AlertManager {
public:
    using NowFn = std::function<UtcTime()>;
    static constexpr std::size_t kHistoryCap = 1000;

    explicit AlertManager(AlertThresholds thresholds = {}, NowFn now = {});
    AlertManager(const AlertManager&) = delete;
    AlertManager& operator=(const AlertManager&) = delete;

    // Stores and logs one alert unless an alert of this type for this
    // conversation was stored less than the cooldown ago. A later detail
    // with the same key replaces an earlier one.
    void raise_alert(AlertType type, AlertSeverity severity, std::string message,
                     std::optional<std::string> conversation_id, std::optional<std::string> tube_id,
                     const std::vector<std::pair<std::string, std::string>>& details = {});
    // Drops inactive alerts and cooldown entries a day old or older.
    void cleanup_old_alerts();
    // Removes the conversation's active alerts; history and cooldowns stay.
    void clear_conversation_alerts(const std::string& conversation_id);

    AlertCounts count_active_alerts() const;
    std::vector<Alert> get_active_alerts() const;
    std::vector<Alert> alert_history() const;  // oldest first
    const AlertThresholds& thresholds() const noexcept { return thresholds_; }

private:
    using CooldownKey = std::pair<AlertType, std::optional<std::string>>;

    UtcTime now() const { return now_ ? now_() : UtcClock::now(); }

    const AlertThresholds thresholds_;
    const NowFn now_;
    mutable std::shared_mutex active_m_;
    std::unordered_map<std::string, Alert> active_alerts_;
    mutable std::shared_mutex history_m_;
    std::deque<Alert> alert_history_;
    mutable std::shared_mutex times_m_;
    std::map<CooldownKey, UtcTime> last_alert_times_;
};

// Whole seconds from `then` to `now`, truncated toward zero (negative when
// the wall clock moved back).
std::int64_t whole_seconds_between(UtcTime then, UtcTime now);

// `Some("id")` or `None`, the id's quotes and backslashes escaped.
std::string optional_debug(const std::optional<std::string>& text);

}  // namespace nqw::metrics
