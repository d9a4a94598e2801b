/*
 * Pins down the text of the JSON export from the bottom up. Numbers, times and strings are checked
 * on their own first, then whole snapshots are compared byte for byte with literal documents, and
 * last a collector with a fixed clock exports through the same path. Because whole documents are
 * compared, member order, indentation and number format are all part of what is tested. Text that
 * is not valid UTF-8 has to fail the export instead of producing a document.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/collector.hpp"
#include "metrics/export_json.hpp"
#include "metrics/json_writer.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds a time of day to a calendar date, keeping nanoseconds so that the tests can set each digit
// of the fraction.
UtcTime at(year_month_day d, nanoseconds in_day) { return UtcTime(sys_days(d) + in_day); }

// A double is written with the fewest digits that read back as the same value, and a whole number
// still gets ".0" so that it stays recognisable as a float. 0.1 + 0.2 needs all of
// 0.30000000000000004, because 0.3 would read back as a different double.
TEST(JsonNumber, ShortestRoundTripWithFractionOrExponent) {
    struct Case {
        double v;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows sit on both sides of the switch to exponent form. 9999999999999998.0 is the largest
    // double below 1e16 and is written out, while 1e16 itself takes an exponent; at the small end
    // 1e-5 is written out and 1e-6 is not. Negative zero keeps its sign. NaN and the infinities
    // become null, as JSON has no number for them.
    for (auto c : std::vector<Case>{{45.0, "45.0"},
                                    {0.05, "0.05"},
                                    {250.0, "250.0"},
                                    {0.0, "0.0"},
                                    {-0.0, "-0.0"},
                                    {-1.5, "-1.5"},
                                    {123456.5, "123456.5"},
                                    {0.1 + 0.2, "0.30000000000000004"},
                                    {1e15, "1000000000000000.0"},
                                    {9999999999999998.0, "9999999999999998.0"},
                                    {1e16, "1e16"},
                                    {1.5e16, "1.5e16"},
                                    {1e-5, "0.00001"},
                                    {1.25e-5, "0.0000125"},
                                    {1e-6, "1e-6"},
                                    {1.5e-7, "1.5e-7"},
                                    {1.7976931348623157e308, "1.7976931348623157e308"},
                                    {5e-324, "5e-324"},
                                    {-2.5e20, "-2.5e20"},
                                    {nan, "null"},
                                    {inf, "null"},
                                    {-inf, "null"}})
        EXPECT_EQ(json_number_text(c.v), c.text) << c.text;
}

// The fraction grows in groups of three digits: none, milliseconds, microseconds or nanoseconds,
// whichever is the shortest that loses nothing. So 120 ms stays ".120" and is not cut to ".12",
// and 5 us needs six digits, ".000005".
TEST(JsonTime, Rfc3339WithTheFewestFractionDigits) {
    struct Case {
        UtcTime t;
        const char* text;
    };
    // The 1969 row lies half a second before the epoch. Its seconds have to be rounded down, to -1
    // with 500 ms left over; rounding toward zero would give second 0 and a negative fraction. The
    // February row covers a leap day, with a single nanosecond that forces all nine digits.
    for (const auto& c : std::vector<Case>{
             {UtcTime{}, "1970-01-01T00:00:00Z"},
             {at(2024y / 3 / 5, 6h + 7min + 8s), "2024-03-05T06:07:08Z"},
             {at(2024y / 3 / 5, 6h + 7min + 8s + 123ms), "2024-03-05T06:07:08.123Z"},
             {at(2024y / 3 / 5, 6h + 7min + 8s + 120ms), "2024-03-05T06:07:08.120Z"},
             {at(2024y / 3 / 5, 6h + 7min + 8s + 123456us), "2024-03-05T06:07:08.123456Z"},
             {at(2024y / 3 / 5, 6h + 7min + 8s + 5us), "2024-03-05T06:07:08.000005Z"},
             {at(2024y / 3 / 5, 6h + 7min + 8s + 123456789ns), "2024-03-05T06:07:08.123456789Z"},
             {at(2024y / 2 / 29, 23h + 59min + 59s + 1ns), "2024-02-29T23:59:59.000000001Z"},
             {at(1969y / 12 / 31, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500Z"},
         })
        EXPECT_EQ(rfc3339_utc(c.t), c.text);
}

TEST(JsonString, EscapesAsJsonRequiresAndRefusesBrokenUtf8) {
    struct Case {
        std::string in;
        const char* out;  // nullptr: the writer fails
    };
    // The refused rows break UTF-8 in four ways: a byte that cannot occur, a three-byte sequence
    // cut after two, a two-byte encoding of a character that fits in one, and an encoded surrogate
    // half.
    for (const auto& c : std::vector<Case>{
             {"plain", "\"plain\""},
             {"q\"b\\s", "\"q\\\"b\\\\s\""},
             {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
             {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
             {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
             {"bad\xff", nullptr},
             {"cut\xe2\x82", nullptr},
             {"overlong\xc0\xaf", nullptr},
             {"surrogate\xed\xa0\x80", nullptr},
         }) {
        // A fresh writer per row keeps one row's failure from reaching the next. The error does
        // not surface at value(); it comes out of finish(), which is called on an rvalue and so
        // uses the writer up.
        JsonWriter w;
        w.value(c.in);
        auto r = std::move(w).finish();
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.out;
            EXPECT_EQ(r.value(), c.out);
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_NE(r.message().find("invalid UTF-8"), std::string::npos) << r.message();
        }
    }
}

// The raw string opens directly with the brace and ends with one, so no line break surrounds the
// expected text. Durations are objects of whole seconds and remaining nanoseconds. Counts are
// written as integers and rates as "0.0", even when both are zero.
const char* const kEmptyExport = R"({
  "timestamp": "2024-03-05T06:07:08Z",
  "connections": {},
  "aggregated": {
    "timestamp": "2024-03-05T06:07:08Z",
    "active_connections": 0,
    "active_tubes": 0,
    "avg_system_rtt": {
      "secs": 0,
      "nanos": 0
    },
    "avg_packet_loss": 0.0,
    "avg_p95_latency": {
      "secs": 0,
      "nanos": 0
    },
    "avg_p99_latency": {
      "secs": 0,
      "nanos": 0
    },
    "total_message_throughput": 0.0,
    "total_bandwidth": 0.0,
    "excellent_connections": 0,
    "good_connections": 0,
    "fair_connections": 0,
    "poor_connections": 0,
    "total_alerts": 0,
    "critical_alerts": 0,
    "warning_alerts": 0,
    "memory_usage_bytes": 0,
    "cpu_utilization": 0.0,
    "network_utilization": 0.0
  },
  "alerts": []
})";

// The snapshot and its aggregate each carry a timestamp. Here both get the same instant; the full
// export below gives them different ones to show that they are written separately.
TEST(MetricsExportJson, EmptySnapshot) {
    MetricsExport e;
    e.timestamp = at(2024y / 3 / 5, 6h + 7min + 8s);
    e.aggregated = AggregatedMetrics::fresh(e.timestamp);
    auto r = write_metrics_export(e);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), kEmptyExport);
}

// Covers forms the empty export cannot show: a 64-bit count at its maximum, written in full
// although a double could not hold it exactly; null for absent values and for NaN; 1e16 in
// exponent form; and three, six and nine fraction digits in the times.
const char* const kFullExport = R"({
  "timestamp": "2024-03-05T06:07:08.123Z",
  "connections": {
    "conv-1": {
      "conversation_id": "conv-1",
      "tube_id": "tube-1",
      "established_at": "2024-03-05T06:07:00.123456Z",
      "messages_sent": 3,
      "messages_received": 18446744073709551615,
      "total_bytes_sent": 4096,
      "total_bytes_received": 0,
      "avg_rtt": {
        "secs": 0,
        "nanos": 15000000
      },
      "p95_latency": {
        "secs": 2,
        "nanos": 0
      },
      "p99_latency": {
        "secs": 0,
        "nanos": 0
      },
      "current_message_latency": {
        "secs": 1,
        "nanos": 500000000
      },
      "avg_throughput": 1365.3333333333333,
      "peak_throughput": 4096.0,
      "webrtc_metrics": {
        "rtc_stats": {
          "rtt_ms": 45.0,
          "jitter_ms": 0.0,
          "packet_loss_rate": null,
          "current_bitrate": 40000.0,
          "available_bandwidth": null,
          "target_bitrate": 1e16,
          "ice_connection_state": "new",
          "dtls_ready": false,
          "active_data_channels": 0,
          "ice_stats": {
            "total_candidates": 5,
            "host_candidates": 2,
            "srflx_candidates": 1,
            "relay_candidates": 1,
            "first_candidate_time_ms": 1000.0,
            "gathering_complete_time_ms": 1250.5,
            "stun_response_times": [
              12.5,
              40.0
            ],
            "turn_allocation_success_rate": 0.75,
            "turn_allocation_time_ms": null,
            "selected_candidate_pair": {
              "local_candidate_type": "relay",
              "remote_candidate_type": "host",
              "current_rtt_ms": 45.0,
              "total_rtt_measurements": 7,
              "connection_time_ms": null,
              "bytes_sent": 100,
              "bytes_received": 200,
              "transport_protocol": "UDP"
            }
          }
        },
        "sctp_stats": {
          "cwnd": 0,
          "rwnd": 0,
          "fast_retransmits": 0,
          "timeout_retransmits": 0,
          "message_queue_depth": 0,
          "buffer_utilization": 0.0
        },
        "connection_legs": {
          "client_to_vrelay_latency_ms": null,
          "vrelay_to_gateway_latency_ms": null,
          "end_to_end_latency_ms": 45.0,
          "stun_response_time_ms": null,
          "turn_allocation_latency_ms": null,
          "data_channel_establishment_ms": null,
          "ice_connection_establishment_ms": 250.5
        },
        "collected_at": "2024-03-05T06:07:00.123456Z"
      },
      "connection_quality": "Excellent",
      "active_alert_count": 0,
      "error_rate": 0.0,
      "total_errors": 0,
      "retry_count": 0
    }
  },
  "aggregated": {
    "timestamp": "2024-03-05T06:07:05Z",
    "active_connections": 1,
    "active_tubes": 1,
    "avg_system_rtt": {
      "secs": 0,
      "nanos": 15000000
    },
    "avg_packet_loss": 0.05,
    "avg_p95_latency": {
      "secs": 0,
      "nanos": 0
    },
    "avg_p99_latency": {
      "secs": 0,
      "nanos": 0
    },
    "total_message_throughput": 0.0,
    "total_bandwidth": 0.0,
    "excellent_connections": 1,
    "good_connections": 0,
    "fair_connections": 0,
    "poor_connections": 0,
    "total_alerts": 1,
    "critical_alerts": 0,
    "warning_alerts": 1,
    "memory_usage_bytes": 0,
    "cpu_utilization": 0.0,
    "network_utilization": 0.0
  },
  "alerts": [
    {
      "id": "0b8e5a52-3f1c-4d2e-9a7b-5c6d7e8f9a0b",
      "alert_type": "HighLatency",
      "severity": "Warning",
      "triggered_at": "2024-03-05T06:07:08.000000500Z",
      "last_updated": "2024-03-05T06:07:08.000000500Z",
      "conversation_id": null,
      "tube_id": "tube-1",
      "message": "RTT increased to 250.0ms",
      "details": {
        "rtt_ms": "250"
      },
      "active": true,
      "occurrence_count": 1
    }
  ]
})";

// Fields are set by hand, so the figures need not agree with one another, and the writer has to
// copy them as they stand. The 1500 ms latency, for instance, splits into 1 second and 500000000
// nanoseconds.
TEST(MetricsExportJson, ConnectionAggregateAndAlert) {
    MetricsExport e;
    e.timestamp = at(2024y / 3 / 5, 6h + 7min + 8s + 123ms);
    // The establishing time also turns up as "collected_at" in the expected text, since nothing
    // sets that field afterwards.
    auto m = ConnectionMetrics::initial("conv-1", "tube-1", at(2024y / 3 / 5, 6h + 7min + 123456us));
    m.messages_sent = 3;
    // The largest 64-bit value catches any detour through a signed integer or a double.
    m.messages_received = std::numeric_limits<std::uint64_t>::max();
    m.total_bytes_sent = 4096;
    m.avg_rtt = 15ms;
    m.p95_latency = 2s;
    m.current_message_latency = 1500ms;
    // 1365.33… has no exact double, so this checks that the shortest text that reads back
    // unchanged is used inside a document too.
    m.avg_throughput = 4096.0 / 3.0;
    m.peak_throughput = 4096;
    auto& rtc = m.webrtc_metrics.rtc_stats;
    rtc.rtt_ms = 45.0;
    rtc.packet_loss_rate = std::numeric_limits<double>::quiet_NaN();
    rtc.current_bitrate = 40000.0;
    rtc.target_bitrate = 1e16;
    // Values are matched to members by position, so reordering either struct changes what they
    // mean here. The candidate counts, 2 + 1 + 1, do not add up to the total of 5, and the export
    // shows them that way.
    rtc.ice_stats = IceStats{5, 2, 1, 1, 1000.0, 1250.5, {12.5, 40}, 0.75, std::nullopt,
                             CandidatePairStats{"relay", "host", 45.0, 7, std::nullopt, 100, 200, "UDP"}};
    m.webrtc_metrics.connection_legs.end_to_end_latency_ms = 45.0;
    m.webrtc_metrics.connection_legs.ice_connection_establishment_ms = 250.5;
    m.connection_quality = ConnectionQuality::Excellent;
    e.connections.emplace("conv-1", m);

    e.aggregated = AggregatedMetrics::fresh(at(2024y / 3 / 5, 6h + 7min + 5s));
    e.aggregated.active_connections = 1;
    e.aggregated.active_tubes = 1;
    e.aggregated.avg_system_rtt = 15ms;
    e.aggregated.avg_packet_loss = 0.05;
    e.aggregated.excellent_connections = 1;
    e.aggregated.total_alerts = 1;
    e.aggregated.warning_alerts = 1;

    // An alert without a conversation: the member stays in the output as null and is not dropped.
    Alert a = Alert::create(AlertType::HighLatency, AlertSeverity::Warning, "RTT increased to 250.0ms", std::nullopt,
                            "tube-1", at(2024y / 3 / 5, 6h + 7min + 8s + 500ns));
    // A fixed id makes the byte comparison below possible.
    a.id = "0b8e5a52-3f1c-4d2e-9a7b-5c6d7e8f9a0b";
    a.details["rtt_ms"] = "250";
    e.alerts.push_back(a);

    auto r = write_metrics_export(e);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), kFullExport);
}

// Runs the path from registration to text and checks fragments only, as the complete layout is
// compared above. Values not yet measured come out as null, while the averaged durations are zero
// and the quality starts as "Poor".
TEST(MetricsExportJson, CollectorExportOfAFreshConnection) {
    const UtcTime now = at(2024y / 3 / 5, 6h);
    CollectorOptions o;
    // Captured by value, so every reading gives the same instant and the leading timestamp is
    // known in advance.
    o.utc_now = [now] { return now; };
    MetricsCollector c(o);
    c.register_connection("conv-1", "tube-1");
    auto r = c.export_metrics_json();
    ASSERT_TRUE(r.ok()) << r.message();
    const std::string& j = r.value();
    // The prefix is 2 characters for the brace and its line break, 39 for the timestamp line and 7
    // for the start of the next, 48 in all.
    EXPECT_EQ(j.substr(0, 48), "{\n  \"timestamp\": \"2024-03-05T06:00:00Z\",\n  \"conn");
    // Some fragments include the punctuation or line break that follows, which also checks that a
    // member is, or is not, the last of its object.
    for (const char* part : {"\"avg_rtt\": {\n        \"secs\": 0,\n        \"nanos\": 0\n      },",
                             "\"current_message_latency\": null,", "\"rtt_ms\": null,",
                             "\"stun_response_times\": [],", "\"selected_candidate_pair\": null",
                             "\"connection_quality\": \"Poor\",", "\"ice_connection_state\": \"new\",",
                             "\"ice_connection_establishment_ms\": null\n", "\"alerts\": []\n}"})
        EXPECT_NE(j.find(part), std::string::npos) << part;
    // The document ends at its closing brace, with no line break after it.
    EXPECT_NE(j.back(), '\n');
}

// The offset in the message counts from zero within the offending text, not within the document:
// "conv-" fills bytes 0 to 4, so the bad byte is number 5.
TEST(MetricsExportJson, TextThatIsNotUtf8FailsTheExport) {
    MetricsCollector c;
    c.register_connection("conv-\xff", "tube-1");
    auto r = c.export_metrics_json();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "invalid UTF-8 in text at byte 5");
}

}  // namespace
}  // namespace nqw::metrics
