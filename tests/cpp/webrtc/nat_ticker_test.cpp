// The NAT timeout prevention ticker of a peer connection: its immediate
// first tick and its end on a terminal connection.
#include <gtest/gtest.h>

#include "watch_peers.hpp"
#include "webrtc/peer_state_policy.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;

TEST(NatTicker, AClosedConnectionEndsTheTickerAtItsFirstTick) {
    test::WatchPeers w;
    auto p = w.make("nat-closed", true);
    w.io.run(p->peer_connection()->close());
    const test::LogSince since;
    start_nat_timeout_prevention(p);
    const std::string stopped = "NAT timeout prevention stopped (tube_id: nat-closed, conversation_id: -)";
    ASSERT_TRUE(test::wait_until([&] { return !since.lines(stopped).empty(); }, 5s));
    // The task's own lines, in order ("started" comes from the caller's thread).
    std::vector<std::string> lines;
    for (auto& l : since.lines("(tube_id: nat-closed,"))
        if (l.find("NAT timeout prevention started") == std::string::npos) lines.push_back(std::move(l));
    const std::vector<std::string> want = {
        "NAT timeout prevention active - ensuring periodic activity every 60 seconds (tube_id: nat-closed, "
        "interval_minutes: 1, conversation_id: -)",
        "NAT timeout prevention tick - periodic activity to keep channel ping system active (tube_id: nat-closed, "
        "conversation_id: -)",
        "Connection state check (tube_id: nat-closed, connection_state: Closed, conversation_id: -)",
        "NAT timeout prevention stopping - connection Closed is terminal (tube_id: nat-closed, conversation_id: -)",
        stopped,
    };
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(since.lines("Connection quality degraded - keepalive continues (tube_id: nat-closed,").empty());
}

}  // namespace
}  // namespace nqw::webrtc
