// The metrics answer's text, byte for byte.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "metrics/collector.hpp"
#include "metrics/fake_clocks.hpp"
#include "metrics/metrics_response.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono_literals;
namespace st = webrtc::stack;

// Gives the collector hand-moved clocks, so that uptime and timestamps are exact. The lambdas
// refer to the fixture's clocks; as the collector is declared after them, it is destroyed first
// and cannot outlive what it reads.
class Response : public ::testing::Test {
protected:
    Response() {
        CollectorOptions o;
        o.utc_now = [this] { return utc.now(); };
        o.mono_now = [this] { return mono.now(); };
        c = std::make_unique<MetricsCollector>(o);
    }
    test::FakeUtc utc;
    test::FakeMono mono;
    std::unique_ptr<MetricsCollector> c;
};

// An unknown conversation has no record to report, so the bytes, errors, quality and similar
// groups are missing altogether. The count still works, because it comes from the tube id passed
// in.
TEST_F(Response, UnregisteredConversationGetsTheFiveMembers) {
    for (const char* conv : {"x1", "x2", "x3"}) c->register_connection(conv, "tube-x");
    // Uptime follows the monotonic clock in whole seconds: 42.9 s is reported as 42.
    mono.advance(42900ms);
    EXPECT_EQ(build_metrics_response(*c, "nobody", "tube-x"),
              R"({"active_connections_on_tube":3,"gateway_uptime_seconds":42,"gateway_version":"2.2.8","schema_version":1,"transport_type":"WebRTC"})");
}

// Shows the full member set, sorted by name at each level and without spaces. Latencies with no
// measurement are null, while counters start at zero.
TEST_F(Response, FreshRegistration) {
    c->register_connection("conv", "tube");
    EXPECT_EQ(build_metrics_response(*c, "conv", "tube"),
              R"({"active_connections_on_tube":1,)"
              R"("bytes":{"messages_received_total":0,"messages_sent_total":0,"received_total":0,"sent_total":0},)"
              R"("connection_legs":{"client_to_vrelay_latency_ms":null,"end_to_end_latency_ms":null,"stun_response_time_ms":null,"turn_allocation_latency_ms":null,"vrelay_to_gateway_latency_ms":null},)"
              R"("errors":{"error_rate":0.0,"retry_count":0,"total_errors":0},)"
              R"("gateway_uptime_seconds":0,"gateway_version":"2.2.8",)"
              R"("quality":{"active_alert_count":0,"active_alerts":[],"connection_quality":"Poor"},)"
              R"("schema_version":1,)"
              R"("sctp_live":{"buffer_utilization":0.0,"buffered_amount":0,"cwnd":0,"fast_retransmits":0,"rwnd":0,"supported":{"cwnd":false,"fast_retransmits":true,"rwnd":false},"timeout_retransmits":0},)"
              R"("transport_type":"WebRTC"})");
}

// Counts are those of the last fold, and only this tube's conversations.
TEST_F(Response, CountsAreTheFoldsAndTheTubes) {
    c->register_connection("conv", "tube");
    c->register_connection("conv-2", "tube");
    // If the count ignored the tube, these five would raise it from 2 to 7.
    for (int i = 0; i < 5; ++i) c->register_connection("elsewhere-" + std::to_string(i), "other-tube");
    c->record_turn_allocation("conv", 12.5, true);
    c->record_message_sent("conv", 100, std::nullopt);
    mono.advance(1s);
    st::CandidatePairRecord p;
    p.nominated = true;
    // In seconds; the answer below shows it as 45.0 ms.
    p.current_round_trip_time = 0.045;
    // Folds the counters gathered so far into the record that the answer reads: one message of 100
    // bytes.
    c->update_webrtc_stats("conv", {{"P", st::StatsRecord{0.0, p}}});
    c->record_message_sent("conv", 900, std::nullopt);  // after the fold: not counted yet
    auto text = build_metrics_response(*c, "conv", "tube");
    EXPECT_NE(text.find(R"("active_connections_on_tube":2,)"), std::string::npos) << text;
    // Without the fold boundary this would read two messages and 1000 bytes.
    EXPECT_NE(text.find(R"("bytes":{"messages_received_total":0,"messages_sent_total":1,"received_total":0,"sent_total":100})"),
              std::string::npos) << text;
    EXPECT_NE(text.find(R"("end_to_end_latency_ms":45.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("turn_allocation_latency_ms":12.5,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("connection_quality":"Excellent")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("gateway_uptime_seconds":1,)"), std::string::npos) << text;
    // Without a tube id of its own the answer counts the tube the
    // conversation is registered with.
    EXPECT_NE(build_metrics_response(*c, "conv", "").find(R"("active_connections_on_tube":2,)"), std::string::npos);
    // An unregistered conversation combined with a known tube still yields that tube's count.
    EXPECT_NE(build_metrics_response(*c, "nobody", "other-tube").find(R"("active_connections_on_tube":5,)"),
              std::string::npos);
}

// JSON has no spelling for NaN or infinity, so the member stays and its value becomes null.
TEST_F(Response, FloatsThatAreNotFiniteAreNull) {
    c->register_connection("conv", "tube");
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        c->record_turn_allocation("conv", bad, true);
        auto text = build_metrics_response(*c, "conv", "tube");
        EXPECT_NE(text.find(R"("turn_allocation_latency_ms":null,)"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace nqw::metrics
