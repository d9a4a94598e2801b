#include "metrics/alerts.hpp"

#include <array>
#include <mutex>

#include "core/logger.hpp"
#include "core/uuid.hpp"

namespace nqw::metrics {
namespace {

constexpr std::string_view kAlertsTarget = "norvel_qel_webrtc::metrics::alerts";
constexpr std::int64_t kDaySecs = 86400;

struct TypeNames {
    std::string_view name;
    std::string_view display;
};
constexpr std::array<TypeNames, 10> kTypeNames{{
    {"HighLatency", "High Latency"},
    {"PacketLoss", "Packet Loss"},
    {"LowBandwidth", "Low Bandwidth"},
    {"ConnectionDegraded", "Connection Degraded"},
    {"ICEConnectionFailed", "ICE Connection Failed"},
    {"DTLSHandshakeFailed", "DTLS Handshake Failed"},
    {"HighErrorRate", "High Error Rate"},
    {"MessageQueueBacklog", "Message Queue Backlog"},
    {"ResourceExhaustion", "Resource Exhaustion"},
    {"UnusualTrafficPattern", "Unusual Traffic Pattern"},
}};

const TypeNames& names_of(AlertType t) noexcept {
    auto i = static_cast<std::size_t>(t);
    return kTypeNames[i < kTypeNames.size() ? i : 0];
}

}  // namespace

std::string_view severity_name(AlertSeverity s) noexcept {
    switch (s) {
        case AlertSeverity::Info: return "Info";
        case AlertSeverity::Warning: return "Warning";
        case AlertSeverity::Critical: return "Critical";
    }
    return "Info";
}

std::string_view alert_type_name(AlertType t) noexcept { return names_of(t).name; }
std::string_view alert_type_display_name(AlertType t) noexcept { return names_of(t).display; }

std::int64_t whole_seconds_between(UtcTime then, UtcTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

std::string optional_debug(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (char c : *text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

Alert Alert::create(AlertType type, AlertSeverity severity, std::string message,
                    std::optional<std::string> conversation_id, std::optional<std::string> tube_id,
                    UtcTime now) {
    Alert a;
    a.id = core::new_uuid_v4();
    a.alert_type = type;
    a.severity = severity;
    a.triggered_at = now;
    a.last_updated = now;
    a.conversation_id = std::move(conversation_id);
    a.tube_id = std::move(tube_id);
    a.message = std::move(message);
    return a;
}

AlertManager::AlertManager(AlertThresholds thresholds, NowFn now)
    : thresholds_(thresholds), now_(std::move(now)) {}

void AlertManager::raise_alert(AlertType type, AlertSeverity severity, std::string message,
                               std::optional<std::string> conversation_id,
                               std::optional<std::string> tube_id,
                               const std::vector<std::pair<std::string, std::string>>& details) {
    CooldownKey key{type, conversation_id};
    {
        std::shared_lock lock(times_m_);
        auto it = last_alert_times_.find(key);
        if (it != last_alert_times_.end()) {
            auto age = whole_seconds_between(it->second, now());
            // A clock that moved back lets the raise through.
            if (age >= 0 && static_cast<std::uint64_t>(age) < thresholds_.alert_cooldown_secs) return;
        }
    }
    Alert alert = Alert::create(type, severity, std::move(message), std::move(conversation_id),
                                std::move(tube_id), now());
    for (const auto& [k, v] : details) alert.details[k] = v;

    auto level = severity == AlertSeverity::Critical ? log::Level::Error : log::Level::Warn;
    NQW_LOG(level, kAlertsTarget, "{} (alert_type: {}, conversation_id: {})", alert.message,
            alert_type_display_name(type), optional_debug(alert.conversation_id));
    {
        std::unique_lock lock(active_m_);
        active_alerts_.insert_or_assign(alert.id, alert);
    }
    {
        std::unique_lock lock(history_m_);
        alert_history_.push_back(std::move(alert));
        while (alert_history_.size() > kHistoryCap) alert_history_.pop_front();
    }
    {
        std::unique_lock lock(times_m_);
        last_alert_times_.insert_or_assign(std::move(key), now());
    }
}

void AlertManager::cleanup_old_alerts() {
    UtcTime cutoff = now() - std::chrono::seconds(kDaySecs);
    {
        std::unique_lock lock(active_m_);
        std::erase_if(active_alerts_, [&](const auto& kv) {
            return !kv.second.active && kv.second.last_updated < cutoff;
        });
    }
    std::unique_lock lock(times_m_);
    std::erase_if(last_alert_times_,
                  [&](const auto& kv) { return whole_seconds_between(kv.second, now()) >= kDaySecs; });
}

void AlertManager::clear_conversation_alerts(const std::string& conversation_id) {
    std::unique_lock lock(active_m_);
    for (auto it = active_alerts_.begin(); it != active_alerts_.end();) {
        if (it->second.conversation_id == conversation_id) {
            NQW_DEBUG(kAlertsTarget, "Alert cleared for closed connection (alert_id: {}, conversation_id: {})",
                      it->first, conversation_id);
            it = active_alerts_.erase(it);
        } else {
            ++it;
        }
    }
}

AlertCounts AlertManager::count_active_alerts() const {
    std::shared_lock lock(active_m_);
    AlertCounts c;
    for (const auto& [id, a] : active_alerts_) {
        ++c.total;
        if (a.severity == AlertSeverity::Critical) ++c.critical;
        if (a.severity == AlertSeverity::Warning) ++c.warning;
    }
    return c;
}

std::vector<Alert> AlertManager::get_active_alerts() const {
    std::shared_lock lock(active_m_);
    std::vector<Alert> out;
    out.reserve(active_alerts_.size());
    for (const auto& [id, a] : active_alerts_) out.push_back(a);
    return out;
}

std::vector<Alert> AlertManager::alert_history() const {
    std::shared_lock lock(history_m_);
    return {alert_history_.begin(), alert_history_.end()};
}

}  // namespace nqw::metrics
