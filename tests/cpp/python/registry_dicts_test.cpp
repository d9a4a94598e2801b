// The records the inspection methods return, as Python sees them: key order,
// whole milliseconds, RFC 3339 texts and the capacity figures.
#include <chrono>

#include "embedded_python.hpp"
#include "python/py_capacity_dict.hpp"
#include "python/py_metrics_dicts.hpp"

namespace nqw::python {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class RegistryDicts : public test::EmbeddedPython {};

metrics::UtcTime day(nanoseconds in_day) { return metrics::UtcTime(sys_days(2024y / 3 / 5) + in_day); }

std::string text_of(const py::handle& o) { return py::repr(o).cast<std::string>(); }

TEST_F(RegistryDicts, LiveStatsConversions) {
    py::gil_scoped_acquire gil;
    struct Case {
        nanoseconds established;
        const char* text;
    };
    for (const auto& c : {Case{6h, "2024-03-05T06:00:00+00:00"}, Case{6h + 120ms, "2024-03-05T06:00:00.120+00:00"},
                          Case{6h + 120500us, "2024-03-05T06:00:00.120500+00:00"}}) {
        auto m = metrics::ConnectionMetrics::initial("c", "t", day(c.established));
        py::dict d = live_stats_dict(m, day(c.established + 500ms));
        EXPECT_EQ(d["established_at"].cast<std::string>(), c.text);
    }
    auto m = metrics::ConnectionMetrics::initial("c", "t", day(6h));
    m.avg_rtt = 999us;
    m.p95_latency = 150500us;
    m.p99_latency = 12700us;
    m.messages_sent = 3;
    m.messages_received = 3;
    m.total_bytes_sent = 1000;
    m.total_bytes_received = 500;
    // Less than a whole second after establishment: no rate yet.
    py::dict early = live_stats_dict(m, day(6h + 999ms));
    EXPECT_EQ(early["message_throughput"].cast<double>(), 0.0);
    EXPECT_EQ(early["bandwidth_utilization"].cast<double>(), 0.0);
    EXPECT_EQ(early["avg_rtt_ms"].cast<double>(), 0.0);
    // Latencies keep their fraction of a millisecond; the RTT does not.
    EXPECT_DOUBLE_EQ(early["p95_latency_ms"].cast<double>(), 150.5);
    EXPECT_DOUBLE_EQ(early["p99_latency_ms"].cast<double>(), 12.7);
    EXPECT_TRUE(py::isinstance<py::float_>(early["avg_rtt_ms"]));
    EXPECT_FALSE(early.contains("current_message_latency_ms"));
    py::dict later = live_stats_dict(m, day(6h + 2900ms));
    EXPECT_EQ(later["message_throughput"].cast<double>(), 3.0);
    EXPECT_EQ(later["bandwidth_utilization"].cast<double>(), 750.0);
    EXPECT_EQ(later["connection_quality"].cast<std::string>(), "poor");
    py::dict w = later["webrtc_stats"];
    EXPECT_FALSE(w.contains("rtt_ms"));
    EXPECT_FALSE(py::dict(w["ice_stats"]).contains("stun_response_times"));
    EXPECT_EQ(py::len(w["connection_legs"]), 0u);
    EXPECT_EQ(text_of(py::list(later.attr("keys")())),
              "['conversation_id', 'tube_id', 'established_at', 'messages_sent', 'messages_received', "
              "'total_bytes_sent', 'total_bytes_received', 'avg_rtt_ms', 'p95_latency_ms', 'p99_latency_ms', "
              "'webrtc_stats', 'connection_quality', 'active_alert_count', 'error_rate', 'total_errors', "
              "'retry_count', 'message_throughput', 'bandwidth_utilization']");

    m.current_message_latency = 4500us;
    m.webrtc_metrics.rtc_stats.rtt_ms = 40.5;
    m.webrtc_metrics.rtc_stats.ice_stats.stun_response_times = {1.5, 2.5};
    m.webrtc_metrics.connection_legs.end_to_end_latency_ms = 33.0;
    m.connection_quality = metrics::ConnectionQuality::Excellent;
    py::dict full = live_stats_dict(m, day(7h));
    EXPECT_EQ(full["current_message_latency_ms"].cast<double>(), 4.0);
    EXPECT_EQ(full["connection_quality"].cast<std::string>(), "excellent");
    EXPECT_EQ(text_of(full["webrtc_stats"]["ice_stats"]["stun_response_times"]), "[1.5, 2.5]");
    EXPECT_EQ(text_of(full["webrtc_stats"]["connection_legs"]), "{'end_to_end_latency_ms': 33.0}");
    EXPECT_EQ(text_of(py::list(full["webrtc_stats"].attr("keys")())),
              "['rtt_ms', 'jitter_ms', 'packet_loss_rate', 'current_bitrate', 'ice_connection_state', 'dtls_ready', "
              "'active_data_channels', 'ice_stats', 'connection_legs']");
    py::dict health = connection_health_dict(m);
    EXPECT_EQ(text_of(health),
              "{'tube_id': 't', 'conversation_id': 'c', 'quality': 'excellent', 'rtt_ms': 40.5, "
              "'packet_loss_rate': 0.0, 'active_alerts': 0, 'error_rate': 0.0, 'ice_connection_state': 'new'}");
}

TEST_F(RegistryDicts, AlertsAndAggregate) {
    py::gil_scoped_acquire gil;
    auto a = metrics::Alert::create(metrics::AlertType::ICEConnectionFailed, metrics::AlertSeverity::Critical, "down",
                                    std::nullopt, "tube-1", day(1s));
    a.details = {{"b", "2"}, {"a", "1"}};
    py::dict d = alert_dict(a);
    EXPECT_EQ(d["alert_type"].cast<std::string>(), "ICEConnectionFailed");
    EXPECT_EQ(d["severity"].cast<std::string>(), "Critical");
    EXPECT_EQ(d["triggered_at"].cast<std::string>(), "2024-03-05T00:00:01+00:00");
    EXPECT_FALSE(d.contains("conversation_id"));
    EXPECT_EQ(d["tube_id"].cast<std::string>(), "tube-1");
    EXPECT_EQ(text_of(d["details"]), "{'a': '1', 'b': '2'}");
    auto agg = metrics::AggregatedMetrics::fresh(day(0s));
    agg.avg_system_rtt = 150700us;
    py::dict g = aggregated_metrics_dict(agg);
    EXPECT_EQ(g["avg_system_rtt_ms"].cast<double>(), 150.0);
    EXPECT_TRUE(py::isinstance<py::float_>(g["avg_system_rtt_ms"]));
    EXPECT_EQ(g["timestamp"].cast<std::string>(), "2024-03-05T00:00:00+00:00");
    EXPECT_EQ(py::len(g), 17u);
}

TEST_F(RegistryDicts, CapacityLoadAndBackOff) {
    py::gil_scoped_acquire gil;
    struct Case {
        std::uint64_t active, max;
        bool accepts;
        std::uint64_t load, delay;
    };
    for (const auto& c : {Case{60, 100, true, 60, 100}, Case{100, 100, false, 100, 5000}, Case{50, 100, true, 50, 0},
                          Case{51, 100, true, 51, 100}, Case{76, 100, true, 76, 500}, Case{91, 100, true, 91, 2000},
                          Case{1, 0, false, 0, 0}, Case{0, 0, false, 0, 0}, Case{3, 2, false, 150, 5000}}) {
        registry::RegistryMetrics m;
        m.active_creates = c.active;
        m.max_concurrent = c.max;
        m.avg_create_time = 1999999us;
        py::dict d = capacity_dict(m);
        auto label = std::to_string(c.active) + " of " + std::to_string(c.max);
        EXPECT_EQ(d["can_accept_more"].cast<bool>(), c.accepts) << label;
        EXPECT_EQ(d["load_percentage"].cast<std::uint64_t>(), c.load) << label;
        EXPECT_EQ(d["suggested_delay_ms"].cast<std::uint64_t>(), c.delay) << label;
        EXPECT_EQ(d["avg_create_time_ms"].cast<std::uint64_t>(), 1999u) << label;
    }
}

}  // namespace
}  // namespace nqw::python
