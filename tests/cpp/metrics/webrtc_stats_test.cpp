// The statistics fold over synthetic reports: gap rule, RTT and quality,
// candidates, counters, bitrate, recorder values and alerts.
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger.hpp"
#include "metrics/collector.hpp"
#include "metrics/fake_clocks.hpp"
#include "common/log_records.hpp"
#include "metrics/webrtc_stats.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono_literals;
namespace st = webrtc::stack;
using nqw::test::logs;

// Wraps a typed record for use as a report entry. The first field is 0.0 throughout, so elapsed
// time seen by these tests comes from the fake clock that fold_at sets and not from the records.
template <class R>
st::StatsRecord rec(R r) {
    return st::StatsRecord{0.0, std::move(r)};
}

// The RTT is given in seconds, as the stack reports it, and nullopt leaves the pair without one.
// The byte and response totals are three different numbers, so a mix-up between them shows in the
// test that reads them back. The ids have to equal the report keys of the candidate records, or no
// candidate type is found.
st::CandidatePairRecord nominated_pair(std::optional<double> rtt_s, std::string local = "L1", std::string remote = "R1") {
    st::CandidatePairRecord p;
    p.nominated = true;
    p.state = "succeeded";
    p.current_round_trip_time = rtt_s;
    p.local_candidate_id = std::move(local);
    p.remote_candidate_id = std::move(remote);
    p.bytes_sent = 111;
    p.bytes_received = 222;
    p.responses_received = 7;
    return p;
}

st::LocalCandidateRecord local(st::CandidateType t) {
    st::LocalCandidateRecord c;
    c.candidate_type = t;
    return c;
}
st::RemoteCandidateRecord remote(st::CandidateType t) {
    st::RemoteCandidateRecord c;
    c.candidate_type = t;
    return c;
}
// Arguments go sent before received, and messages before bytes within each direction. The values
// are running totals of the channel, not amounts since the previous report.
st::DataChannelRecord data_channel(std::uint32_t msent, std::uint64_t bsent, std::uint32_t mrecv, std::uint64_t brecv) {
    st::DataChannelRecord d;
    d.label = "data";
    d.messages_sent = msent;
    d.bytes_sent = bsent;
    d.messages_received = mrecv;
    d.bytes_received = brecv;
    return d;
}
st::TransportRecord transport(std::uint64_t sent, std::uint64_t received) {
    st::TransportRecord t;
    t.bytes_sent = sent;
    t.bytes_received = received;
    return t;
}
st::InboundRtpRecord inbound(std::uint64_t bytes) {
    st::InboundRtpRecord r;
    r.bytes_received = bytes;
    return r;
}
st::OutboundRtpRecord outbound(std::uint64_t bytes) {
    st::OutboundRtpRecord r;
    r.bytes_sent = bytes;
    return r;
}
// The loss is a fraction, so 0.05 means 5 %. A record with a loss but no RTT is valid and is used
// to test the two apart.
st::RemoteInboundRtpRecord remote_inbound(std::optional<double> rtt_s, double lost) {
    st::RemoteInboundRtpRecord r;
    r.round_trip_time = rtt_s;
    r.fraction_lost = lost;
    return r;
}

// One conversation registered at the fake monotonic time t0; folds happen at
// t0 + the given seconds.
class Fold : public ::testing::Test {
protected:
    Fold() { reset(); }
    // Gives a table case a fresh collector, so no window, counter or alert carries over. The fake
    // clock is not turned back; t0 is read again instead, and the offsets passed to fold_at still
    // count from the new registration.
    void reset() {
        CollectorOptions o;
        o.utc_now = [this] { return utc.now(); };
        o.mono_now = [this] { return mono.now(); };
        c = std::make_unique<MetricsCollector>(o);
        t0 = mono.now();
        c->register_connection("conv", "tube");
    }
    // The seconds count from t0 and not from the fold before, so a test lists absolute times and
    // the gap is their difference. The lock is released before the update because the collector
    // reads the same clock through mono_now.
    void fold_at(double secs, const st::RTCStatsReport& report, const std::string& conv = "conv") {
        {
            std::lock_guard l(mono.m);
            mono.t = t0 + std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(secs));
        }
        c->update_webrtc_stats(conv, report);
    }
    // Returns a copy, so values taken before a later fold stay as they were. An unregistered
    // "conv" would make value() throw and fail the test.
    ConnectionMetrics m() { return c->get_connection_metrics("conv").value(); }
    // The reference points into the argument. Bind the metrics to a variable to keep using it;
    // rtc(m()) is valid just to the end of the same expression.
    const RtcStats& rtc(const ConnectionMetrics& x) { return x.webrtc_metrics.rtc_stats; }

    // The clocks are declared before the collector so that they are destroyed after it; its two
    // clock callbacks refer to them.
    test::FakeUtc utc;
    test::FakeMono mono;
    MonoClock::time_point t0;
    std::unique_ptr<MetricsCollector> c;
};

TEST_F(Fold, ReportsLessThanHalfASecondApartAreDropped) {
    st::RTCStatsReport r{{"D", rec(data_channel(1, 10, 0, 0))}};
    fold_at(0.3, r);  // 0.3 s after registration: too soon
    EXPECT_EQ(m().messages_sent, 0u);
    // The gap is 0.6 s from registration, because the report dropped at 0.3 did not restart it.
    // Counted from 0.3 it would be 0.3 s and this report would be dropped too.
    fold_at(0.6, r);
    EXPECT_EQ(m().messages_sent, 1u);
    auto collected = m().webrtc_metrics.collected_at;
    // 0.3 s after that fold: dropped, and the mark stays, so 0.6 s after the
    // last fold counts from the fold at 0.6.
    fold_at(0.9, {{"D", rec(data_channel(2, 20, 0, 0))}});
    EXPECT_EQ(m().messages_sent, 1u);
    EXPECT_EQ(m().webrtc_metrics.collected_at, collected);
    // The channel total went from 1 at the last accepted fold to 2 here, which adds one message.
    // Had the dropped report at 0.9 moved the remembered total to 2, nothing would be added and
    // the count would stay at 1.
    fold_at(1.2, {{"D", rec(data_channel(2, 20, 0, 0))}});
    EXPECT_EQ(m().messages_sent, 2u);
    // A conversation that is not registered is left alone.
    fold_at(5.0, r, "other");
    // A fold for an unknown conversation must not create an entry for it.
    EXPECT_FALSE(c->get_connection_metrics("other"));
}

TEST_F(Fold, RttAndQualityFromEachSource) {
    struct Case {
        const char* name;
        st::RTCStatsReport report;
        std::optional<double> rtt_ms;
        ConnectionQuality quality;
    };
    // At 10 ms this pair would rate Excellent if it were used, so a missing RTT in that case can
    // be explained by the nominated flag alone.
    auto pair_not_nominated = nominated_pair(0.010);
    pair_not_nominated.nominated = false;
    // The RTT goes in as seconds and is expected in milliseconds, 0.045 becoming 45. Without an
    // RTT the quality is Poor, also for an empty report. In the loss case the 10 ms from the pair
    // survives a remote-inbound record that has no RTT, and the 6 % loss alone turns Excellent
    // into Poor.
    const std::vector<Case> cases = {
        {"pair 45 ms", {{"P", rec(nominated_pair(0.045))}}, 45.0, ConnectionQuality::Excellent},
        {"pair 80 ms", {{"P", rec(nominated_pair(0.080))}}, 80.0, ConnectionQuality::Good},
        {"pair 150 ms", {{"P", rec(nominated_pair(0.150))}}, 150.0, ConnectionQuality::Fair},
        {"pair 250 ms", {{"P", rec(nominated_pair(0.250))}}, 250.0, ConnectionQuality::Poor},
        {"pair not nominated", {{"P", rec(pair_not_nominated)}}, std::nullopt, ConnectionQuality::Poor},
        {"pair without an RTT", {{"P", rec(nominated_pair(std::nullopt))}}, std::nullopt, ConnectionQuality::Poor},
        // The stack reports the remote-inbound RTT in seconds as well.
        {"remote inbound 30 ms", {{"RI", rec(remote_inbound(0.030, 0.0))}}, 30.0, ConnectionQuality::Excellent},
        {"remote inbound without RTT", {{"RI", rec(remote_inbound(std::nullopt, 0.0))}}, std::nullopt,
         ConnectionQuality::Poor},
        {"loss over 5 % is poor", {{"P", rec(nominated_pair(0.010))}, {"RI", rec(remote_inbound(std::nullopt, 0.06))}},
         10.0, ConnectionQuality::Poor},
        {"empty report", {}, std::nullopt, ConnectionQuality::Poor},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // avg_rtt is taken over a window of samples, so without a new collector the previous case
        // would be averaged into this one.
        reset();
        fold_at(1.0, k.report);
        auto x = m();
        // Both sides are optional, so a missing RTT must be missing and not 0. The comparison of
        // present values is exact.
        EXPECT_EQ(rtc(x).rtt_ms, k.rtt_ms);
        EXPECT_EQ(x.connection_quality, k.quality);
        EXPECT_EQ(rtc(x).jitter_ms, 0.0);
        if (k.rtt_ms) {
            // With one sample in the window the average is that sample. The cast to int loses
            // nothing because the RTTs in the table are whole milliseconds.
            EXPECT_EQ(x.avg_rtt, std::chrono::milliseconds(static_cast<int>(*k.rtt_ms)));
        }
    }
}

TEST_F(Fold, NominatedPairFeedsLegsAndSelectedPair) {
    fold_at(1.0, {{"P", rec(nominated_pair(0.045))}, {"L1", rec(local(st::CandidateType::Host))},
                  {"R1", rec(remote(st::CandidateType::ServerReflexive))}});
    auto x = m();
    // The nominated pair's RTT is written in two places, here as the end-to-end leg and below as
    // the pair's current RTT.
    EXPECT_EQ(x.webrtc_metrics.connection_legs.end_to_end_latency_ms, 45.0);
    ASSERT_TRUE(rtc(x).ice_stats.selected_candidate_pair);
    const auto& p = *rtc(x).ice_stats.selected_candidate_pair;
    EXPECT_EQ(p.local_candidate_type, "host");
    EXPECT_EQ(p.remote_candidate_type, "srflx");
    EXPECT_EQ(p.current_rtt_ms, 45.0);
    // The measurement count is the pair's responses_received, which nominated_pair sets to 7.
    EXPECT_EQ(p.total_rtt_measurements, 7u);
    EXPECT_FALSE(p.connection_time_ms);
    EXPECT_EQ(p.bytes_sent, 111u);
    EXPECT_EQ(p.bytes_received, 222u);
    // None of these records sets a protocol, so this is the value the fold gives without one.
    EXPECT_EQ(p.transport_protocol, "UDP");
    // Two RTT samples within the short window average.
    fold_at(1.5, {{"P", rec(nominated_pair(0.055))}});
    // (45 + 55) / 2 = 50. The second fold comes exactly 0.5 s after the first, which is accepted
    // because the gap rule drops just what is closer than that.
    EXPECT_EQ(m().avg_rtt, 50ms);
}

// The stack's record ids are opaque: the candidate type is only in the
// candidate record the pair names.
TEST_F(Fold, CandidateTypesComeFromTheCandidateRecords) {
    struct Case {
        const char* name;
        std::string local_id, remote_id;
        st::CandidateType local_type, remote_type;
        const char* local_text;
        const char* remote_text;
    };
    // In the second case an implementation that read the type out of the id would report relay for
    // the remote side, where the record says prflx.
    const std::vector<Case> cases = {
        {"opaque ids", "RTCIceCandidate_Ab12", "RTCIceCandidate_Cd34", st::CandidateType::Relay,
         st::CandidateType::ServerReflexive, "relay", "srflx"},
        {"ids that spell another type", "relay-srflx", "relay", st::CandidateType::Host, st::CandidateType::PeerReflexive,
         "host", "prflx"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        reset();
        // Both cases have a TURN time on record before the fold, so whether it becomes a leg
        // depends on the local candidate type and not on whether a measurement exists.
        c->record_turn_allocation("conv", 33.5, true);
        // The candidate records are stored under the very ids the pair names, which is the link
        // the fold follows from pair to type.
        fold_at(1.0, {{"P", rec(nominated_pair(0.02, k.local_id, k.remote_id))},
                      {k.local_id, rec(local(k.local_type))},
                      {k.remote_id, rec(remote(k.remote_type))}});
        auto x = m();
        const auto& p = *rtc(x).ice_stats.selected_candidate_pair;
        EXPECT_EQ(p.local_candidate_type, k.local_text);
        EXPECT_EQ(p.remote_candidate_type, k.remote_text);
        // Through a relay the TURN leg is the relay-to-gateway leg.
        auto leg = x.webrtc_metrics.connection_legs.vrelay_to_gateway_latency_ms;
        if (k.local_type == st::CandidateType::Relay)
            EXPECT_EQ(leg, 33.5);
        else
            EXPECT_FALSE(leg);
    }
    // A pair whose candidates are missing from the report.
    reset();
    // The remote id spells a type, but with no record under it the text is still "unspecified".
    // The pair itself is kept as selected.
    fold_at(1.0, {{"P", rec(nominated_pair(0.02, "gone", "relay"))}});
    EXPECT_EQ(rtc(m()).ice_stats.selected_candidate_pair->local_candidate_type, "unspecified");
    EXPECT_EQ(rtc(m()).ice_stats.selected_candidate_pair->remote_candidate_type, "unspecified");
}

TEST_F(Fold, LocalCandidatesAreCountedByType) {
    // The remote host candidate "f" must not count, or the total would be 6 and the hosts 3. The
    // peer-reflexive one adds to the total but to none of the three typed counts checked below,
    // which is why 2 + 1 + 1 gives 4 and not 5.
    fold_at(1.0, {{"a", rec(local(st::CandidateType::Host))},
                  {"b", rec(local(st::CandidateType::Host))},
                  {"c", rec(local(st::CandidateType::ServerReflexive))},
                  {"d", rec(local(st::CandidateType::PeerReflexive))},
                  {"e", rec(local(st::CandidateType::Relay))},
                  {"f", rec(remote(st::CandidateType::Host))}});
    auto x = m();
    const auto& ice = rtc(x).ice_stats;
    EXPECT_EQ(ice.total_candidates, 5u);
    EXPECT_EQ(ice.host_candidates, 2u);
    EXPECT_EQ(ice.srflx_candidates, 1u);
    EXPECT_EQ(ice.relay_candidates, 1u);
}

// The stack's counters are running totals: each fold adds what grew since
// the one before, so a total reported again adds nothing.
TEST_F(Fold, RunningTotalsAreAddedOnce) {
    // The four expected numbers are the conversation's accumulated values after the step, not what
    // the step added.
    struct Step {
        double at;
        st::RTCStatsReport report;
        std::uint64_t messages_sent, bytes_sent, messages_received, bytes_received;
    };
    // At 3.0 the channel grew by 2 messages and 120 bytes, giving 5 and 420. At 4.0 the transport
    // adds 1 message and 1000 bytes. At 6.0 it grew by 500 sent and 40 received, so 1920 and 90,
    // with one message in each direction. At 7.0 the channel total fell from 5 to 1, so the full 1
    // message and 10 bytes are added instead of a negative difference.
    const std::vector<Step> steps = {
        {1.0, {{"D", rec(data_channel(3, 300, 2, 50))}}, 3, 300, 2, 50},
        {2.0, {{"D", rec(data_channel(3, 300, 2, 50))}}, 3, 300, 2, 50},
        {3.0, {{"D", rec(data_channel(5, 420, 2, 50))}}, 5, 420, 2, 50},
        // A transport record with new bytes counts one message for them.
        {4.0, {{"D", rec(data_channel(5, 420, 2, 50))}, {"T", rec(transport(1000, 0))}}, 6, 1420, 2, 50},
        {5.0, {{"D", rec(data_channel(5, 420, 2, 50))}, {"T", rec(transport(1000, 0))}}, 6, 1420, 2, 50},
        {6.0, {{"T", rec(transport(1500, 40))}}, 7, 1920, 3, 90},
        // A record that started again (a new data channel under a reused id)
        // brings all of its total.
        {7.0, {{"D", rec(data_channel(1, 10, 0, 0))}, {"T", rec(transport(1500, 40))}}, 8, 1930, 3, 90},
    };
    // There is no reset between the steps, since each one builds on the totals remembered from
    // those before.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        fold_at(s.at, s.report);
        auto x = m();
        EXPECT_EQ(x.messages_sent, s.messages_sent);
        EXPECT_EQ(x.total_bytes_sent, s.bytes_sent);
        EXPECT_EQ(x.messages_received, s.messages_received);
        EXPECT_EQ(x.total_bytes_received, s.bytes_received);
    }
}

TEST_F(Fold, RecordedMessagesAndStackTotalsAddUp) {
    c->record_message_sent("conv", 100, std::nullopt);
    c->record_message_received("conv", 40, std::nullopt);
    // Recorded but not yet folded: the copy lags.
    EXPECT_EQ(m().messages_sent, 0u);
    // The transport has moved no bytes, so this fold contributes nothing of its own and makes the
    // recorded messages visible in the copy.
    fold_at(1.0, {{"T", rec(transport(0, 0))}});
    auto x = m();
    EXPECT_EQ(x.messages_sent, 1u);
    EXPECT_EQ(x.total_bytes_sent, 100u);
    EXPECT_EQ(x.total_bytes_received, 40u);
    // The two recorded sizes are the samples: (100 + 40) / 2 = 70 on average, and 100 as the
    // larger one.
    EXPECT_EQ(x.avg_throughput, 70.0);
    EXPECT_EQ(x.peak_throughput, 100.0);
}

// Bit/s over the time since the previous fold, from what the RTP totals grew.
TEST_F(Fold, BitrateIsARateOverTheFoldInterval) {
    struct Step {
        double at;
        st::RTCStatsReport report;
        double bitrate;
    };
    // At 1.0 the rate is 10,000 × 8 / 1, at 3.0 it is 20,000 × 8 / 2, and both give 80,000. At 4.0
    // outbound alone would give 5,000 × 8 = 40,000 but inbound is preferred. At 6.0 neither total
    // grew, so the rate falls to 0 and the earlier value is not held.
    const std::vector<Step> steps = {
        // 10,000 bytes in the first second after registration.
        {1.0, {{"I", rec(inbound(10'000))}}, 80'000.0},
        // 20,000 more over two seconds.
        {3.0, {{"I", rec(inbound(30'000))}}, 80'000.0},
        // Inbound wins over outbound in either order.
        {4.0, {{"A", rec(outbound(5'000))}, {"I", rec(inbound(40'000))}}, 80'000.0},
        // Nothing new inbound: the outbound rate counts.
        {5.0, {{"A", rec(outbound(10'000))}, {"I", rec(inbound(40'000))}}, 40'000.0},
        {6.0, {{"A", rec(outbound(10'000))}, {"I", rec(inbound(40'000))}}, 0.0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        fold_at(s.at, s.report);
        EXPECT_DOUBLE_EQ(rtc(m()).current_bitrate, s.bitrate);
    }
}

TEST_F(Fold, WhatTheRecordersMeasuredSurvivesAFold) {
    // The duration expected below is the difference of the two times, 1250.5 - 1000.0 = 250.5 ms.
    c->record_ice_gathering_start("conv", UnixMs{1000.0});
    c->record_ice_gathering_complete("conv", UnixMs{1250.5});
    c->record_turn_allocation("conv", 40.0, true);
    // The failed allocation still replaces the time of the first, so 60 is expected and not an
    // average of 50. One success out of two attempts gives the rate 0.5.
    c->record_turn_allocation("conv", 60.0, false);
    fold_at(1.0, {{"P", rec(nominated_pair(0.02))}, {"L1", rec(local(st::CandidateType::Host))}});
    auto x = m();
    const auto& ice = rtc(x).ice_stats;
    EXPECT_EQ(ice.first_candidate_time_ms, 1000.0);
    EXPECT_EQ(ice.gathering_complete_time_ms, 1250.5);
    EXPECT_EQ(ice.turn_allocation_time_ms, 60.0);
    EXPECT_EQ(ice.turn_allocation_success_rate, 0.5);
    EXPECT_EQ(x.webrtc_metrics.connection_legs.ice_connection_establishment_ms, 250.5);
    EXPECT_EQ(x.webrtc_metrics.connection_legs.turn_allocation_latency_ms, 60.0);
    // What the fold itself rebuilds is fresh.
    EXPECT_EQ(ice.total_candidates, 1u);
    // A selected pair is not enough to change the ICE state; it is taken from a transport record,
    // and this report has none.
    EXPECT_EQ(rtc(x).ice_connection_state, "new");
    EXPECT_FALSE(rtc(x).dtls_ready);
}

TEST_F(Fold, ConnectionStatesComeFromTheReport) {
    // The counters are zero so that the channel's state is the one thing that differs between the
    // cases.
    auto channel = [](std::string state) {
        auto d = data_channel(0, 0, 0, 0);
        d.state = std::move(state);
        return rec(d);
    };
    auto carrier = [](std::string ice, std::string dtls) {
        auto t = transport(10, 10);
        t.ice_state = std::move(ice);
        t.dtls_state = std::move(dtls);
        return rec(t);
    };
    struct Case {
        const char* what;
        st::RTCStatsReport report;
        std::string ice;
        bool dtls;
        std::uint32_t channels;
    };
    // DTLS counts as ready in the state "connected", and a channel counts as active in the state
    // "open"; "connecting" and "closed" do not count. The cases run on one collector without a
    // reset, so the last one also proves that readiness and the channel count go back to false and
    // 0.
    const std::vector<Case> cases = {
        {"no transport yet", {}, "new", false, 0},
        {"checking", {{"T", carrier("checking", "new")}, {"D1", channel("connecting")}}, "checking", false, 0},
        {"connected", {{"T", carrier("connected", "connected")}, {"D1", channel("open")}}, "connected", true, 1},
        {"two open, one closed",
         {{"T", carrier("connected", "connected")}, {"D1", channel("open")}, {"D2", channel("open")},
          {"D3", channel("closed")}},
         "connected", true, 2},
        {"failed", {{"T", carrier("failed", "failed")}, {"D1", channel("closed")}}, "failed", false, 0},
    };
    double at = 0.0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The time advances by a full second per case, which keeps the folds clear of the
        // half-second gap rule.
        fold_at(at += 1.0, k.report);
        EXPECT_EQ(rtc(m()).ice_connection_state, k.ice);
        EXPECT_EQ(rtc(m()).dtls_ready, k.dtls);
        EXPECT_EQ(rtc(m()).active_data_channels, k.channels);
    }
}

TEST_F(Fold, ErrorRateCountsTheErrorsOfTheLastSecond) {
    for (int i = 0; i < 3; ++i) c->record_error("conv", "webrtc_send_failed");
    // 0.6 s is late enough for the report to be accepted and early enough for the three errors,
    // recorded at t0, to lie within the last second.
    fold_at(0.6, {});
    EXPECT_EQ(m().error_rate, 3.0);
    EXPECT_EQ(m().total_errors, 3u);
    // No error since: the rate falls to zero though the window still holds
    // the samples.
    fold_at(2.0, {});
    EXPECT_EQ(m().error_rate, 0.0);
}

TEST(FoldQuality, Bounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> rtt;
        double jitter, loss;
        ConnectionQuality q;
    };
    // The limits are inclusive: 50 ms with 10 ms jitter and 5 % loss is still Excellent, while
    // 10.1 ms jitter gives Good at the same RTT. In the Fair range jitter no longer matters, as 99
    // ms shows. Comparisons with NaN are false, so a NaN RTT stays under no limit and ends as
    // Poor, while a NaN loss does not exceed 5 %.
    const std::vector<Case> cases = {
        {50.0, 10.0, 0.05, ConnectionQuality::Excellent}, {50.0, 10.1, 0.0, ConnectionQuality::Good},
        {100.0, 20.0, 0.0, ConnectionQuality::Good},      {100.1, 0.0, 0.0, ConnectionQuality::Fair},
        {200.0, 99.0, 0.0, ConnectionQuality::Fair},      {200.1, 0.0, 0.0, ConnectionQuality::Poor},
        {10.0, 0.0, 0.051, ConnectionQuality::Poor},      {std::nullopt, 0.0, 0.0, ConnectionQuality::Poor},
        {nan, 0.0, 0.0, ConnectionQuality::Poor},         {10.0, 0.0, nan, ConnectionQuality::Excellent},
    };
    for (const auto& k : cases)
        EXPECT_EQ(classify_quality(k.rtt, k.jitter, k.loss), k.q)
            << (k.rtt ? *k.rtt : -1.0) << " " << k.jitter << " " << k.loss;
}

TEST(FoldDetails, NumberText) {
    // The text has no exponent and no trailing zeros, yet keeps enough digits to read back as the
    // same double. That is why 0.1 + 0.2 comes out with 17 digits.
    const std::vector<std::pair<double, const char*>> cases = {
        {250.0, "250"}, {0.075, "0.075"}, {0.08, "0.08"}, {99999.0, "99999"}, {6.0, "6"},
        {1e20, "100000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.5, "-2.5"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(detail_number(v), text);
}

// Alerts are tested on the first fold more than 30 s after registration, on
// the values that fold wrote.
TEST_F(Fold, AlertConditions) {
    // The expected lines are compared as a whole list, so an extra alert fails a case just as a
    // missing one does.
    struct Case {
        const char* name;
        st::RTCStatsReport report;
        std::vector<std::string> expected;  // "type severity message detail=value..."
        std::vector<std::string> warnings;
        int errors = 0;
    };
    // The first case sits exactly on two limits, 200 ms and 5 %, and raises nothing, so an alert
    // needs a value above them. It also has no RTP record, which shows that a missing bitrate does
    // not count as low bandwidth. Above 500 ms the alert stays a single HighLatency Warning and a
    // log line is added. Loss of 8 % is a Warning, 12 % is Critical.
    const std::vector<Case> cases = {
        {"nothing crosses", {{"P", rec(nominated_pair(0.2))}, {"RI", rec(remote_inbound(std::nullopt, 0.05))}}, {}, {}},
        {"latency", {{"P", rec(nominated_pair(0.25))}},
         {"HighLatency Warning RTT increased to 250.0ms rtt_ms=250"}, {}},
        {"sustained latency", {{"P", rec(nominated_pair(0.6))}},
         {"HighLatency Warning RTT increased to 600.0ms rtt_ms=600"},
         {"Sustained high latency detected for conversation conv: 600.0ms (threshold: 500.0ms) - alerting only (no proactive restart)"}},
        {"loss", {{"RI", rec(remote_inbound(std::nullopt, 0.08))}},
         {"PacketLoss Warning Packet loss at 8.0% packet_loss_rate=0.08"},
         {"High packet loss detected for conversation conv: 8.0% - alerting only (no proactive restart)"}},
        {"heavy loss", {{"RI", rec(remote_inbound(std::nullopt, 0.12))}},
         {"PacketLoss Critical Packet loss at 12.0% packet_loss_rate=0.12"},
         {"High packet loss detected for conversation conv: 12.0% - alerting only (no proactive restart)"}},
        // 300,000 bytes over the 30 s since the priming fold.
        {"low bandwidth", {{"I", rec(inbound(300'000))}},
         {"LowBandwidth Warning Low bandwidth: 80000 bps current_bitrate=80000"}, {}},
        {"errors", {}, {"HighErrorRate Critical High error rate: 6.0 errors/sec error_rate=6 total_errors=6"}, {}, 6},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        reset();
        // The bitrate is computed from the previous fold. With this one at 1.0, the fold at 31.0
        // covers 30 s, and 300,000 × 8 / 30 = 80,000 bit/s.
        fold_at(1.0, {});
        {
            std::lock_guard l(mono.m);
            // The errors are recorded 0.2 s before the fold, within the one second that the error
            // rate covers.
            mono.t = t0 + 30800ms;
        }
        for (int i = 0; i < k.errors; ++i) c->record_error("conv", "webrtc_send_failed");
        // The mark is set after the errors are recorded, so what their recording logs is left out
        // of the counts below.
        auto mark = logs().mark();
        fold_at(31.0, k.report);
        std::vector<std::string> got;
        for (const Alert& a : c->alert_manager().get_active_alerts()) {
            std::string line = std::string(alert_type_name(a.alert_type)) + " " +
                               std::string(severity_name(a.severity)) + " " + a.message;
            for (const auto& [key, v] : a.details) line += " " + key + "=" + v;
            got.push_back(line);
            EXPECT_EQ(a.conversation_id, "conv");
            EXPECT_EQ(a.tube_id, "tube");
        }
        EXPECT_EQ(got, k.expected);
        for (const auto& w : k.warnings) EXPECT_EQ(logs().since(mark, w, log::Level::Warn).size(), 1u) << w;
        // Counting the shared phrase catches a log line that the case does not list; the loop
        // above would miss it.
        EXPECT_EQ(logs().since(mark, "alerting only").size(), k.warnings.size());
    }
}

TEST_F(Fold, AlertsAreCheckedAtMostEveryThirtySeconds) {
    st::RTCStatsReport slow{{"P", rec(nominated_pair(0.25))}};
    // Exactly 30 s after registration is not yet more than 30 s.
    fold_at(30.0, slow);
    EXPECT_TRUE(c->alert_manager().get_active_alerts().empty());
    // This check runs and starts the next interval, so the times below count from 30.5.
    fold_at(30.5, slow);
    ASSERT_EQ(c->alert_manager().get_active_alerts().size(), 1u);
    // Loss appears 10 s later: not checked until more than 30 s after the
    // last check.
    st::RTCStatsReport lossy{{"RI", rec(remote_inbound(std::nullopt, 0.2))}};
    fold_at(41.0, lossy);
    // 60.5 - 30.5 is exactly 30 s, which is not yet enough. The fold itself is accepted; just the
    // alert check is skipped.
    fold_at(60.5, lossy);
    EXPECT_EQ(c->alert_manager().get_active_alerts().size(), 1u);
    fold_at(61.0, lossy);
    // The latency alert is still active although the lossy reports carry no RTT, and the loss
    // alert joins it.
    EXPECT_EQ(c->alert_manager().get_active_alerts().size(), 2u);
}

TEST_F(Fold, LogsOfAFold) {
    // The flag belongs to the logger and not to this fixture, so it is switched off straight after
    // the fold to keep verbose output out of the other tests.
    log::set_verbose(true);
    auto mark = logs().mark();
    fold_at(1.0, {{"P", rec(nominated_pair(0.045))}, {"L1", rec(local(st::CandidateType::ServerReflexive))},
                  {"R1", rec(remote(st::CandidateType::Host))}, {"T", rec(transport(0, 0))}});
    log::set_verbose(false);
    // The report is built so that each of these lines applies: a pair with an RTT, one candidate
    // per side and a transport without bytes. The same candidate appears as srflx in the pair line
    // and as ServerReflexive in the gathering line.
    for (const char* line : {"update_webrtc_stats called (conversation_id: conv, stats_count: 4)",
                             "Processing WebRTC stats (conversation_id: conv, stats_count: 4)",
                             "Updated selected candidate pair stats (conversation_id: conv, local: srflx, remote: host, rtt: 45.0ms)",
                             "ICE candidate gathered (conversation_id: conv, candidate_type: ServerReflexive)",
                             "Remote ICE candidate processed (conversation_id: conv)",
                             "Transport stats available but no data transferred yet (conversation_id: conv)",
                             "Added RTT to sliding window (conversation_id: conv, rtt_ms: 45)",
                             "Updated WebRTC stats (conversation_id: conv)"})
        EXPECT_EQ(logs().count(mark, line), 1u) << line;
    // Without the verbose flag only the unconditional records are written.
    mark = logs().mark();
    // This report has a local candidate and no RTT source, so the messages counted below stay away
    // because of the flag and not for lack of a cause.
    fold_at(2.0, {{"L1", rec(local(st::CandidateType::Host))}});
    EXPECT_EQ(logs().count(mark, "ICE candidate gathered"), 0u);
    EXPECT_EQ(logs().count(mark, "No RTT data found"), 0u);
    EXPECT_EQ(logs().count(mark, "Processing WebRTC stats"), 0u);
}

}  // namespace
}  // namespace nqw::metrics
