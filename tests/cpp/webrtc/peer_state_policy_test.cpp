// The peer-connection state policy and the pre-connected handler, driven
// state by state on a real (unconnected) peer connection with a stand-in
// tube status cell and registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <asio/post.hpp>

#include "webrtc/peer_connection_test_access.hpp"
#include "webrtc/peer_state_policy.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::webrtc {
namespace {

using namespace std::chrono_literals;
using PcState = stack::PeerConnectionState;

// The disconnected wait read as 0 s for the scope.
struct ScopedZeroWait {
    ScopedZeroWait() { setenv("NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS", "0", 1); }
    ~ScopedZeroWait() { unsetenv("NORVEL_GATEWAY_ICE_DISCONNECTED_WAIT_SECS"); }
};

class FakeStatus final : public TubeStatusCell {
public:
    explicit FakeStatus(TubeStatus s) : s_(s) {}
    asio::awaitable<TubeStatus> read() override { co_return s_.load(); }
    asio::awaitable<void> write(TubeStatus s) override {
        s_.store(s);
        co_return;
    }
    asio::awaitable<bool> activate_unless_ready() override {
        TubeStatus cur = s_.load();
        if (cur == TubeStatus::Ready) co_return false;
        s_.store(TubeStatus::Active);
        co_return true;
    }
    TubeStatus get() const { return s_.load(); }
    void set(TubeStatus s) { s_.store(s); }

private:
    std::atomic<TubeStatus> s_;
};

struct Recorder {
    std::mutex m;
    std::vector<SignalMessage> signals;
    std::vector<std::pair<std::string, CloseConnectionReason>> closes;
    std::vector<std::string> marked;
    std::atomic<int> restarts{0};
    bool tube_registered = true;

    std::vector<std::string> states() {
        std::lock_guard lk(m);
        std::vector<std::string> out;
        for (auto& s : signals)
            if (s.kind == "connection_state_changed") out.push_back(s.data);
        return out;
    }
    std::size_t close_count() {
        std::lock_guard lk(m);
        return closes.size();
    }
};

class PeerStatePolicy : public ::testing::Test {
protected:
    void SetUp() override {
        TubeRegistryLink link;
        link.mark_channels_connection_lost = [this](std::string id) -> asio::awaitable<bool> {
            std::lock_guard lk(rec.m);
            if (!rec.tube_registered) co_return false;
            rec.marked.push_back(id);
            co_return true;
        };
        link.close_tube = [this](std::string id, CloseConnectionReason r) -> asio::awaitable<Status> {
            std::lock_guard lk(rec.m);
            rec.closes.emplace_back(id, r);
            co_return Status{};
        };
        install_tube_registry_link(std::move(link));
    }
    void TearDown() override {
        if (peer) {
            EXPECT_TRUE(io.run(peer->close()).ok());
        }
        install_tube_registry_link({});
    }

    void make(bool trickle) {
        PeerConnectionParams p;
        p.tube_id = "tube-policy";
        p.conversation_id = "conv-policy";
        p.trickle_ice = trickle;
        p.executor = io.io().get_executor();
        p.signal_sender = [this](SignalMessage m) {
            std::lock_guard lk(rec.m);
            rec.signals.push_back(std::move(m));
            return true;
        };
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        ASSERT_TRUE(r.ok()) << r.message();
        peer = r.value();
        NetworkMonitor::register_tube(peer->network_registration(), peer->tube_id(), [this] { ++rec.restarts; });
    }

    PeerStateHandler handler() {
        PeerStateHandler h;
        h.tube_id = peer->tube_id();
        h.conversation = *peer->conversation_id();
        h.signal_context = StateSignalContext{h.tube_id, h.conversation, peer->signal_sender(), peer->trickle_ice()};
        h.peer = peer;
        h.status = status;
        h.trickle_ice = peer->trickle_ice();
        return h;
    }
    void apply(PcState s) { io.run(handle_peer_connection_state(handler(), s)); }

    test::IoThread io;
    Recorder rec;
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>(TubeStatus::Connecting);
    std::shared_ptr<WebRTCPeerConnection> peer;
};

// Initial network scans this binary has logged for the policy's conversation.
std::size_t initial_scans_logged() {
    std::size_t n = 0;
    for (const auto& r : test::LogRecords::get().records())
        if (r.message == "Triggering initial network scan (WebRTC connection established, conversation_id: conv-policy)")
            ++n;
    return n;
}

asio::awaitable<void> policy_barrier() { co_return; }

TEST_F(PeerStatePolicy, ConnectedMakesActiveButNeverDowngradesReady) {
    const std::size_t scans_before = initial_scans_logged();
    make(true);
    const struct {
        TubeStatus before, after;
    } cases[] = {{TubeStatus::Connecting, TubeStatus::Active}, {TubeStatus::Ready, TubeStatus::Ready}, {TubeStatus::Failed, TubeStatus::Active}};
    for (const auto& c : cases) {
        status->set(c.before);
        apply(PcState::Connected);
        EXPECT_EQ(status->get(), c.after) << int(c.before);
    }
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"connected", "connected", "connected"}));
    // Only the first Connected starts the initial network scan. The scans
    // were posted before the barrier on the one io thread, so each has logged.
    EXPECT_TRUE(PeerConnectionTestAccess::initial_scan_started(*peer));
    io.run(policy_barrier());
    EXPECT_EQ(initial_scans_logged() - scans_before, 1u);
}

TEST_F(PeerStatePolicy, FailedWithoutTrickleClosesOnceWithConnectionFailed) {
    make(false);
    peer->mark_closing();  // set beforehand: does not suppress this path
    apply(PcState::Failed);
    EXPECT_EQ(status->get(), TubeStatus::Failed);
    EXPECT_TRUE(peer->is_closing());
    ASSERT_TRUE(test::wait_until([&] { return rec.close_count() == 1; }));
    {
        std::lock_guard lk(rec.m);
        EXPECT_EQ(rec.closes[0].first, "tube-policy");
        EXPECT_EQ(rec.closes[0].second, CloseConnectionReason::ConnectionFailed);
    }
    // A second Failed signals again, rewrites Failed and does not close again.
    apply(PcState::Failed);
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"failed", "failed"}));
    EXPECT_EQ(status->get(), TubeStatus::Failed);
    apply(PcState::New);  // a barrier: the handler's close task had its chance
    EXPECT_EQ(rec.close_count(), 1u);
}

TEST_F(PeerStatePolicy, ClosedClosesWithNormalUnlessTerminalAndSendsNoSignal) {
    make(true);
    apply(PcState::Closed);
    EXPECT_EQ(status->get(), TubeStatus::Closed);
    ASSERT_TRUE(test::wait_until([&] { return rec.close_count() == 1; }));
    {
        std::lock_guard lk(rec.m);
        EXPECT_EQ(rec.closes[0].second, CloseConnectionReason::Normal);
    }
    apply(PcState::Closed);
    EXPECT_EQ(rec.close_count(), 1u);
    EXPECT_TRUE(rec.states().empty());
}

TEST_F(PeerStatePolicy, DisconnectedAndFailedWithTrickleRestartInsteadOfClosing) {
    ScopedZeroWait wait;
    make(true);
    status->set(TubeStatus::Ready);
    apply(PcState::Disconnected);
    EXPECT_EQ(rec.restarts.load(), 1);
    apply(PcState::Failed);
    EXPECT_EQ(rec.restarts.load(), 2);
    {
        std::lock_guard lk(rec.m);
        EXPECT_EQ(rec.marked, (std::vector<std::string>{"tube-policy", "tube-policy"}));
    }
    // A tube missing from the registry: disconnected still restarts, failed does not.
    rec.tube_registered = false;
    apply(PcState::Disconnected);
    EXPECT_EQ(rec.restarts.load(), 3);
    apply(PcState::Failed);
    EXPECT_EQ(rec.restarts.load(), 3);
    // Closing suppresses both.
    peer->mark_closing();
    apply(PcState::Disconnected);
    apply(PcState::Failed);
    EXPECT_EQ(rec.restarts.load(), 3);
    EXPECT_EQ(status->get(), TubeStatus::Ready);
    EXPECT_EQ(rec.close_count(), 0u);
    EXPECT_TRUE(rec.states().empty());
}

TEST_F(PeerStatePolicy, DisconnectedWithoutTrickleOnlySignals) {
    make(false);
    apply(PcState::Disconnected);
    apply(PcState::Connecting);
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(rec.restarts.load(), 0);
    EXPECT_EQ(rec.close_count(), 0u);
    EXPECT_EQ(status->get(), TubeStatus::Connecting);
}

TEST_F(PeerStatePolicy, PreConnectedHandlerOnlyLogsUntilConnected) {
    make(false);
    for (auto s : {PcState::Disconnected, PcState::Failed, PcState::Closed, PcState::Connecting})
        io.run(on_connection_established(peer, status, s));
    EXPECT_EQ(status->get(), TubeStatus::Connecting);
    EXPECT_EQ(rec.close_count(), 0u);
    EXPECT_TRUE(rec.states().empty());

    status->set(TubeStatus::Ready);
    io.run(on_connection_established(peer, status, PcState::Connected));
    EXPECT_EQ(status->get(), TubeStatus::Ready);
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"connected"}));
    EXPECT_TRUE(PeerConnectionTestAccess::keepalive_active(*peer));
    EXPECT_TRUE(peer->network_monitor()->is_running());
}

// The stack drops its state callback when the peer closes or a handler
// replaces it, while changes the callback already handed on may not have
// run yet: those changes still run, on state of their own.
TEST_F(PeerStatePolicy, ChangesStillRunAfterTheStackDroppedItsCallback) {
    make(true);
    std::promise<void> release;
    auto held = release.get_future().share();
    std::atomic<bool> busy{false};
    asio::post(io.io(), [&] {  // the only worker waits, so nothing spawned below starts
        busy = true;
        held.wait();
    });
    ASSERT_TRUE(test::wait_until([&] { return busy.load(); }));
    auto established = std::make_unique<std::function<void(PcState)>>(connection_established_callback(peer, status));
    auto policy = std::make_unique<std::function<void(PcState)>>(policy_state_callback(peer, status));
    (*established)(PcState::Connected);
    (*policy)(PcState::Closed);
    established.reset();
    policy.reset();
    release.set_value();
    ASSERT_TRUE(test::wait_until([&] { return rec.close_count() == 1; }));
    ASSERT_TRUE(test::wait_until([&] { return rec.states() == std::vector<std::string>{"connected"}; }));
    EXPECT_EQ(status->get(), TubeStatus::Closed);
}

}  // namespace
}  // namespace nqw::webrtc
