#include "metrics/records.hpp"

#include <utility>

#include "core/clock.hpp"

namespace nqw::metrics {

UnixMs UnixMs::now() { return UnixMs{core::unix_ms_now()}; }

std::string_view quality_name(ConnectionQuality q) noexcept {
    switch (q) {
        case ConnectionQuality::Excellent: return "Excellent";
        case ConnectionQuality::Good: return "Good";
        case ConnectionQuality::Fair: return "Fair";
        case ConnectionQuality::Poor: return "Poor";
    }
    return "Poor";
}

ConnectionMetrics ConnectionMetrics::initial(std::string conversation_id, std::string tube_id, UtcTime now) {
    ConnectionMetrics m;
    m.conversation_id = std::move(conversation_id);
    m.tube_id = std::move(tube_id);
    m.established_at = now;
    m.webrtc_metrics.collected_at = now;
    return m;
}

AggregatedMetrics AggregatedMetrics::fresh(UtcTime now) {
    AggregatedMetrics a;
    a.timestamp = now;
    return a;
}

}  // namespace nqw::metrics
