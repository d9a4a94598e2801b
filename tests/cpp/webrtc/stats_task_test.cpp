// The statistics task of a connected peer connection: what one tick makes
// of a report (counters, bitrate, IPv6 score, line texts) and the lines it
// writes on a real connected pair, only while verbose logging is on.
#include <gtest/gtest.h>

#include "watch_peers.hpp"
#include "webrtc/connection_stats_sample.hpp"
#include "webrtc/peer_watch_tasks.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;

// Round trip goes in as seconds, and may be absent. The state is "succeeded" whether or not the
// pair is nominated, so the nominated flag is what separates the pairs in these tests.
stack::StatsRecord pair_record(bool nominated, std::uint64_t sent, std::uint64_t received,
                               std::optional<double> rtt_s) {
    stack::CandidatePairRecord p;
    p.nominated = nominated;
    p.bytes_sent = sent;
    p.bytes_received = received;
    p.current_round_trip_time = rtt_s;
    p.state = "succeeded";
    return stack::StatsRecord{0.0, p};
}

// Carries byte counts of its own (2048 and 1536), so a sampler that took them for a pair's traffic
// would miss the 5 and 6 expected in the mixed report below.
stack::StatsRecord channel_record(std::string label) {
    stack::DataChannelRecord d;
    d.label = std::move(label);
    d.messages_sent = 3;
    d.messages_received = 4;
    d.bytes_sent = 2048;
    d.bytes_received = 1536;
    return stack::StatsRecord{0.0, d};
}

// The sample is taken from one nominated pair as a whole and its round trip turned into
// milliseconds: 0.025 s gives 25.0. With two nominated pairs nothing is summed or merged: CP2's
// 300 and 400 replace CP1's 100 and 200, and CP2's missing round trip also clears CP1's 10 ms.
// Without a nominated pair the counters are 0 and the round trip is empty.
TEST(StatsSample, TheNominatedPairGivesCountersAndRoundTrip) {
    struct Case {
        const char* name;
        stack::RTCStatsReport report;
        std::uint64_t sent, received;
        std::optional<double> rtt_ms;
    } cases[] = {
        {"empty report", {}, 0, 0, std::nullopt},
        {"pair not nominated", {{"CP1", pair_record(false, 100, 200, 0.01)}}, 0, 0, std::nullopt},
        {"nominated, round trip in seconds", {{"CP1", pair_record(true, 1000, 2000, 0.025)}}, 1000, 2000, 25.0},
        {"the later nominated pair wins",
         {{"CP1", pair_record(true, 100, 200, 0.01)}, {"CP2", pair_record(true, 300, 400, std::nullopt)}},
         300, 400, std::nullopt},
        {"other records ignored",
         {{"CP1", pair_record(true, 5, 6, 0.5)}, {"D1", channel_record("control")}, {"CP9", pair_record(false, 9, 9, 1.0)}},
         5, 6, 500.0},
    };
    for (const auto& c : cases) {
        auto s = nominated_pair_sample(c.report);
        EXPECT_EQ(s.bytes_sent, c.sent) << c.name;
        EXPECT_EQ(s.bytes_received, c.received) << c.name;
        EXPECT_EQ(s.rtt_ms.has_value(), c.rtt_ms.has_value()) << c.name;
        // The has_value check above does not stop the test when it fails, so this guard keeps an
        // empty optional from being dereferenced.
        if (s.rtt_ms && c.rtt_ms) {
            EXPECT_DOUBLE_EQ(*s.rtt_ms, *c.rtt_ms) << c.name;
        }
    }
}

// The rate is the byte difference times 8 over the elapsed seconds: 10000 bytes in 5 s give 16000,
// and 125000 bytes in 0.5 s give 2000000. The counters are unsigned, so a drop from 20000 to 10000
// would wrap to a huge number if it were subtracted directly; it has to give 0, as does an elapsed
// time of 0, which cannot be divided by.
TEST(StatsSample, BitrateIsBitsPerSecondAndNeverNegative) {
    struct Case {
        std::uint64_t last, now;
        double elapsed_s;
        std::uint64_t bps;
    } cases[] = {
        {0, 10000, 5.0, 16000},
        {10000, 10000, 5.0, 0},
        {20000, 10000, 5.0, 0},  // counters went down (a new nominated pair)
        {0, 1000, 0.0, 0},       // no time passed
        {0, 1, 3.0, 2},          // 2.67 truncated
        {1000, 126000, 0.5, 2000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bitrate_bps(c.last, c.now, c.elapsed_s), c.bps) << c.last << " -> " << c.now << " in " << c.elapsed_s;
}

// The text keeps at most two units, so seconds disappear from one hour on: 3661 s is "1h1m",
// without its last second. Hours are not folded into days: 90061 s is 25 hours and 61 s, hence
// "25h1m".
TEST(StatsSample, UptimeText) {
    struct Case {
        std::int64_t s;
        const char* text;
    } cases[] = {{0, "0s"},        {59, "59s"},     {60, "1m0s"},     {61, "1m1s"},
                 {3599, "59m59s"}, {3600, "1h0m"}, {3661, "1h1m"},   {90061, "25h1m"}};
    for (const auto& c : cases) EXPECT_EQ(format_uptime(c.s), c.text) << c.s;
}

// The expected scores are a sum of two parts. A failed bind or one that ended on IPv4 adds 1; a
// bind to IPv6 or a failed address query adds 0. Having no IPv6 address beyond loopback adds 5, a
// failed listing 3, and a link-local or global address 0. So a failed bind with only ::1 gives 1 +
// 5 = 6, and with a failed listing 1 + 3 = 4.
TEST(StatsSample, Ipv6ReadinessScore) {
    using A = std::vector<std::pair<std::string, std::string>>;
    const A loopback_only{{"lo", "127.0.0.1"}, {"lo", "::1"}};
    struct Case {
        const char* name;
        Ipv6BindOutcome bind;
        // An empty optional means the listing failed, which is not the same as a list that came
        // back empty: the first adds 3 to the score, the second 5.
        std::optional<A> addresses;
        int score;
        bool worth_the_line;
    } cases[] = {
        {"bind failed, only ::1", Ipv6BindOutcome::Failed, loopback_only, 6, true},
        {"bound to IPv4, no addresses", Ipv6BindOutcome::BoundIpv4, A{}, 6, true},
        {"bound IPv6, only ::1", Ipv6BindOutcome::BoundIpv6, loopback_only, 5, false},
        {"address query failed, only ::1", Ipv6BindOutcome::AddressQueryFailed, loopback_only, 5, false},
        {"bind failed, a global IPv6 address", Ipv6BindOutcome::Failed, A{{"eth0", "2001:db8::5"}}, 1, false},
        {"bound IPv6, a link-local address", Ipv6BindOutcome::BoundIpv6, A{{"eth0", "fe80::1"}, {"lo", "::1"}}, 0, false},
        {"bind failed, listing failed", Ipv6BindOutcome::Failed, std::nullopt, 4, false},
        {"bound IPv6, listing failed", Ipv6BindOutcome::BoundIpv6, std::nullopt, 3, false},
    };
    for (const auto& c : cases) {
        const int score = ipv6_readiness_score(c.bind, c.addresses);
        EXPECT_EQ(score, c.score) << c.name;
        // The rows with 5 and 6 hold the threshold in place: 6 must reach it and 5 must not, so
        // changing either the weights or the constant alone can fail here.
        EXPECT_EQ(score >= kIpv6ScoreWorthLogging, c.worth_the_line) << c.name;
    }
}

// The steps share one state, so their order matters: each rate is counted from what the step
// before stored. Sent and received are added together: 10000 bytes in the first second give 80000,
// then 15000 - 10000 = 5000 more give 40000. After the empty report the base is 0, so CP2's 1000
// bytes in half a second give 16000.
TEST(StatsSample, ATickWithoutANominatedPairResetsTheCounters) {
    auto state = std::make_shared<StatsCollectionState>();
    // Times are offsets from the state's own starting sample time, so the first step spans exactly
    // 1 s and the test neither sleeps nor depends on the real clock.
    const auto t0 = state->last_sample;
    struct Step {
        stack::RTCStatsReport report;
        std::chrono::milliseconds at;
        std::uint64_t bps;
    } steps[] = {
        {{{"CP1", pair_record(true, 5000, 5000, 0.01)}}, 1000ms, 80000},
        {{{"CP1", pair_record(true, 7500, 7500, 0.01)}}, 2000ms, 40000},
        {{}, 3000ms, 0},                                               // no pair: stored counters go to 0
        {{{"CP2", pair_record(true, 1000, 0, 0.01)}}, 3500ms, 16000},  // counted from 0
        {{{"CP2", pair_record(true, 500, 0, 0.01)}}, 4500ms, 0},       // went down
    };
    for (const auto& s : steps) {
        auto tick = fold_stats_sample(*state, s.report, t0 + s.at);
        EXPECT_EQ(tick.bitrate_bps, s.bps) << s.at.count();
        // The stored counters follow the report even when they fall or there is no pair; keeping
        // the old higher values would hold the bitrate at 0 until a new pair had passed them.
        EXPECT_EQ(state->last_bytes_sent, tick.pair.bytes_sent);
        EXPECT_EQ(state->last_bytes_received, tick.pair.bytes_received);
        EXPECT_EQ(state->last_sample, t0 + s.at);
    }
}

TEST(StatsSample, LineTexts) {
    stack::DataChannelRecord dc;
    dc.label = "control";
    dc.messages_sent = 3;
    dc.messages_received = 4;
    dc.bytes_sent = 2048;
    dc.bytes_received = 1536;
    EXPECT_EQ(data_channel_stats_line("t1", "c1", dc),
              "DataChannel stats (tube_id: t1, label: control): msgs_sent=3, msgs_recv=4, bytes_sent=2.00 KB, "
              "bytes_recv=1.50 KB (conversation_id: c1)");

    // The same instant sets the start time and is passed in as the current time, so the uptime
    // comes out exact however slowly the test runs.
    const auto now = std::chrono::system_clock::now();
    ConnectionMetricsView v;
    v.established_at = now - 3661s;
    v.end_to_end_latency_ms = 12.5;
    v.candidate_types = std::make_pair(std::string("host"), std::string("relay"));
    ConnectionMetricsTick tick{25.0, 2'500'000, 3'000'000, 1'234'567};
    EXPECT_EQ(connection_metrics_line("t1", "c1", v, tick, now),
              "Connection Metrics (Gateway) | tube_id: t1 | Uptime: 1h1m | Path: host->relay | E2E: Some(12.5)ms | "
              "Gateway<->VRelay: Nonems | RTT: Some(25.0)ms | BW: 2.50Mbps | Sent: 3.00MB | Recv: 1.23MB "
              "(conversation_id: c1)");
    // With the optional values unset the line keeps its full layout: a missing number prints as
    // "None" with its unit still attached, giving "Nonems", and missing candidate types print as
    // "unknown".
    ConnectionMetricsView bare;
    bare.established_at = now - 59s;
    EXPECT_EQ(connection_metrics_line("t1", "-", bare, ConnectionMetricsTick{}, now),
              "Connection Metrics (Gateway) | tube_id: t1 | Uptime: 59s | Path: unknown | E2E: Nonems | "
              "Gateway<->VRelay: Nonems | RTT: Nonems | BW: 0.00Mbps | Sent: 0.00MB | Recv: 0.00MB (conversation_id: -)");
}

// The metrics record the statistics task prints, for tube "st-a" only.
class StatsTask : public ::testing::Test {
protected:
    // Starts from a copy of the installed services and replaces one callback, so the rest stay as
    // they were for the peers the tests create.
    void SetUp() override {
        auto s = services();
        // Set before the callback that reads it is installed. Being 61 s back, the uptime starts
        // at "1m1s" and its "1m" prefix holds for nearly another minute.
        established = std::chrono::system_clock::now() - 61s;
        // Holds a pointer to the fixture, so it must not stay installed after the test. An empty
        // result for other tubes is what leaves "st-b" without a metrics line.
        s.connection_metrics = [this](const std::string& tube_id, const std::optional<std::string>& conv) {
            std::optional<ConnectionMetricsView> v;
            if (tube_id != "st-a") return v;
            EXPECT_EQ(conv, std::optional<std::string>("conv-st-a"));
            v.emplace();
            v->established_at = established;
            v->candidate_types = std::make_pair(std::string("host"), std::string("host"));
            return v;
        };
        install_services(std::move(s));
    }
    // Replaces the callback that points at this fixture before the fixture is destroyed.
    void TearDown() override { install_services({}); }

    std::size_t count(const std::string& part) { return since.lines(part).size(); }

    const test::LogSince since;

    std::chrono::system_clock::time_point established;
};

TEST_F(StatsTask, ATickOnAConnectedPairWritesItsLinesOnlyWhenVerbose) {
    test::WatchPeers w;
    auto a = w.make("st-a", true);
    auto b = w.make("st-b", true);
    auto dc = w.connect(a, b);
    auto state = std::make_shared<StatsCollectionState>();
    const std::string dc_line = "DataChannel stats (tube_id: st-a, label: control): ";
    // Stops after the minutes because the seconds depend on how long connecting and sending take.
    const std::string metrics_line = "Connection Metrics (Gateway) | tube_id: st-a | Uptime: 1m";

    // A quiet tick still samples and updates the state; only the log lines depend on verbosity.
    // Its counters are the base for the transfer below.
    auto first = w.io.run(stats_collection_tick(state, a->peer_connection(), "st-a", "conv-st-a", a->conversation_id()));
    EXPECT_EQ(count(dc_line), 0u);
    EXPECT_EQ(count(metrics_line), 0u);
    EXPECT_GT(first.pair.bytes_sent + first.pair.bytes_received, 0u);  // ICE and DTLS went over the pair
    EXPECT_EQ(state->last_bytes_sent, first.pair.bytes_sent);

    // 256 KiB across the pair: a later tick's counters and bitrate show them.
    // The pair's count takes in headers and resends, so it can pass 256 KiB
    // while a message still waits in the channel for room in the transport:
    // the wait is also for the channel's queue to empty.
    const std::string chunk(16 * 1024, 'x');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(w.io.run(dc->send(Bytes::copy_from(chunk))).ok());
    // Each poll is itself a tick that moves the base forward, so the last one may cover an idle
    // moment and report 0. The highest rate seen is kept instead.
    std::uint64_t peak_bps = 0;
    ASSERT_TRUE(test::wait_until([&] {
        auto t = w.io.run(stats_collection_tick(state, a->peer_connection(), "st-a", "conv-st-a", a->conversation_id()));
        peak_bps = std::max(peak_bps, t.bitrate_bps);
        return t.pair.bytes_sent >= first.pair.bytes_sent + 16 * chunk.size() && dc->buffered_amount() == 0;
    }));
    // The bound is 8 * 262144 / 15, about 139810 bits per second. That is the average if the
    // transfer took the whole wait, and at least one tick must reach the average.
    EXPECT_GT(peak_bps, 8u * 16 * chunk.size() / 15);  // at least 256 KiB over the 15 s bound, in bits
    EXPECT_EQ(count(dc_line), 0u);
    EXPECT_EQ(count(metrics_line), 0u);
    {
        test::Verbose v(true);
        (void)w.io.run(stats_collection_tick(state, a->peer_connection(), "st-a", "conv-st-a", a->conversation_id()));
        auto lines = since.lines(dc_line);
        ASSERT_EQ(lines.size(), 1u);
        // 16 messages of 16 KiB are 262144 bytes, or 256.00 KB. The far end sends nothing on the
        // channel, so the received counts stay 0.
        EXPECT_NE(lines[0].find("msgs_sent=16, msgs_recv=0, bytes_sent=256.00 KB, bytes_recv=0.00 KB "
                                "(conversation_id: conv-st-a)"),
                  std::string::npos)
            << lines[0];
        lines = since.lines(metrics_line);
        ASSERT_EQ(lines.size(), 1u);
        // The path comes from the fixture's record, while the round trip is measured, so the
        // expected text ends before its value.
        EXPECT_NE(lines[0].find("| Path: host->host | E2E: Nonems | Gateway<->VRelay: Nonems | RTT: Some("),
                  std::string::npos)
            << lines[0];
        // The far end has no metrics record: no line for it.
        (void)w.io.run(stats_collection_tick(std::make_shared<StatsCollectionState>(), b->peer_connection(), "st-b",
                                             "conv-st-b", b->conversation_id()));
        EXPECT_EQ(count("DataChannel stats (tube_id: st-b, label: control): "), 1u);
        EXPECT_EQ(count("Connection Metrics (Gateway) | tube_id: st-b"), 0u);
    }
}

TEST_F(StatsTask, TheTaskTicksAtOnceAndEndsOnceThePeerIsClosing) {
    test::WatchPeers w;
    auto a = w.make("st-a", true);
    auto b = w.make("st-b", true);
    (void)w.connect(a, b);
    const std::string metrics_line = "Connection Metrics (Gateway) | tube_id: st-a |";
    const auto before = count(metrics_line);
    test::Verbose v(true);
    // Started after verbose logging is on: the first tick comes at once and would otherwise leave
    // no line to wait for.
    start_stats_collection(a);
    EXPECT_TRUE(test::wait_until([&] { return count(metrics_line) > before; }, 3s));  // the first tick is immediate
    (void)w.io.run(a->close());
    // The task may be between two ticks when the close lands, so the bound is in poll intervals,
    // with 2 s to spare.
    EXPECT_TRUE(test::wait_until(
        [&] { return count("Stats collection task finished (tube_id: st-a, conversation_id: conv-st-a)") == 1; },
        2 * kStatsPollInterval + 2s));
    EXPECT_EQ(count("Stats collection stopping due to connection closing (tube_id: st-a, conversation_id: conv-st-a)"), 1u);
}

// The statistics task and the metrics collector share one report per
// period: a report one of them took recently serves the other, never the
// same reader twice, and never once it is older than the reader allows.
TEST(SharedStatsReport, OneReportServesBothReadersOncePerPeriod) {
    using Reader = stack::PeerConnection::StatsReader;
    // An hour accepts any report taken during this test; zero seconds rules out one taken earlier.
    constexpr std::chrono::seconds kFresh = 1h, kStale = 0s;
    struct Step {
        Reader reader;
        std::chrono::seconds max_age;
        bool shared;  // gets the report the step before took or got
    };
    // The last case in full: the peer task takes report 1 and the collector shares it; the
    // collector asks again and has to take report 2; the peer task has not had that one and shares
    // it, then asks again and takes report 3.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the other reader within its age shares",
         {{Reader::PeerTask, kFresh, false}, {Reader::Collector, kFresh, true}}},
        {"either order", {{Reader::Collector, kFresh, false}, {Reader::PeerTask, kFresh, true}}},
        {"a report older than the reader allows is not handed on",
         {{Reader::PeerTask, kFresh, false}, {Reader::Collector, kStale, false}}},
        {"the same reader always takes a new one",
         {{Reader::PeerTask, kFresh, false}, {Reader::PeerTask, kFresh, false}}},
        {"a reader never gets the same report twice",
         {{Reader::PeerTask, kFresh, false}, {Reader::Collector, kFresh, true}, {Reader::Collector, kFresh, false},
          {Reader::PeerTask, kFresh, true}, {Reader::PeerTask, kFresh, false}}},
    };
    test::WatchPeers w;
    for (const auto& c : cases) {
        // Each case on a peer connection of its own, so no report of the
        // case before is at hand.
        auto x = w.make(std::string("sh-x-") + c.name, true);
        auto y = w.make(std::string("sh-y-") + c.name, true);
        (void)w.connect(x, y);
        auto pc = x->peer_connection();
        std::optional<std::chrono::steady_clock::time_point> last;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            // The counter tells sharing from taking: it stays put when a report is handed on and
            // goes up by one when a new one is taken.
            const auto before = pc->stats_reports_taken();
            auto got = w.io.run(pc->get_shared_stats_report(step.reader, step.max_age));
            EXPECT_FALSE(got.report.empty()) << c.name << " step " << i;
            EXPECT_EQ(pc->stats_reports_taken() - before, step.shared ? 0u : 1u) << c.name << " step " << i;
            if (last) {
                // The time a report was taken serves as its identity. The first step has nothing
                // to compare with, so only the counter checks it.
                EXPECT_EQ(got.taken == *last, step.shared) << c.name << " step " << i;
            }
            // Updated after shared steps too, because each step is compared with the one directly
            // before it.
            last = got.taken;
        }
    }
}

// The result is the first multiple of the period from t0 that lies strictly after now: exactly
// 5000 ms gives 10000, not 5000. At 17400 ms the ticks at 5, 10 and 15 s are dropped rather than
// caught up, and the next is 20000. Before t0, t0 itself is next.
TEST(StatsSchedule, MissedTicksAreSkipped) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    struct Case {
        std::chrono::milliseconds now;
        std::chrono::milliseconds next;
    } cases[] = {{0ms, 5000ms}, {4999ms, 5000ms}, {5000ms, 10000ms}, {17400ms, 20000ms}, {-10ms, 0ms}};
    for (const auto& c : cases) EXPECT_EQ(next_periodic_tick(t0, 5s, t0 + c.now), t0 + c.next) << c.now.count();
}

}  // namespace
}  // namespace nqw::webrtc
