/*
 * Checks the smaller per-connection export made by write_leg_metrics. Most tests build a snapshot
 * from record(), change a few fields, write it and parse the text back, so they compare values and
 * not layout. The last test looks at the raw text and at a failing write. Values that are absent
 * or not finite are left out here, where the full metrics export writes null.
 */
#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/leg_metrics_export.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets the candidate counts but no timing, so a test that wants a gathering duration has to supply
// both ends itself.
ConnectionMetrics record(const std::string& conv) {
    auto m = ConnectionMetrics::initial(conv, "tube-" + conv, UtcTime(sys_days(2024y / 3 / 5) + 6h + 120ms));
    auto& ice = m.webrtc_metrics.rtc_stats.ice_stats;
    ice.total_candidates = 5;
    ice.host_candidates = 3;
    ice.srflx_candidates = 1;
    ice.relay_candidates = 1;
    return m;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// returns a null document, so nothing is parsed from a failed result.
nlohmann::json parsed(const MetricsExport& snap) {
    auto text = write_leg_metrics(snap);
    EXPECT_TRUE(text.ok()) << text.message();
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
}

TEST(LegMetricsExport, GatheringDurationIsCompletionMinusStart) {
    MetricsExport snap;
    auto m = record("c1");
    // Monotonic readings far from zero: the instant itself must not leak out.
    m.webrtc_metrics.rtc_stats.ice_stats.first_candidate_time_ms = 9'000'000.0;
    // 9000250.5 - 9000000.0 leaves 250.5 ms.
    m.webrtc_metrics.rtc_stats.ice_stats.gathering_complete_time_ms = 9'000'250.5;
    snap.connections.emplace("c1", m);
    snap.connections.emplace("c2", record("c2"));  // gathering never completed
    // A completion reading without a start gives nothing to subtract from, so the duration is
    // omitted.
    snap.connections["c2"].webrtc_metrics.rtc_stats.ice_stats.gathering_complete_time_ms = 100.0;
    auto doc = parsed(snap);
    EXPECT_DOUBLE_EQ(doc["connections"]["c1"]["ice_gathering_duration_ms"].get<double>(), 250.5);
    EXPECT_FALSE(doc["connections"]["c2"].contains("ice_gathering_duration_ms"));
}

TEST(LegMetricsExport, MembersAndTheirForms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MetricsExport snap;
    auto m = record("c1");
    m.webrtc_metrics.connection_legs.client_to_vrelay_latency_ms = 12.5;
    // NaN here and in the loss rate below has to make the member disappear, which the whole-object
    // comparison verifies.
    m.webrtc_metrics.connection_legs.end_to_end_latency_ms = nan;
    m.webrtc_metrics.rtc_stats.rtt_ms = 40.0;
    m.webrtc_metrics.rtc_stats.packet_loss_rate = nan;
    m.webrtc_metrics.rtc_stats.current_bitrate = 8000.0;
    snap.connections.emplace("c1", m);
    snap.aggregated = AggregatedMetrics::fresh(UtcTime(sys_days(2024y / 3 / 5)));
    // 150.7 ms is cut to 150, not rounded to 151.
    snap.aggregated.avg_system_rtt = 150700us;
    snap.aggregated.total_bandwidth = std::numeric_limits<double>::infinity();
    snap.aggregated.active_tubes = 2;
    auto doc = parsed(snap);
    const auto& c = doc["connections"]["c1"];
    // Comparing whole objects also catches members that should not be there. Times carry "+00:00"
    // here instead of "Z".
    EXPECT_EQ(c, nlohmann::json::parse(R"({
        "tube_id": "tube-c1", "established_at": "2024-03-05T06:00:00.120+00:00",
        "client_to_vrelay_latency_ms": 12.5,
        "ice_candidates_total": 5, "ice_candidates_host": 3, "ice_candidates_srflx": 1, "ice_candidates_relay": 1,
        "turn_allocation_success_rate": 0.0, "current_rtt_ms": 40.0, "current_bitrate_bps": 8000.0})"));
    EXPECT_EQ(doc["system"], nlohmann::json::parse(R"({
        "timestamp": "2024-03-05T00:00:00+00:00", "active_connections": 0, "active_tubes": 2,
        "avg_system_rtt_ms": 150, "avg_packet_loss": 0.0})"));
    // The library treats 150 and 150.0 as equal, so the comparison above would not notice a float.
    EXPECT_TRUE(doc["system"]["avg_system_rtt_ms"].is_number_unsigned());
}

TEST(LegMetricsExport, LayoutAndFailures) {
    MetricsExport empty;
    auto text = write_leg_metrics(empty);
    ASSERT_TRUE(text.ok());
    auto doc = nlohmann::json::parse(*text);
    EXPECT_EQ(doc["connections"], nlohmann::json::object());
    // Two-space indentation, with "active_connections" first within "system".
    EXPECT_NE(text->find("\n  \"system\": {\n    \"active_connections\": 0,"), std::string::npos) << *text;

    MetricsExport bad;
    bad.connections.emplace("c1", record("c1"));
    bad.connections["c1"].tube_id = "\xff\xfe";
    auto failed = write_leg_metrics(bad);
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 matches at the start only, so this tests for a prefix and leaves the
    // library's own wording open.
    EXPECT_EQ(failed.message().rfind("JSON serialization failed: ", 0), 0u) << failed.message();
}

}  // namespace
}  // namespace nqw::metrics
