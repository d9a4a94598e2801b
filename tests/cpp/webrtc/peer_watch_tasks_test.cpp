// The NAT timeout prevention task of a peer connection: it runs while its
// handle is the one installed, and ends at its next tick once another
// replaces it or the peer closes. Driven with a short keepalive interval and
// observed through the task's own records.
#include <gtest/gtest.h>

#include <string>

#include "webrtc/peer_state_policy.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::webrtc {
namespace {

using namespace std::chrono_literals;

// Records of this tube's task holding `text`.
std::size_t task_records(const std::string& tube_id, const std::string& text) {
    const std::string of_tube = "(tube_id: " + tube_id + ",";
    std::size_t n = 0;
    for (const auto& r : test::LogRecords::get().records())
        if (r.message.find(text) != std::string::npos && r.message.find(of_tube) != std::string::npos) ++n;
    return n;
}

// The task's own last record; the peer's close logs the same words with
// the tube's conversation id, which this peer has and the task does not print.
const std::string kTaskStopped = "NAT timeout prevention stopped";
const std::string kTaskStoppedTail = "conversation_id: -)";
const std::string kTick = "NAT timeout prevention tick";

std::size_t task_stops(const std::string& tube_id) {
    const std::string of_tube = "(tube_id: " + tube_id + ", " + kTaskStoppedTail;
    std::size_t n = 0;
    for (const auto& r : test::LogRecords::get().records())
        if (r.message.rfind(kTaskStopped, 0) == 0 && r.message.find(of_tube) != std::string::npos) ++n;
    return n;
}

class NatKeepalive : public ::testing::Test {
protected:
    void SetUp() override {
        test::LogRecords::get();
        Services s;
        s.read_resource_limits = [] {
            ResourceLimitsView v;
            v.nat_keepalive_interval = 20ms;
            return v;
        };
        install_services(std::move(s));
    }
    void TearDown() override {
        if (peer) (void)io.run(peer->close());
        install_services({});
    }

    void make(const std::string& id) {
        PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.executor = io.io().get_executor();
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        ASSERT_TRUE(r.ok()) << r.message();
        peer = r.value();
    }

    test::IoThread io;
    std::shared_ptr<WebRTCPeerConnection> peer;
};

TEST_F(NatKeepalive, ATaskRunsWhileInstalledAndEndsOnceReplacedOrClosed) {
    struct Case {
        const char* tube_id;
        int starts;  // every start installs a new task; all but the last are replaced
    };
    for (const Case c : {Case{"nat-once", 1}, Case{"nat-replaced", 2}, Case{"nat-thrice", 3}}) {
        SCOPED_TRACE(c.tube_id);
        make(c.tube_id);
        ASSERT_TRUE(peer);
        for (int i = 0; i < c.starts; ++i) start_nat_timeout_prevention(peer);
        const auto replaced = static_cast<std::size_t>(c.starts - 1);
        ASSERT_TRUE(test::wait_until([&] { return task_stops(c.tube_id) == replaced; }));
        // Ticks go on after the replaced ones ended: the installed task runs.
        const auto ticks = task_records(c.tube_id, kTick);
        ASSERT_TRUE(test::wait_until([&] { return task_records(c.tube_id, kTick) >= ticks + 3; }));
        EXPECT_EQ(task_stops(c.tube_id), replaced);

        // Closing ends the installed one too.
        EXPECT_TRUE(io.run(peer->close()).ok());
        EXPECT_TRUE(test::wait_until([&] { return task_stops(c.tube_id) == replaced + 1; }));
        peer.reset();
    }
}

}  // namespace
}  // namespace nqw::webrtc
