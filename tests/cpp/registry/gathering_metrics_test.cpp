// What the metrics collector learns of ICE gathering on a real tunnel made
// through the registry: the start and completion instants on the wall
// clock the host reads them in, and the duration between them.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "metrics/collector.hpp"
#include "webrtc/stack/factory.hpp"
#include "common/in_process_tunnel.hpp"
#include "common/tcp_backend.hpp"

namespace nqw::registry::test {
namespace {

using namespace std::chrono_literals;
using nqw::test::InProcessTunnel;
using nqw::test::TcpBackend;

struct GatheringCase {
    bool trickle;
    const char* name;
    friend void PrintTo(const GatheringCase& c, std::ostream* os) { *os << c.name; }
};

class GatheringMetrics : public ::testing::TestWithParam<GatheringCase> {
protected:
    static void TearDownTestSuite() { webrtc::stack::drain_thread_pool(); }
};

std::optional<metrics::IceStats> ice_stats_of(const std::string& conv) {
    auto m = metrics::METRICS_COLLECTOR()->get_connection_metrics(conv);
    if (!m) return std::nullopt;
    return m->webrtc_metrics.rtc_stats.ice_stats;
}

// What each end's own record holds once the tunnel is up.
void expect_gathering_recorded(const std::string& conv, double before) {
    // Gathering may end after the data channel opened.
    ASSERT_TRUE(nqw::test::wait_until(
        [&] {
            auto ice = ice_stats_of(conv);
            return ice && ice->first_candidate_time_ms && ice->gathering_complete_time_ms;
        },
        20000ms))
        << "no gathering start and completion recorded for " << conv;
    const double after = core::unix_ms_now();
    auto m = metrics::METRICS_COLLECTOR()->get_connection_metrics(conv);
    ASSERT_TRUE(m) << conv;
    const auto& ice = m->webrtc_metrics.rtc_stats.ice_stats;
    const double start = *ice.first_candidate_time_ms, complete = *ice.gathering_complete_time_ms;
    // Both instants are wall-clock times taken while the tunnel was made.
    EXPECT_GE(start, before) << conv;
    EXPECT_LE(complete, after) << conv;
    const auto duration = m->webrtc_metrics.connection_legs.ice_connection_establishment_ms;
    ASSERT_TRUE(duration.has_value()) << conv;
    EXPECT_DOUBLE_EQ(*duration, complete - start) << conv;
    EXPECT_GT(*duration, 0.0) << conv;
    EXPECT_LT(*duration, after - before) << conv;
}

TEST_P(GatheringMetrics, LiveStatsHoldStartCompletionAndTheirDifference) {
    const auto& param = GetParam();
    TcpBackend backend([](int) {});
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.trickle_ice = param.trickle;
    o.conversation = std::string("conv-gathering-") + param.name;
    // One record per end: in one process a shared conversation id would
    // make the two tubes replace each other's record.
    o.gateway_conversation = o.conversation + "-gateway";
    o.gateway_settings = InProcessTunnel::port_forward(backend.port());
    const double before = core::unix_ms_now();
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());
    expect_gathering_recorded(o.conversation, before);
    expect_gathering_recorded(*o.gateway_conversation, before);

    for (const auto& tube : {t.server, t.gateway}) {
        auto closed = nqw::test::on_runtime(t.registry().close_tube_via_actor(tube->id, std::nullopt));
        (void)closed;  // the second may already be gone with the first
    }
}

INSTANTIATE_TEST_SUITE_P(Ice, GatheringMetrics,
                         ::testing::Values(GatheringCase{true, "Trickle"}, GatheringCase{false, "Gathered"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nqw::registry::test
