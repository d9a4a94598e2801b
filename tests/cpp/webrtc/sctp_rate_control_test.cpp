// The rules of the association's congestion window, on a modelled path:
// each round trip the path delivers the window or its capacity, whichever
// is less, in SACKs spread over the round.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "webrtc/stack/sctp_rate_control.hpp"

namespace nqw::webrtc::stack {
namespace {

constexpr std::size_t kMtu = 1191;

struct ModelPath {
    std::int64_t rtt_ms = 60;
    double capacity_bytes_per_ms = 1000;  // 1 MB/s
    double lost_share = 0;                // of what each round carries
    std::int64_t now_ms = 0;
    std::int64_t sent_ms = -60;  // when the chunk that ends the round was sent

    // One round trip of SACKs for what the window let out, the data sent
    // over a round trip; its SACKs come back over `ack_span_ms` (a round
    // trip unless held up on the way back and let through together).
    void round(SctpRateControl& c, std::optional<std::int64_t> ack_span_ms = std::nullopt) {
        const std::int64_t span = ack_span_ms.value_or(rtt_ms);
        const std::size_t carried =
            std::min<std::size_t>(c.window(), std::size_t(capacity_bytes_per_ms * double(rtt_ms)));
        constexpr int kSacks = 20;
        sent_ms += rtt_ms;
        for (int i = 1; i <= kSacks; ++i) {
            SctpRateControl::Ack ack;
            ack.now_ms = now_ms + span * i / kSacks;
            const double share = double(carried) / kSacks;
            ack.acked_bytes = std::size_t(share * (1 - lost_share));
            ack.lost_bytes = std::size_t(share * lost_share);
            ack.inflight_before = c.window();
            ack.round_trip_ms = rtt_ms;
            ack.round_done = i == kSacks;
            if (ack.round_done) ack.round_end_sent_ms = sent_ms;
            c.on_ack(ack);
        }
        now_ms += span;
    }
    void rounds(SctpRateControl& c, int n) {
        for (int i = 0; i < n; ++i) round(c);
    }
    std::size_t path_bytes() const { return std::size_t(capacity_bytes_per_ms * double(rtt_ms)); }
};

std::size_t gained(const ModelPath& path) { return std::size_t(SctpRateControl::kWindowGain * double(path.path_bytes())); }

TEST(SctpRateControl, StartUpEndsOnARateThatStopsGrowingAndSettlesNearTheGainTimesThePath) {
    SctpRateControl c(kMtu, 10 * kMtu);
    ModelPath path;
    int rounds = 0;
    while (c.mode() == SctpRateControl::Mode::startup && rounds < 40) {
        path.round(c);
        ++rounds;
    }
    EXPECT_LT(rounds, 20) << "start-up never saw the plateau";
    path.rounds(c, 5);
    EXPECT_EQ(c.mode(), SctpRateControl::Mode::probe_bandwidth);
    EXPECT_NEAR(c.bandwidth(), path.capacity_bytes_per_ms, path.capacity_bytes_per_ms * 0.05);
    EXPECT_EQ(c.min_round_trip_ms(), path.rtt_ms);
    // The gain times the path, plus the allowance for hand-offs: never the
    // runaway of a window that grows until the queue overflows.
    EXPECT_GE(c.window(), gained(path));
    EXPECT_LE(c.window(), gained(path) + 8 * std::size_t(path.capacity_bytes_per_ms));
}

TEST(SctpRateControl, SacksLetThroughTogetherDoNotRaiseTheRate) {
    // The way back holds a round's SACKs and then lets them all through
    // within a quarter of a round trip, every other round: the path itself
    // carried no more than its capacity.
    SctpRateControl c(kMtu, 10 * kMtu);
    ModelPath path;
    path.rounds(c, 30);
    for (int i = 0; i < 30; ++i) {
        path.round(c, path.rtt_ms * 7 / 4);
        path.round(c, path.rtt_ms / 4);
    }
    EXPECT_LE(c.bandwidth(), path.capacity_bytes_per_ms * 1.1);
    EXPECT_LE(c.window(), gained(path) + 8 * std::size_t(path.capacity_bytes_per_ms));
}

TEST(SctpRateControl, LossCutsTheWindowOnlyWhenHeavyOrOnATimeOut) {
    struct Case {
        const char* name;
        double lost_share;
        bool timeout;
        bool cut;
    };
    const Case cases[] = {
        {"no loss", 0, false, false},
        {"1% each round", 0.01, false, false},
        {"3% each round", 0.03, false, false},
        {"a tenth of each round", 0.1, false, true},
        {"a third of each round", 0.34, false, true},
        {"a time-out", 0, true, true},
    };
    for (const auto& c : cases) {
        SctpRateControl control(kMtu, 10 * kMtu);
        ModelPath path;
        path.rounds(control, 30);
        const std::size_t before = control.window();
        path.capacity_bytes_per_ms *= 0.6;  // the path now holds less
        path.lost_share = c.lost_share;
        if (c.timeout) control.on_timeout();
        path.round(control);
        path.round(control);
        if (c.cut) {
            EXPECT_LT(control.window(), before * 3 / 4) << c.name;
        } else {
            EXPECT_GE(control.window(), before) << c.name;
        }
    }
}

TEST(SctpRateControl, ATimeOutRegrowsToTheModelInAFewRounds) {
    SctpRateControl c(kMtu, 10 * kMtu);
    ModelPath path;
    path.rounds(c, 30);
    const std::size_t before = c.window();
    c.on_timeout();
    EXPECT_EQ(c.window(), 4 * kMtu);
    path.rounds(c, 8);
    EXPECT_GE(c.window(), before * 9 / 10);
}

TEST(SctpRateControl, TheShortestRoundTripIsRefreshedAfterTenSeconds) {
    SctpRateControl c(kMtu, 10 * kMtu);
    ModelPath path;
    path.rounds(c, 30);
    path.rtt_ms = 90;  // a standing queue: no sample reaches the old minimum
    bool probed = false;
    for (int i = 0; i < 200 && !probed; ++i) {
        path.round(c);
        probed = c.mode() == SctpRateControl::Mode::probe_round_trip;
    }
    ASSERT_TRUE(probed);
    EXPECT_EQ(c.window(), 4 * kMtu);
    path.rounds(c, 6);
    EXPECT_EQ(c.mode(), SctpRateControl::Mode::probe_bandwidth);
    EXPECT_EQ(c.min_round_trip_ms(), 90);
}

}  // namespace
}  // namespace nqw::webrtc::stack
