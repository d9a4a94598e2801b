/*
 * Checks the collector's bookkeeping without its background tasks: registration, the recorders,
 * TURN and ICE set-up figures, alerts, lookups and snapshots, and the handle that ties a
 * registration to a scope. Two views of a connection are compared. live() reads the counters that
 * recorders change at once, while get_connection_metrics() returns the reported record, where
 * set-up figures appear at once but message counts wait for a statistics fold. Time comes from a
 * fake clock in the fixture, so timestamps can be compared exactly. Log lines are counted from a
 * mark taken just before the call under test.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/collector.hpp"
#include "metrics/collector_probe.hpp"
#include "metrics/fake_clocks.hpp"
#include "metrics/handle.hpp"
#include "common/log_records.hpp"

namespace nqw::metrics {

namespace {

using namespace std::chrono_literals;
using nqw::test::logs;

using test::FakeUtc;

// The collector's time source points back into this fixture. The clock is declared before the
// collector, so it is built first and destroyed last, and the callback never outlives it. Keep
// that order.
class Collector : public ::testing::Test {
protected:
    Collector() {
        CollectorOptions o;
        o.utc_now = [this] { return clock.now(); };
        c = std::make_unique<MetricsCollector>(o);
    }
    // For registered conversations: value() throws on an unknown id, which fails the test instead
    // of giving zeros that could pass.
    CollectorProbe::Live live(const std::string& id) { return CollectorProbe::live(*c, id).value(); }

    FakeUtc clock;
    std::unique_ptr<MetricsCollector> c;
};

TEST_F(Collector, InitialRecordRightAfterRegistration) {
    c->register_connection("conv", "tube");
    auto m = c->get_connection_metrics("conv");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->conversation_id, "conv");
    EXPECT_EQ(m->tube_id, "tube");
    EXPECT_EQ(m->established_at, clock.now());
    EXPECT_EQ(m->webrtc_metrics.collected_at, clock.now());
    EXPECT_EQ(m->connection_quality, ConnectionQuality::Poor);
    // The figures are unsigned counts, so a single sum of 0 covers all four.
    EXPECT_EQ(m->messages_sent + m->messages_received + m->total_bytes_sent + m->total_bytes_received, 0u);
    EXPECT_EQ(m->webrtc_metrics.rtc_stats.ice_connection_state, "new");
    EXPECT_FALSE(m->webrtc_metrics.rtc_stats.rtt_ms);
    EXPECT_FALSE(m->current_message_latency);
    EXPECT_EQ(c->connection_count(), 1u);
}

// Every recorder must ignore an unknown id without creating an entry for it. The registered
// neighbour shows that nothing was credited to the wrong conversation, and the count of 1 that no
// ghost entry appeared.
TEST_F(Collector, UnregisteredConversationChangesNothingAndLogsNothing) {
    c->register_connection("known", "tube");
    auto mark = logs().mark();
    c->record_message_sent("ghost-conv", 5000, 3ms);
    c->record_message_received("ghost-conv", 5000, std::nullopt);
    c->record_error("ghost-conv", "webrtc_send_failed");
    c->record_turn_allocation("ghost-conv", 12.0, true);
    c->record_ice_gathering_start("ghost-conv", UnixMs{1.0});
    c->record_ice_gathering_complete("ghost-conv", UnixMs{2.0});
    c->unregister_connection("ghost-conv");
    EXPECT_FALSE(c->get_connection_metrics("ghost-conv"));
    EXPECT_FALSE(c->get_connection_metrics_by_tube("ghost-tube"));
    EXPECT_EQ(logs().count(mark, "ghost-conv"), 0u);
    auto k = live("known");
    EXPECT_EQ(k.sent_messages + k.received_messages + k.error_count, 0u);
    EXPECT_EQ(c->connection_count(), 1u);
}

// Sizes of sent and received messages share one window, and so do latencies. Five messages give
// five size samples, but only the three that came with a latency add a latency sample.
TEST_F(Collector, RecordersFeedCountersAndWindows) {
    c->register_connection("conv", "tube");
    c->record_message_sent("conv", 100, 900us);
    c->record_message_sent("conv", 300, 2700us);
    c->record_message_sent("conv", 50, std::nullopt);
    c->record_message_received("conv", 70, std::nullopt);
    c->record_message_received("conv", 30, 5ms);
    c->record_error("conv", "webrtc_send_failed");
    auto l = live("conv");
    EXPECT_EQ(l.sent_messages, 3u);
    EXPECT_EQ(l.sent_bytes, 450u);
    EXPECT_EQ(l.received_messages, 2u);
    EXPECT_EQ(l.received_bytes, 100u);
    EXPECT_EQ(l.error_count, 1u);
    EXPECT_EQ(l.size_samples, 5u);
    EXPECT_EQ(l.size_max, 300.0);
    EXPECT_EQ(l.latency_samples, 3u);  // 0.9, 2.7 and 5 ms
    EXPECT_EQ(l.latency_max, 5.0);
    EXPECT_EQ(l.error_samples, 1u);
    // The reported record lags the live counters until a statistics fold.
    EXPECT_EQ(c->get_connection_metrics("conv")->messages_sent, 0u);
}

TEST_F(Collector, SubMillisecondLatencyKeepsItsFraction) {
    c->register_connection("conv", "tube");
    c->record_message_sent("conv", 10, 900us);
    EXPECT_EQ(live("conv").latency_samples, 1u);
    // 900 us has to be stored as 0.9; a conversion through whole milliseconds would make it 0.
    EXPECT_DOUBLE_EQ(live("conv").latency_max, 0.9);
}

TEST_F(Collector, SentActivityLineForLargeMessagesAndEveryHundredth) {
    c->register_connection("act", "tube");
    auto mark = logs().mark();
    c->record_message_sent("act", 1024, std::nullopt);  // 1: not over 1024
    c->record_message_sent("act", 1025, std::nullopt);  // 2: logged
    // Messages 3 to 99 are small and stay silent; the 100th is just as small but is logged for its
    // number. The count in the line includes the message being recorded.
    for (int i = 3; i <= 100; ++i) c->record_message_sent("act", 10, std::nullopt);
    auto lines = logs().since(mark, "Message sent activity (conversation_id: act", log::Level::Debug);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Message sent activity (conversation_id: act, bytes: 1025, msg_count: 2)");
    EXPECT_EQ(lines[1], "Message sent activity (conversation_id: act, bytes: 10, msg_count: 100)");
    c->record_message_received("act", 5000, std::nullopt);  // received messages have no activity line
    EXPECT_EQ(logs().count(mark, "Message sent activity (conversation_id: act"), 2u);
}

TEST_F(Collector, PerMessageRecordsOnlyWhenVerbose) {
    c->register_connection("verb", "tube");
    // Runs the same two calls with verbose off and then on, so the lines must be absent the first
    // time and present once the second time.
    for (bool verbose : {false, true}) {
        log::set_verbose(verbose);
        auto mark = logs().mark();
        c->record_message_sent("verb", 10, std::nullopt);
        c->record_message_received("verb", 20, std::nullopt);
        EXPECT_EQ(logs().count(mark, "Recorded message sent (conversation_id: verb, bytes: 10)"), verbose ? 1u : 0u);
        EXPECT_EQ(logs().count(mark, "Recorded message received (conversation_id: verb, bytes: 20)"),
                  verbose ? 1u : 0u);
    }
    // The switch belongs to the logger, not to this collector, so it is put back for the tests
    // that follow. With it off, errors must still be recorded at debug level, unlike the
    // per-message lines.
    log::set_verbose(false);
    auto mark = logs().mark();
    c->record_error("verb", "handshake_timeout_send_failed");
    EXPECT_EQ(logs().since(mark, "Recorded error", log::Level::Debug),
              std::vector<std::string>{
                  "Recorded error (conversation_id: verb, error_type: handshake_timeout_send_failed)"});
}

TEST_F(Collector, RegisteringAgainStartsTheEntryAfresh) {
    c->register_connection("conv", "tube-a");
    c->record_message_sent("conv", 100, 1ms);
    c->record_error("conv", "x");
    c->record_turn_allocation("conv", 10.0, true);
    // Moves the clock so that the second registration's established_at differs from the first;
    // without this the check below would pass even if the old time were kept.
    clock.advance(5s);
    c->register_connection("conv", "tube-b");
    auto l = live("conv");
    EXPECT_EQ(l.sent_messages + l.sent_bytes + l.error_count, 0u);
    EXPECT_EQ(l.size_samples + l.latency_samples + l.error_samples, 0u);
    auto m = c->get_connection_metrics("conv");
    EXPECT_EQ(m->tube_id, "tube-b");
    EXPECT_EQ(m->established_at, clock.now());
    EXPECT_FALSE(m->webrtc_metrics.connection_legs.turn_allocation_latency_ms);
    EXPECT_EQ(c->connection_count(), 1u);
}

// The tube's own later registrations (channel made, connection up) keep
// what its set-up measured; another tube's registration starts afresh.
TEST_F(Collector, RegisteringAgainForTheSameTubeKeepsTheSetupFigures) {
    struct Case {
        const char* second_tube;
        bool kept;
    };
    int n = 0;
    for (const auto& k : {Case{"tube-a", true}, Case{"tube-b", false}}) {
        // A new id per case, so the second case does not start from figures left by the first.
        const std::string id = "setup-" + std::to_string(n++);
        c->register_connection(id, "tube-a");
        c->record_ice_gathering_start(id, UnixMs{1000.0});
        c->record_ice_gathering_complete(id, UnixMs{1250.5});
        c->record_turn_allocation(id, 42.0, true);
        c->record_message_sent(id, 100, 1ms);
        c->register_connection(id, k.second_tube);
        auto m = c->get_connection_metrics(id).value().webrtc_metrics;
        const auto& ice = m.rtc_stats.ice_stats;
        using D = std::optional<double>;
        EXPECT_EQ(ice.first_candidate_time_ms, k.kept ? D(1000.0) : D()) << k.second_tube;
        EXPECT_EQ(ice.gathering_complete_time_ms, k.kept ? D(1250.5) : D()) << k.second_tube;
        // The duration is completion minus start: 1250.5 - 1000.0 = 250.5 ms. When the tube
        // differs, all three fields are empty, not zero.
        EXPECT_EQ(m.connection_legs.ice_connection_establishment_ms, k.kept ? D(250.5) : D()) << k.second_tube;
        EXPECT_EQ(ice.turn_allocation_time_ms, k.kept ? D(42.0) : D()) << k.second_tube;
        EXPECT_EQ(m.connection_legs.turn_allocation_latency_ms, k.kept ? D(42.0) : D()) << k.second_tube;
        // The rate is a plain number and not an optional, so starting afresh shows as 0.0.
        EXPECT_EQ(ice.turn_allocation_success_rate, k.kept ? 1.0 : 0.0) << k.second_tube;
        // The counters start again either way.
        EXPECT_EQ(live(id).sent_messages, 0u) << k.second_tube;
    }
}

// The rate is a running average of the old rate and the newest outcome, not successes over
// attempts. For true, false, true it goes 1.0, then (1.0 + 0) / 2 = 0.5, then (0.5 + 1) / 2 =
// 0.75, where a plain ratio would give 2/3. An old rate of 0.0 counts as no history, so a success
// after failures jumps straight to 1.0.
TEST_F(Collector, TurnAllocationSuccessRate) {
    struct Case {
        std::vector<bool> outcomes;
        std::vector<double> rates;
    };
    int n = 0;
    for (const auto& k : std::vector<Case>{{{true, false, true}, {1.0, 0.5, 0.75}},
                                           {{false, true}, {0.0, 1.0}},  // 0.0 is replaced, not averaged
                                           {{false, false, true, true}, {0.0, 0.0, 1.0, 1.0}}}) {
        std::string id = "turn-" + std::to_string(n++);
        c->register_connection(id, "tube");
        for (std::size_t i = 0; i < k.outcomes.size(); ++i) {
            // Times of 10, 20 and 30 ms show that the latest allocation time replaces the one
            // before, unlike the rate. It is kept in two places, the ICE statistics and the
            // connection legs, and both must agree.
            c->record_turn_allocation(id, 10.0 * double(i + 1), k.outcomes[i]);
            auto m = c->get_connection_metrics(id);
            EXPECT_EQ(m->webrtc_metrics.rtc_stats.ice_stats.turn_allocation_success_rate, k.rates[i]) << id << i;
            EXPECT_EQ(m->webrtc_metrics.rtc_stats.ice_stats.turn_allocation_time_ms, 10.0 * double(i + 1));
            EXPECT_EQ(m->webrtc_metrics.connection_legs.turn_allocation_latency_ms, 10.0 * double(i + 1));
        }
    }
    auto mark = logs().mark();
    // Uses the entry that the first case left registered. The time is printed with one decimal, so
    // 12.345 becomes 12.3.
    c->record_turn_allocation("turn-0", 12.345, false);
    EXPECT_EQ(logs().count(mark, "TURN allocation recorded (conversation_id: turn-0, time: 12.3ms, success: false)"),
              1u);
}

// The first start is kept and the last completion wins, so the duration spans from the earliest
// start to the latest completion. In the third case that is 1300 - 1000 = 300 ms, then 1400 - 1000
// = 400 ms; the second start at 1100 is logged but changes no figure. A completion with no start
// is stored, yet gives no duration, and its log line shows the timestamp instead.
TEST_F(Collector, IceGatheringTimes) {
    struct Step {
        bool start;
        double ms;
        const char* line;
    };
    struct Case {
        std::vector<Step> steps;
        std::optional<double> first, complete, duration;
    };
    int n = 0;
    for (const auto& k : std::vector<Case>{
             {{{false, 900.0, "ICE gathering completed (conversation_id: {}, timestamp: 900)"}},
              std::nullopt, 900.0, std::nullopt},
             {{{true, 1000.0, "ICE gathering started (conversation_id: {}, timestamp: 1000)"},
               {false, 1250.5, "ICE gathering completed (conversation_id: {}, duration: 250.5ms)"}},
              1000.0, 1250.5, 250.5},
             {{{true, 1000.0, "ICE gathering started (conversation_id: {}, timestamp: 1000)"},
               {true, 1100.0, "ICE gathering started (conversation_id: {}, timestamp: 1100)"},  // keeps 1000
               {false, 1300.0, "duration: 300.0ms"},
               {false, 1400.0, "duration: 400.0ms"}},  // completion overwritten
              1000.0, 1400.0, 400.0},
         }) {
        std::string id = "ice-" + std::to_string(n++);
        c->register_connection(id, "tube");
        for (const auto& s : k.steps) {
            auto mark = logs().mark();
            if (s.start)
                c->record_ice_gathering_start(id, UnixMs{s.ms});
            else
                c->record_ice_gathering_complete(id, UnixMs{s.ms});
            std::string line = s.line;
            // Puts the case's id in place of the braces. Lines without braces are matched as they
            // stand, by the duration text alone.
            if (auto p = line.find("{}"); p != std::string::npos) line.replace(p, 2, id);
            EXPECT_EQ(logs().count(mark, line), 1u) << line;
        }
        auto ice = c->get_connection_metrics(id)->webrtc_metrics;
        EXPECT_EQ(ice.rtc_stats.ice_stats.first_candidate_time_ms, k.first) << id;
        EXPECT_EQ(ice.rtc_stats.ice_stats.gathering_complete_time_ms, k.complete) << id;
        EXPECT_EQ(ice.connection_legs.ice_connection_establishment_ms, k.duration) << id;
    }
}

// Uses real time, so no exact value can be expected. Both recorded times lie between before and
// after, so the duration cannot exceed the gap between those two. This relies on the wall clock
// not being set back during the test.
TEST_F(Collector, IceEstablishmentIsADurationOnTheWallClock) {
    c->register_connection("mono", "tube");
    auto before = UnixMs::now();
    c->record_ice_gathering_start("mono", UnixMs::now());
    std::this_thread::yield();
    c->record_ice_gathering_complete("mono", UnixMs::now());
    auto after = UnixMs::now();
    auto m = c->get_connection_metrics("mono")->webrtc_metrics;
    double d = m.connection_legs.ice_connection_establishment_ms.value();
    EXPECT_GE(d, 0.0);
    EXPECT_LE(d, after.ms - before.ms);
    EXPECT_LE(*m.rtc_stats.ice_stats.gathering_complete_time_ms, after.ms);
}

// The two alerts have the same type and the same tube and differ in their conversation, so
// clearing by tube or by type would wrongly take b's alert too.
TEST_F(Collector, UnregisterRemovesTheEntryAndOnlyItsAlerts) {
    c->register_connection("a", "tube");
    c->register_connection("b", "tube");
    c->alert_manager().raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "x", "a", "tube");
    c->alert_manager().raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "y", "b", "tube");
    auto mark = logs().mark();
    c->unregister_connection("a");
    EXPECT_FALSE(c->get_connection_metrics("a"));
    ASSERT_EQ(c->alert_manager().get_active_alerts().size(), 1u);
    EXPECT_EQ(c->alert_manager().get_active_alerts()[0].conversation_id, "b");
    // Clearing an alert takes it off the active list but not out of the history, so both are still
    // counted here.
    EXPECT_EQ(c->alert_manager().alert_history().size(), 2u);
    EXPECT_EQ(logs().count(mark, "Unregistered connection from metrics tracking (conversation_id: a)"), 1u);
    EXPECT_EQ(logs().count(mark, "Alert cleared for closed connection"), 1u);
}

// Unlike unregister_connection, clearing everything leaves alerts active, even one whose
// conversation has just been removed.
TEST_F(Collector, ClearAllKeepsAlertsAndStampsAFreshAggregate) {
    c->register_connection("a", "t1");
    c->register_connection("b", "t2");
    c->alert_manager().raise_alert(AlertType::PacketLoss, AlertSeverity::Critical, "loss", "a", "t1");
    // Separates the time of clearing from the time the collector was built, so the aggregate's
    // timestamp proves that it was stamped again.
    clock.advance(42s);
    auto mark = logs().mark();
    c->clear_all_connections();
    EXPECT_EQ(c->connection_count(), 0u);
    EXPECT_EQ(c->get_aggregated_metrics().timestamp, clock.now());
    EXPECT_EQ(c->alert_manager().get_active_alerts().size(), 1u);
    EXPECT_EQ(logs().count(mark, "Cleared all 2 connections from metrics tracking"), 1u);
    EXPECT_EQ(logs().count(mark, "Cleared aggregated metrics"), 1u);
}

TEST_F(Collector, LookupByTube) {
    c->register_connection("a", "t1");
    c->register_connection("b", "t2");
    c->register_connection("c", "t2");
    EXPECT_EQ(c->get_connection_metrics_by_tube("t1")->conversation_id, "a");
    auto two = c->get_connection_metrics_by_tube("t2")->conversation_id;
    // Two conversations share this tube and the lookup returns one of them. Callers must not count
    // on which one.
    EXPECT_TRUE(two == "b" || two == "c") << two;
    // "t" is a prefix of both registered tube ids, so a prefix or substring match would find
    // something here.
    EXPECT_FALSE(c->get_connection_metrics_by_tube("t"));  // whole ids only
}

TEST_F(Collector, SnapshotGathersConnectionsAggregateAndAlerts) {
    c->register_connection("a", "t1");
    c->register_connection("b", "t1");
    // An alert may belong to no conversation and no tube, and it must still reach the snapshot.
    c->alert_manager().raise_alert(AlertType::LowBandwidth, AlertSeverity::Warning, "low", std::nullopt, std::nullopt);
    auto s = c->export_snapshot();
    EXPECT_EQ(s.timestamp, clock.now());
    ASSERT_EQ(s.connections.size(), 2u);
    EXPECT_EQ(s.connections.at("b").conversation_id, "b");
    EXPECT_EQ(s.aggregated.timestamp, clock.now());  // the aggregate as built
    ASSERT_EQ(s.alerts.size(), 1u);
    EXPECT_EQ(s.alerts[0].message, "low");
}

// Half of the threads send and half receive on one shared entry, while each also registers and
// removes an entry of its own. A lost update would lower the totals: 4 * 4000 = 16000 messages
// each way, with 16000 * 3 = 48000 bytes sent and 16000 * 5 = 80000 received.
TEST_F(Collector, ManyThreadsRecordWhileConversationsComeAndGo) {
    c->register_connection("busy", "tube");
    constexpr int kThreads = 8, kEach = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                if (t % 2)
                    c->record_message_sent("busy", 3, 1ms);
                else
                    c->record_message_received("busy", 5, std::nullopt);
                // Happens 8 times per thread, at 0, 500 and so on up to 3500. The id holds the
                // thread number, so threads never remove each other's entries, yet the map changes
                // under those recording to "busy".
                if (i % 500 == 0) {
                    std::string id = "churn-" + std::to_string(t);
                    c->register_connection(id, "tube");
                    c->record_message_sent(id, 1, std::nullopt);
                    c->unregister_connection(id);
                }
            }
        });
    // All threads must have finished before the totals are read, or the exact comparisons below
    // could fail.
    for (auto& t : threads) t.join();
    auto l = live("busy");
    EXPECT_EQ(l.sent_messages, std::uint64_t(kThreads / 2 * kEach));
    EXPECT_EQ(l.sent_bytes, std::uint64_t(3 * kThreads / 2 * kEach));
    EXPECT_EQ(l.received_messages, std::uint64_t(kThreads / 2 * kEach));
    EXPECT_EQ(l.received_bytes, std::uint64_t(5 * kThreads / 2 * kEach));
    // Only "busy" is left, so every short-lived entry was removed.
    EXPECT_EQ(c->connection_count(), 1u);
}

TEST(MetricsHandle, RegistersForItsLifeAndLogsTheRelease) {
    auto c = std::make_shared<MetricsCollector>();
    auto mark = logs().mark();
    {
        MetricsHandle h(c, "h-conv", "h-tube");
        EXPECT_TRUE(c->get_connection_metrics("h-conv"));
        // Both objects are destroyed at the end of this scope, the new one first. The moved-from
        // handle must then do nothing, or the release lines counted below would appear twice.
        MetricsHandle moved(std::move(h));  // one registration, released once
        EXPECT_EQ(moved.conversation_id(), "h-conv");
    }
    EXPECT_FALSE(c->get_connection_metrics("h-conv"));
    EXPECT_EQ(logs().count(mark, "Metrics auto-registered (conversation_id: h-conv, tube_id: h-tube)"), 1u);
    EXPECT_EQ(logs().count(mark, "Metrics auto-unregistered via Drop (conversation_id: h-conv, tube_id: h-tube)"), 1u);
    EXPECT_EQ(logs().count(mark, "Unregistered connection from metrics tracking (conversation_id: h-conv)"), 1u);
}

TEST(MetricsHandle, ReleaseAfterClearAllStillLogs) {
    auto c = std::make_shared<MetricsCollector>();
    auto mark = logs().mark();
    {
        MetricsHandle h(c, "gone-conv", "gone-tube");
        // The entry disappears while the handle still exists. On destruction the handle logs its
        // own release, but the collector finds nothing to unregister and, as with any unknown id,
        // stays silent.
        c->clear_all_connections();
    }
    EXPECT_EQ(logs().count(mark, "Metrics auto-unregistered via Drop (conversation_id: gone-conv"), 1u);
    EXPECT_EQ(logs().count(mark, "Unregistered connection from metrics tracking (conversation_id: gone-conv)"), 0u);
}

TEST(MetricsHandle, DefaultsToTheProcessCollector) {
    {
        // Without a collector argument the handle registers with the one shared by the process.
        // That collector outlives this test, so the entry has to be gone again once the scope
        // ends.
        MetricsHandle h("global-conv", "global-tube");
        EXPECT_EQ(METRICS_COLLECTOR()->get_connection_metrics("global-conv")->tube_id, "global-tube");
    }
    EXPECT_FALSE(METRICS_COLLECTOR()->get_connection_metrics("global-conv"));
}

}  // namespace
}  // namespace nqw::metrics
