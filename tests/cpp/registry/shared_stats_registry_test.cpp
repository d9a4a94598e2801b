// A tube made through the registry is polled for statistics by its own
// statistics task and by the metrics collector, both every period: the
// stack gathers one report per period for the two, and the figures the host
// reads from the collector still refresh every period.
#include <gtest/gtest.h>

#include "common/in_process_tunnel.hpp"
#include "common/tcp_backend.hpp"
#include "metrics/collector.hpp"
#include "webrtc/peer_watch_tasks.hpp"

namespace nqw::registry::test {
namespace {

using namespace std::chrono_literals;
using nqw::test::InProcessTunnel;
using nqw::test::on_runtime;
using nqw::test::TcpBackend;

TEST(RegistrySharedStats, TheTwoPollersTakeOneReportPerPeriodAndTheHostsFiguresRefresh) {
    TcpBackend backend{[](int) {}};
    InProcessTunnel tunnel;
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-shared-stats");
    ASSERT_TRUE(tunnel.open(o)) << tunnel.error;
    ASSERT_TRUE(tunnel.wait_ready());
    // Both tubes carry the conversation; the collector keeps one record of
    // it, for whichever tube registered it last.
    auto record = [&] { return metrics::METRICS_COLLECTOR()->get_connection_metrics(o.conversation); };
    // The time of the collector's last fold, once it has a round trip.
    auto folded_at = [&]() -> std::optional<metrics::UtcTime> {
        auto m = record();
        if (!m || !m->webrtc_metrics.rtc_stats.rtt_ms) return std::nullopt;
        return m->webrtc_metrics.collected_at;
    };
    ASSERT_TRUE(nqw::test::wait_until([&] { return folded_at().has_value(); }, 4 * webrtc::kStatsPollInterval));
    const auto& tube = record()->tube_id == tunnel.server->id ? tunnel.server : tunnel.gateway;
    auto pc = tube->peer_connection()->peer_connection();

    const auto taken_before = pc->stats_reports_taken();
    constexpr int kPeriods = 3;
    auto last = *folded_at();
    for (int i = 0; i < kPeriods; ++i) {
        ASSERT_TRUE(nqw::test::wait_until([&] { return folded_at() && *folded_at() != last; },
                                          2 * webrtc::kStatsPollInterval))
            << "the host's figures did not refresh in period " << i;
        last = *folded_at();
    }
    // One report per period between the two pollers; the window's ends may
    // each cut a period.
    EXPECT_LE(pc->stats_reports_taken() - taken_before, std::uint64_t(kPeriods + 1));
    for (auto* t : {&tunnel.server, &tunnel.gateway})
        if (*t) (void)on_runtime(TubeRegistry::instance().close_tube_via_actor((*t)->id, std::nullopt));
}

}  // namespace
}  // namespace nqw::registry::test
