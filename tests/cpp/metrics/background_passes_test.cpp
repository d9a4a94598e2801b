// One pass of each background task against a fake registry: the aggregate,
// the statistics collection, the stale-tube sweep and the clean-up.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/io_thread.hpp"
#include "core/logger.hpp"
#include "metrics/collector.hpp"
#include "metrics/collector_probe.hpp"
#include "metrics/fake_clocks.hpp"
#include "metrics/fake_registry.hpp"
#include "common/log_records.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono_literals;
namespace st = webrtc::stack;
using test::FakeRegistry;
using nqw::test::logs;
using PS = st::PeerConnectionState;

// A report with a single data channel and nothing about round trip or loss. An entry fed only with
// this has no round-trip time, which the aggregate test uses for its third conversation.
st::RTCStatsReport data_report(std::uint32_t messages, std::uint64_t bytes) {
    st::DataChannelRecord d;
    d.messages_sent = messages;
    d.bytes_sent = bytes;
    return {{"D", st::StatsRecord{0.0, d}}};
}

// Units follow the WebRTC statistics: the round-trip time is in seconds, so 0.010 means 10 ms, and
// the loss is a fraction, so 0.1 means 10 %.
st::RTCStatsReport rtt_loss_report(double rtt_s, double loss) {
    st::CandidatePairRecord p;
    p.nominated = true;
    p.current_round_trip_time = rtt_s;
    st::RemoteInboundRtpRecord ri;
    ri.fraction_lost = loss;
    return {{"P", st::StatsRecord{0.0, p}}, {"RI", st::StatsRecord{0.0, ri}}};
}

// The members are destroyed in reverse order, so the collector, declared last, lets go of its
// share before the clocks that its options point to are gone. Keep it below them.
class Passes : public ::testing::Test {
protected:
    // The body runs after all members are initialised, so the clocks and the registry can be used
    // here although they are declared further down.
    Passes() {
        CollectorOptions o;
        // The two clocks move separately: a test can advance the monotonic one and leave the UTC
        // one, from which timestamps and rates are taken, where it is.
        o.utc_now = [this] { return utc.now(); };
        o.mono_now = [this] { return mono.now(); };
        c = std::make_shared<MetricsCollector>(o);
        c->set_tube_sweeper(registry);
    }
    // The tests read the results straight after this call, so it must not return before the pass
    // has finished.
    void run(asio::awaitable<void> pass) { io.run(std::move(pass)); }
    // Whether the collector still has an entry for the conversation, which says nothing about the
    // tube in the registry.
    bool registered(const std::string& conv) { return c->get_connection_metrics(conv).has_value(); }

    test::FakeUtc utc;
    test::FakeMono mono;
    nqw::test::IoThread io{10s};
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<MetricsCollector> c;
};

// Each row is one tube, and the pass treats its conversation in one of three ways: it drops the
// entry, closes the tube and drops the entry, or keeps the entry. All rows go through a single
// pass, so a failed close or a missing tube must not stop the work on the others.
TEST_F(Passes, StatsCollectionFoldsDropsAndClosesByTheTubesState) {
    struct Case {
        const char* conv;
        const char* tube;  // nullptr: not in the registry
        bool channels, terminal, peer;
        std::optional<PS> state;
        std::chrono::milliseconds idle;
        bool close_fails;
        // Outcome.
        bool still_registered, closed, folded;
        const char* record;
    };
    // The order of the checks shows in "dead": it is failed and idle for 999 s, yet it is not
    // closed, because having no channels and a terminal status is decided first and only drops the
    // entry. "stuck" and "edge" stand on either side of the limit: 60001 ms is closed, with the
    // idle time logged as 60 s, while 60000 ms is still folded. "refused" loses its entry although
    // its close fails. "no-pc" has no peer connection, so it stays registered with nothing folded.
    const std::vector<Case> cases = {
        {"gone", nullptr, true, false, true, PS::Connected, 0ms, false, false, false, false,
         "Tube not found in registry, auto-unregistering from metrics (conversation_id: gone, tube_id: T-gone)"},
        {"dead", "T-dead", false, true, true, PS::Failed, 999'000ms, false, false, false, false,
         "Tube has no active channels and is stale, auto-unregistering from metrics (conversation_id: dead, tube_id: T-dead)"},
        {"stuck", "T-stuck", true, false, true, PS::Failed, 60'001ms, false, false, true, false,
         "STALE TUBE DETECTED: Connection in failed/disconnected state with 60s inactivity - force closing (conversation_id: stuck, tube_id: T-stuck, state: Some(Failed), has_channels: true)"},
        {"refused", "T-refused", false, false, true, PS::Disconnected, 61'000ms, true, false, true, false,
         "Failed to force-close stale tube: Registry actor unavailable (tube_id: T-refused)"},
        {"edge", "T-edge", true, false, true, PS::Failed, 60'000ms, false, true, false, true, nullptr},
        {"idle-connected", "T-idle", true, false, true, PS::Connected, 999'000ms, false, true, false, true, nullptr},
        {"no-pc", "T-nopc", false, false, false, std::nullopt, 0ms, false, true, false, false, nullptr},
    };
    for (const auto& k : cases) {
        // "T-gone" is known to the collector but never added to the registry, which is what the
        // first row needs.
        c->register_connection(k.conv, k.tube ? k.tube : "T-gone");
        if (!k.tube) continue;
        auto t = registry->add(k.tube, k.conv);
        t->channels = k.channels;
        t->terminal_status = k.terminal;
        t->has_peer_connection = k.peer;
        t->state = k.state;
        t->idle = k.idle;
        // Every tube has a report ready, so a count of 0 afterwards means the pass chose not to
        // fold it, not that there was nothing to fold.
        t->report = data_report(4, 400);
        // The close then fails with this text, but the attempt is still recorded as an event. For
        // that reason closed in the table means that a close was asked for, not that it worked.
        if (k.close_fails) registry->fail_close(k.tube, "Registry actor unavailable");
    }
    mono.advance(1s);
    auto mark = logs().mark();
    run(CollectorProbe::stats_collection_pass(*c));
    auto events = registry->events->all();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.conv);
        EXPECT_EQ(registered(k.conv), k.still_registered);
        // The whole string is compared, so the row without a tube looks for a bare "close:" and
        // finds none.
        bool closed = std::find(events.begin(), events.end(), std::string("close:") + (k.tube ? k.tube : "")) !=
                      events.end();
        EXPECT_EQ(closed, k.closed);
        // A dropped conversation has no metrics, and the optional must not be read for it.
        if (k.still_registered) {
            EXPECT_EQ(c->get_connection_metrics(k.conv)->messages_sent, k.folded ? 4u : 0u);
        }
        if (k.record) {
            EXPECT_EQ(logs().count(mark, k.record), 1u) << k.record;
        }
    }
    // "stuck" is the only close that succeeds; "refused" has its own line in the table.
    EXPECT_EQ(logs().count(mark, "Successfully force-closed stale tube (tube_id: T-stuck)"), 1u);
}

// Each conversation of a tube with several channels gets the tube's report
// folded into its own record, not only the tube's first conversation.
TEST_F(Passes, EveryConversationOfAMultiChannelTubeIsFolded) {
    // The tube names conv-a as its own conversation. The other two are tied to it only by
    // registering with the collector, so a pass that followed the tube's own id would miss them.
    auto t = registry->add("T", "conv-a");
    t->report = data_report(3, 300);
    for (const char* conv : {"conv-a", "conv-b", "conv-c"}) c->register_connection(conv, "T");
    // A tube that carries no conversation id of its own is folded too.
    registry->add("U")->report = data_report(2, 20);
    c->register_connection("conv-u", "U");
    mono.advance(1s);
    // The flag is global and would carry over into later tests, so it is switched off as soon as
    // the pass is done.
    log::set_verbose(true);
    auto mark = logs().mark();
    run(CollectorProbe::stats_collection_pass(*c));
    log::set_verbose(false);
    for (const char* conv : {"conv-a", "conv-b", "conv-c"}) {
        SCOPED_TRACE(conv);
        auto m = c->get_connection_metrics(conv).value();
        EXPECT_EQ(m.messages_sent, 3u);
        EXPECT_EQ(m.total_bytes_sent, 300u);
    }
    EXPECT_EQ(c->get_connection_metrics("conv-u")->messages_sent, 2u);
    // The count is of conversations, not tubes: three on T and one on U make 4, though there are
    // only two tubes.
    EXPECT_EQ(logs().count(mark, "WebRTC stats collection completed (stats_collected: 4)"), 1u);
    EXPECT_EQ(logs().count(mark, "Collected WebRTC stats (conversation_id: conv-b, tube_id: T)"), 1u);
}

// Unlike the statistics collection, which closes after 60 s, the sweep waits for more than 300 s
// and works from the registry alone.
TEST_F(Passes, StaleTubeSweepClosesFailedOrDisconnectedTubesIdleForFiveMinutes) {
    struct Case {
        const char* tube;
        std::optional<PS> state;
        bool peer;
        std::chrono::milliseconds idle;
        bool close_fails, closed;
    };
    // The limit itself is not enough: 300001 ms is closed and 300000 ms is left. Long idleness
    // alone does not close a tube either, as the connected one and the one without a peer
    // connection show. For "disconnected-idle" the close is tried and fails, which still counts as
    // closed in this table.
    const std::vector<Case> cases = {
        {"failed-idle", PS::Failed, true, 300'001ms, false, true},
        {"disconnected-idle", PS::Disconnected, true, 400'000ms, true, true},
        {"failed-just-300", PS::Failed, true, 300'000ms, false, false},
        {"connected-idle", PS::Connected, true, 999'000ms, false, false},
        {"no-pc", std::nullopt, false, 999'000ms, false, false},
    };
    for (const auto& k : cases) {
        auto t = registry->add(k.tube, "c");
        t->state = k.state;
        t->has_peer_connection = k.peer;
        t->idle = k.idle;
        t->channels = true;  // the sweeper does not look at channels
        if (k.close_fails) registry->fail_close(k.tube, "Registry actor unavailable");
    }
    // Registered on a tube that the sweep will close, so that the check below can show the entry
    // outliving its tube.
    c->register_connection("c", "failed-idle");
    auto mark = logs().mark();
    run(CollectorProbe::stale_tube_sweep(*c));
    auto events = registry->events->all();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tube);
        bool closed = std::find(events.begin(), events.end(), std::string("close:") + k.tube) != events.end();
        EXPECT_EQ(closed, k.closed);
    }
    EXPECT_EQ(logs().count(mark, "Stale tube sweeper: Starting periodic sweep"), 1u);
    EXPECT_EQ(logs().count(mark, "Stale tube sweeper: Found stale tube (tube_id: failed-idle, state: Some(Failed), inactive: 5min+)"), 1u);
    EXPECT_EQ(logs().count(mark, "Stale tube sweeper: Closed stale tube (tube_id: failed-idle)"), 1u);
    EXPECT_EQ(logs().since(mark, "Stale tube sweeper: Failed to close tube: Registry actor unavailable (tube_id: disconnected-idle)", log::Level::Error).size(), 1u);
    // The failed close still counts as found.
    EXPECT_EQ(logs().count(mark, "Stale tube sweeper: Cleaned 2 stale tubes"), 1u);
    // Metrics entries are the statistics collection's business.
    EXPECT_TRUE(registered("c"));

    mark = logs().mark();
    run(CollectorProbe::stale_tube_sweep(*c));
    // The first sweep removed failed-idle from the registry, but disconnected-idle is still there
    // because its close failed. It is found and tried again, which gives 1 this time.
    EXPECT_EQ(logs().count(mark, "Stale tube sweeper: Cleaned 1 stale tubes"), 1u);
}

TEST_F(Passes, CleanupClosesEmptyTubesOnlyAfterWalkingThemAll) {
    struct Case {
        const char* tube;
        bool channels, terminal;
        std::chrono::milliseconds idle;
        bool close_fails, closed;
        const char* record;
    };
    // A tube with channels is kept even with a terminal status and 999 s of idleness. Without
    // channels, a terminal status is enough at once, with an idle time of 0; otherwise the tube
    // must have been idle for more than 300000 ms, so "d-fresh", exactly at the limit, stays.
    const std::vector<Case> cases = {
        {"a-terminal", false, true, 0ms, false, true, "Detected stale tube (tube_id: a-terminal, conversation_id: conv-a-terminal)"},
        {"b-idle", false, false, 300'001ms, false, true, "Detected empty+inactive tube (tube_id: b-idle, conversation_id: conv-b-idle)"},
        {"c-busy", true, true, 999'000ms, false, false, nullptr},
        {"d-fresh", false, false, 300'000ms, false, false, nullptr},
        {"e-refused", false, true, 0ms, true, true, "Failed to auto-close stale tube: Registry actor unavailable (tube_id: e-refused, conversation_id: conv-e-refused)"},
    };
    for (const auto& k : cases) {
        auto t = registry->add(k.tube, std::string("conv-") + k.tube);
        t->channels = k.channels;
        t->terminal_status = k.terminal;
        t->idle = k.idle;
        if (k.close_fails) registry->fail_close(k.tube, "Registry actor unavailable");
    }
    // Has no conversation id, to show that such a tube is still cleaned up and that the log puts
    // "-" in place of the id.
    auto anonymous = registry->add("f-anonymous");
    anonymous->channels = false;
    anonymous->terminal_status = true;
    auto mark = logs().mark();
    run(CollectorProbe::cleanup_pass(*c));
    auto events = registry->events->all();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tube);
        bool closed = std::find(events.begin(), events.end(), std::string("close:") + k.tube) != events.end();
        EXPECT_EQ(closed, k.closed);
        if (k.record) {
            EXPECT_EQ(logs().count(mark, k.record), 1u) << k.record;
        }
    }
    // No close before the walk has ended.
    auto first_close = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("close:", 0) == 0; });
    // The fake registry records events in order, so no "check:" may follow the first "close:". The
    // loop above has already expected closes, so there is one to start from.
    EXPECT_TRUE(std::none_of(first_close, events.end(), [](const std::string& e) { return e.rfind("check:", 0) == 0; }));
    EXPECT_EQ(logs().count(mark, "Detected stale tube (tube_id: f-anonymous, conversation_id: -)"), 1u);
    EXPECT_EQ(logs().since(mark, "Successfully auto-closed stale tube (tube_id: b-idle, conversation_id: conv-b-idle)", log::Level::Info).size(), 1u);
    // The three are a-terminal, b-idle and f-anonymous. A failed close is not counted here, so
    // e-refused is missing, whereas the sweep does count its failures.
    EXPECT_EQ(logs().count(mark, "Cleaned up 3 stale tubes during periodic maintenance"), 1u);
    EXPECT_EQ(logs().count(mark, "Metrics cleanup completed"), 1u);
}

TEST_F(Passes, WithoutARegistryTheTubePassesChangeNothing) {
    // Takes away the registry that the fixture installed.
    c->set_tube_sweeper(nullptr);
    c->register_connection("conv", "T");
    auto mark = logs().mark();
    run(CollectorProbe::stats_collection_pass(*c));
    run(CollectorProbe::cleanup_pass(*c));
    run(CollectorProbe::stale_tube_sweep(*c));
    // Having no registry is not the same as a tube missing from one: the entry must stay, or every
    // conversation would be dropped whenever no sweeper is set.
    EXPECT_TRUE(registered("conv"));
    EXPECT_EQ(logs().count(mark, "Stale tube sweeper: No stale tubes found"), 1u);
    EXPECT_EQ(logs().count(mark, "Metrics cleanup completed"), 1u);
}

TEST_F(Passes, AggregateOverAllEntries) {
    // Two conversations on tube A, one on B.
    c->register_connection("a1", "A");
    c->register_connection("a2", "A");
    c->register_connection("b1", "B");
    mono.advance(1s);
    c->update_webrtc_stats("a1", rtt_loss_report(0.010, 0.0));  // Excellent
    c->update_webrtc_stats("a2", rtt_loss_report(0.021, 0.1));  // Poor by loss
    c->update_webrtc_stats("b1", data_report(10, 1000));         // no RTT: Poor
    // One alert of each severity, so the three alert counts below can be told apart: Info adds to
    // the total alone.
    c->alert_manager().raise_alert(AlertType::HighLatency, AlertSeverity::Warning, "w", "a1", "A");
    c->alert_manager().raise_alert(AlertType::PacketLoss, AlertSeverity::Critical, "c", "a2", "A");
    c->alert_manager().raise_alert(AlertType::LowBandwidth, AlertSeverity::Info, "i", "b1", "B");
    // The entries are now 10 s old by UTC, the time over which the rates are taken.
    utc.advance(10s);
    log::set_verbose(true);
    auto mark = logs().mark();
    run(CollectorProbe::aggregation_pass(*c));
    log::set_verbose(false);
    auto a = c->get_aggregated_metrics();
    EXPECT_EQ(a.timestamp, utc.now());
    EXPECT_EQ(a.active_connections, 3u);
    // Distinct tubes are counted, so a1 and a2 on tube A make one.
    EXPECT_EQ(a.active_tubes, 2u);
    EXPECT_EQ(a.avg_system_rtt, 15ms);  // (10 + 21) / 2, truncated; b1 has none
    // The mean is over all three entries, with b1 counting as 0, while the round-trip mean above
    // leaves b1 out and divides by two.
    EXPECT_DOUBLE_EQ(a.avg_packet_loss, 0.1 / 3);
    EXPECT_EQ(a.avg_p95_latency, 0ms);
    EXPECT_DOUBLE_EQ(a.total_message_throughput, 1.0);  // 10 messages over 10 s
    // The 1000 bytes of b1 over 10 s give 100 bytes per second, which the heartbeat line rounds to
    // 0.1KB/s.
    EXPECT_DOUBLE_EQ(a.total_bandwidth, 100.0);
    EXPECT_EQ(a.excellent_connections, 1u);
    EXPECT_EQ(a.poor_connections, 2u);
    EXPECT_EQ(a.total_alerts, 3u);
    EXPECT_EQ(a.critical_alerts, 1u);
    EXPECT_EQ(a.warning_alerts, 1u);
    // The four quality numbers run from excellent to poor, so 1/0/0/2 agrees with the counts
    // above. The round-trip time shows as 15.0ms, not 15.5ms, because the mean was already cut to
    // whole milliseconds.
    EXPECT_EQ(logs().count(mark, "Metrics Heartbeat - Connections: 3, Tubes: 2, Avg RTT: 15.0ms, Packet Loss: 3.33%, P95 Latency: 0.0ms, Throughput: 0.1KB/s, Quality: 1/0/0/2, Alerts: 3"), 1u);
    EXPECT_EQ(logs().count(mark, "Aggregated metrics updated"), 1u);
}

TEST_F(Passes, AggregateLatencyMeansAndYoungEntries) {
    c->register_connection("young", "T");
    // Ten latencies from 10 to 100 ms. Both percentiles come out as the ninth value, 90 ms, as
    // they do when the index is rounded down: 0.95 * 9 = 8.55 and 0.99 * 9 = 8.91 both give index
    // 8.
    for (int i = 0; i < 10; ++i) c->record_message_sent("young", 100, std::chrono::milliseconds(10 * (i + 1)));
    // Only the monotonic clock moves, so by UTC the entry has no age at all. The report that
    // follows has 5 messages and 500 bytes, which makes the zero rates below the result of that
    // age and not of missing traffic.
    mono.advance(1s);
    c->update_webrtc_stats("young", data_report(5, 500));
    run(CollectorProbe::aggregation_pass(*c));
    auto a = c->get_aggregated_metrics();
    EXPECT_EQ(a.avg_p95_latency, 90ms);
    EXPECT_EQ(a.avg_p99_latency, 90ms);
    // Registered less than a second ago (UTC): no rate yet.
    EXPECT_EQ(a.total_message_throughput, 0.0);
    EXPECT_EQ(a.total_bandwidth, 0.0);
}

TEST_F(Passes, IdleHeartbeatOnceUntilActivityResumes) {
    log::set_verbose(true);
    auto mark = logs().mark();
    const char* idle = "Metrics Heartbeat - System now IDLE (Connections: 0, Tubes: 0) - heartbeat logging paused until activity resumes";
    run(CollectorProbe::aggregation_pass(*c));
    // A second pass in the idle state must stay silent, hence a count of 1 after two passes.
    run(CollectorProbe::aggregation_pass(*c));
    EXPECT_EQ(logs().count(mark, idle), 1u);
    // An idle pass does not write the closing line of a normal aggregation either.
    EXPECT_EQ(logs().count(mark, "Aggregated metrics updated"), 0u);
    c->register_connection("conv", "T");
    // A pass that sees a connection writes the normal heartbeat and arms the idle message again,
    // so the next idle pass may announce the pause once more.
    run(CollectorProbe::aggregation_pass(*c));
    c->unregister_connection("conv");
    run(CollectorProbe::aggregation_pass(*c));
    log::set_verbose(false);
    // One message for the first idle stretch and one for the stretch after the connection went
    // away.
    EXPECT_EQ(logs().count(mark, idle), 2u);
    EXPECT_EQ(logs().count(mark, "Metrics Heartbeat - Connections: 1, Tubes: 1"), 1u);
    // Without the verbose flag nothing is written.
    mark = logs().mark();
    run(CollectorProbe::aggregation_pass(*c));
    EXPECT_EQ(logs().count(mark, "Metrics Heartbeat"), 0u);
}

}  // namespace
}  // namespace nqw::metrics
