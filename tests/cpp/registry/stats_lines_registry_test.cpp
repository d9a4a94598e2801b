// The statistics task of a tube made through the registry prints the
// metrics collector's record of its conversation: the path of the selected
// candidate pair once the collector has folded the stack's report.
#include <gtest/gtest.h>

#include "common/in_process_tunnel.hpp"
#include "common/tcp_backend.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::registry::test {
namespace {

using namespace std::chrono_literals;
using nqw::test::InProcessTunnel;
using nqw::test::on_runtime;
using nqw::test::TcpBackend;

std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& r : webrtc::test::LogRecords::get().records())
        if (r.message.find(part) != std::string::npos) out.push_back(r.message);
    return out;
}

TEST(RegistryStatsLines, AVerboseTubePrintsItsConversationsRecord) {
    webrtc::test::LogRecords::get();
    log::set_verbose(true);
    TcpBackend backend{[](int) {}};
    InProcessTunnel tunnel;
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-stats-lines");
    ASSERT_TRUE(tunnel.open(o)) << tunnel.error;
    ASSERT_TRUE(tunnel.wait_ready());
    const std::string prefix = "Connection Metrics (Gateway) | tube_id: " + tunnel.server->id + " | Uptime: ";
    // The first tick comes at Connected, before the collector's first fold
    // ("Path: unknown"); a tick after a fold shows the pair the fold read.
    const bool folded = nqw::test::wait_until(
        [&] {
            for (const auto& l : lines_with(prefix))
                if (l.find(" | Path: host->host | ") != std::string::npos) return true;
            return false;
        },
        25s);
    log::set_verbose(false);
    EXPECT_TRUE(folded);
    for (const auto& l : lines_with(prefix))
        EXPECT_NE(l.find("(conversation_id: conv-stats-lines)"), std::string::npos) << l;
    for (auto* t : {&tunnel.server, &tunnel.gateway})
        if (*t) (void)on_runtime(TubeRegistry::instance().close_tube_via_actor((*t)->id, std::nullopt));
}

}  // namespace
}  // namespace nqw::registry::test
