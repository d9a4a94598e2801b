/*
 * Feeds hand-built stats reports to summarize_connection_stats and checks the loss rate,
 * round-trip time and byte totals it reduces them to. Small builders wrap one record apiece in a
 * StatsRecord, a table pairs reports with the expected figures, and one loop runs the table.
 * Reports carry round-trip times in seconds, while the summary gives milliseconds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/connection_stats_summary.hpp"

namespace nqw::metrics {
namespace {

namespace st = webrtc::stack;

// A pair that was not measured passes nullopt, which has to come out as nullopt and not as a time
// of zero.
st::StatsRecord pair(bool nominated, std::optional<double> rtt_s) {
    st::CandidatePairRecord p;
    p.nominated = nominated;
    p.current_round_trip_time = rtt_s;
    return {0.0, p};
}
st::StatsRecord inbound_record(std::uint64_t bytes) {
    st::InboundRtpRecord r;
    r.bytes_received = bytes;
    return {0.0, r};
}
st::StatsRecord outbound_record(std::uint64_t bytes) {
    st::OutboundRtpRecord r;
    r.bytes_sent = bytes;
    return {0.0, r};
}
st::StatsRecord remote_inbound_record(double lost, std::optional<double> rtt_s) {
    st::RemoteInboundRtpRecord r;
    r.fraction_lost = lost;
    r.round_trip_time = rtt_s;
    return {0.0, r};
}
st::StatsRecord other(const char* type) { return {0.0, st::OtherRecord{type}}; }

TEST(ConnectionStatsSummary, ReducesTheReport) {
    struct Case {
        const char* name;
        st::RTCStatsReport report;
        double loss;
        std::optional<double> rtt_ms;
        std::uint64_t sent, received;
    };
    // In the last-wins case the report is read as A, then B: the pair gives 10 ms and the
    // remote-inbound record replaces it with 30 ms. When the later record has no round-trip time,
    // the 10 ms found earlier stays.
    const std::vector<Case> cases = {
        {"empty report", {}, 0.0, std::nullopt, 0, 0},
        {"data channels only, pair not nominated", {{"CP1", pair(false, 0.2)}, {"X", other("data-channel")}},
         0.0, std::nullopt, 0, 0},
        {"nominated pair in seconds", {{"CP1", pair(true, 0.125)}}, 0.0, 125.0, 0, 0},
        {"nominated pair without a measurement", {{"CP1", pair(true, std::nullopt)}}, 0.0, std::nullopt, 0, 0},
        {"rtp byte counts add up",
         {{"O1", outbound_record(1000)}, {"O2", outbound_record(2500)}, {"I1", inbound_record(7)}, {"I2", inbound_record(8)}},
         0.0, std::nullopt, 3500, 15},
        // The stack reports the remote-inbound figure in seconds as well.
        {"remote-inbound rtt is converted from seconds", {{"RI", remote_inbound_record(0.25, 0.040)}}, 0.25, 40.0, 0, 0},
        {"remote-inbound without rtt keeps the pair's", {{"CP", pair(true, 0.010)}, {"RI", remote_inbound_record(0.1, {})}},
         0.1, 10.0, 0, 0},
        {"the entry met last wins", {{"A", pair(true, 0.010)}, {"B", remote_inbound_record(0.0, 0.030)}}, 0.0, 30.0, 0, 0},
        {"remote-outbound and others pass", {{"RO", other("remote-outbound-rtp")}, {"T", other("transport")}},
         0.0, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto s = summarize_connection_stats(c.report);
        EXPECT_DOUBLE_EQ(s.packet_loss_rate, c.loss) << c.name;
        // A mismatch has to end the test here, because the next lines dereference both optionals.
        ASSERT_EQ(s.rtt_ms.has_value(), c.rtt_ms.has_value()) << c.name;
        if (c.rtt_ms) {
            // Converting seconds to milliseconds can round in the last bits, hence a tolerance.
            EXPECT_NEAR(*s.rtt_ms, *c.rtt_ms, 1e-9) << c.name;
        }
        EXPECT_EQ(s.bytes_sent, c.sent) << c.name;
        EXPECT_EQ(s.bytes_received, c.received) << c.name;
    }
}

}  // namespace
}  // namespace nqw::metrics
