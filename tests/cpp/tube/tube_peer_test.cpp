// Tubes over real loopback peer connections: data-channel creation and its
// open handling, the bounded close, the zombie close, the ICE handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "router/connection_state.hpp"
#include "router/mock_router.hpp"
#include "core/clock.hpp"
#include "common/signal_log.hpp"
#include "common/tube_test_access.hpp"
#include "tube_support.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection_test_access.hpp"
#include "webrtc/peer_state_policy.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::tube::test {
namespace {

namespace stack = webrtc::stack;
using webrtc::test::Inbox;
using webrtc::test::wait_until;

using Signals = nqw::test::SignalLog;

class TubeOverLoopback : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void SetUp() override { fresh_neighbours(); }
    void TearDown() override {
        if (far_pc) {
            far_pc->peer_connection()->on_data_channel(nullptr);
            EXPECT_TRUE(io.run(far_pc->close()).ok());
        }
        if (tube) {
            if (auto pc = tube->take_peer_connection()) {
                EXPECT_TRUE(io.run(pc->close()).ok());
            }
        }
    }

    std::shared_ptr<webrtc::WebRTCPeerConnection> make_pc(const std::string& id, Signals& sig) {
        webrtc::PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.signal_sender = sig.sender();
        p.trickle_ice = false;  // candidates travel in the SDP
        p.executor = io.io().get_executor();
        auto r = io.run(webrtc::WebRTCPeerConnection::create(std::move(p)));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
        return r.ok() ? r.value() : nullptr;
    }

    // A tube with its peer connection, one data channel of its own, and the
    // far end answering; returns the data channel once both ends are open.
    std::shared_ptr<WebRTCDataChannel> open(const std::string& label, bool server_mode = false,
                                            std::string qzv = "{\"router\":1}") {
        tube = make_tube("conv-1", server_mode, tube_signals.sender());
        auto pc = make_pc(tube->id, tube_signals);
        far_pc = make_pc("far", far_signals);
        if (!pc || !far_pc) return nullptr;
        tube->set_peer_connection(pc);
        far_pc->peer_connection()->on_data_channel([this](std::shared_ptr<stack::DataChannel> ch) {
            auto w = WebRTCDataChannel::make(std::move(ch));
            w->on_message([this](Bytes m) { far_inbox.push(m); });
            std::lock_guard lk(far_mu);
            far_dc = std::move(w);
        });
        auto dc = io.run(tube->create_data_channel(label, qzv, "cb-token", "v1.2"));
        EXPECT_TRUE(dc.ok()) << (dc.ok() ? "" : dc.message());
        if (!dc.ok()) return nullptr;
        io.run(negotiate(pc, far_pc));
        EXPECT_TRUE(wait_until([&] { return far() && far()->is_open() && dc.value()->is_open(); }));
        return dc.value();
    }
    static asio::awaitable<void> negotiate(std::shared_ptr<webrtc::WebRTCPeerConnection> a,
                                           std::shared_ptr<webrtc::WebRTCPeerConnection> b) {
        auto offer = co_await webrtc::create_offer_or_answer(a, true);
        EXPECT_TRUE(offer.ok()) << offer.message();
        auto applied = co_await b->set_remote_description_checked(offer.value(), false);
        EXPECT_TRUE(applied.ok()) << applied.message();
        auto answer = co_await webrtc::create_offer_or_answer(b, false);
        EXPECT_TRUE(answer.ok()) << answer.message();
        applied = co_await a->set_remote_description_checked(answer.value(), true);
        EXPECT_TRUE(applied.ok()) << applied.message();
    }
    std::shared_ptr<WebRTCDataChannel> far() {
        std::lock_guard lk(far_mu);
        return far_dc;
    }
    std::size_t completions() {
        std::size_t k = 0;
        auto rx = tube->take_spawned_task_rx();
        while (rx && rx->try_recv()) ++k;
        tube->return_spawned_task_rx(std::move(rx));
        return k;
    }

    FakeNeighbours& n = fresh_neighbours();
    IoThread io;
    Signals tube_signals, far_signals;
    std::shared_ptr<Tube> tube;
    std::shared_ptr<webrtc::WebRTCPeerConnection> far_pc;
    std::mutex far_mu;
    std::shared_ptr<WebRTCDataChannel> far_dc;
    Inbox far_inbox;
};

TEST_F(TubeOverLoopback, WithoutPeerConnectionNothingIsCreated) {
    tube = make_tube();
    auto r = io.run(tube->create_data_channel("conv-1", "", "tok", "v"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "No peer connection available");
    EXPECT_TRUE(tube->data_channels().empty());
}

TEST_F(TubeOverLoopback, ControlLabelIsAlsoTheControlChannel) {
    auto dc = open("control");
    ASSERT_TRUE(dc);
    EXPECT_EQ(tube->control_channel(), dc);
    EXPECT_EQ(tube->data_channels().at("control"), dc);
    // The tube's conversation id finds the control channel too.
    EXPECT_EQ(tube->get_data_channel("conv-1").value_or(nullptr), dc);
    // A second data channel of the same label replaces the entry, not the channel.
    auto again = io.run(tube->create_data_channel("control", "", "tok", "v")).value();
    EXPECT_EQ(tube->data_channels().at("control"), again);
    EXPECT_FALSE(dc->is_closing());
}

TEST_F(TubeOverLoopback, OpeningMakesTheTubeReadyAndReportsOutsideServerMode) {
    struct Case {
        const char* name;
        bool server_mode;
        std::string qzv;
        bool report;
        const char* line;
    };
    const Case cases[] = {
        {"client mode", false, "{\"router\":1}", true, "Connection open callback sent successfully"},
        {"server mode", true, "{\"router\":1}", false, nullptr},
        {"test configuration", false, "TEST_MODE_QZV_CONFIG_{\"privateKey\":\"KEY-MATERIAL\"}", false,
         "TEST MODE: Skipping report_connection_open for qzv_config: TEST_MODE_QZV_CONFIG_..."},
    };
    for (const auto& c : cases) {
        const auto mark = logs().mark();
        auto dc = open("conv-1", c.server_mode, c.qzv);
        ASSERT_TRUE(dc) << c.name;
        EXPECT_EQ(tube->data_channels().count("conv-1"), 1u);
        EXPECT_FALSE(tube->control_channel());
        ASSERT_TRUE(wait_until([&] { return tube->get_status() == TubeStatus::Ready; })) << c.name;
        // One completion message per open-handling task, whatever its outcome.
        std::size_t done = 0;
        ASSERT_TRUE(wait_until([&] { return (done += completions()) >= 1; })) << c.name;
        EXPECT_EQ(tube_lines(mark, tube->id, "Tube status changed to Ready").size(), 1u) << c.name;
        if (c.report) {
            ASSERT_TRUE(wait_until([&] { return n.reports_of("connection_open").size() == 1; })) << c.name;
            auto rep = n.reports_of("connection_open")[0];
            EXPECT_EQ(rep.state, "connection_open");
            EXPECT_EQ(rep.token, "cb-token");
            EXPECT_EQ(rep.client_version, "v1.2");
            EXPECT_FALSE(rep.terminated);
        }
        if (c.line) {
            EXPECT_TRUE(wait_until([&] { return tube_lines(mark, tube->id, c.line).size() == 1; })) << c.name;
        }
        EXPECT_EQ(n.reports_of("connection_open").size(), c.report ? 1u : 0u) << c.name;
        for (const auto& r : logs().all_since(mark)) EXPECT_EQ(r.message.find("KEY-MATERIAL"), std::string::npos);
        TearDown();
        n.read<int>([&] {
            n.reports.clear();
            return 0;
        });
        tube.reset();
        far_pc.reset();
        far_dc.reset();
    }
}

TEST_F(TubeOverLoopback, CloseTellsChannelsAndTheFarEndThenClosesInOrder) {
    ScopedEnv no_wait("NORVEL_GATEWAY_CHANNEL_TASK_COMPLETION_TIMEOUT_SECS", "0");
    auto dc = open("conv-1");
    ASSERT_TRUE(dc);
    auto notifier = std::make_shared<core::Latch>();
    auto cell = std::make_shared<channel::CloseReasonCell>();
    cell->store(CloseConnectionReason::ProtocolError);  // the close's reason wins even over a critical one
    TubeTestAccess::channel_shutdown_notifiers(*tube).with([&](auto& m) { m["conv-1"] = notifier; });
    TubeTestAccess::channel_close_reasons(*tube).with([&](auto& m) { m["conv-1"] = cell; });
    TubeTestAccess::active_channels(*tube).with([](auto& m) { m["conv-1"] = ChannelMetadata{"v1.2", "cb-token", "{}", false}; });
    auto pc = tube->peer_connection();
    ASSERT_TRUE(wait_until([&] { return tube->get_status() == TubeStatus::Ready; }));
    const auto mark = logs().mark();

    auto st = io.run(tube->close(), std::chrono::seconds(30));
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(tube->get_status(), TubeStatus::Ready);  // the registry sets it, not the close
    EXPECT_TRUE(notifier->is_set());
    EXPECT_EQ(cell->load(), CloseConnectionReason::AdminClosed);
    EXPECT_TRUE(pc->is_closing());
    EXPECT_FALSE(tube->peer_connection());
    EXPECT_TRUE(tube->data_channels().empty());
    EXPECT_TRUE(dc->is_closing());
    // The far end got CloseConnection(conn 0, AdminClosed) before the close.
    ASSERT_TRUE(wait_until([&] { return far_inbox.size() >= 1; }));
    const std::string payload("\x00\x66\x00\x00\x00\x00\x0c", 7);
    EXPECT_NE(far_inbox.snapshot()[0].find(payload), std::string::npos);
    const char* in_order[] = {"explicit close starting (conversation_id: conv-1, reason: AdminClosed)",
                              "Signaling 1 channels to shut down",
                              "Sent CloseConnection(conn 0, AdminClosed) to channel conv-1",
                              "Channel task completion max iterations reached (1) - 1 channels still active",
                              "Closing 1 data channels in parallel",
                              "Data channel close results: 1 succeeded, 0 failed/timeout",
                              "closed successfully (conversation_id: conv-1, peer connection closed",
                              "close() completed successfully"};
    std::size_t at = 0;
    auto all = logs().all_since(mark);
    for (const char* want : in_order) {
        auto it = std::find_if(all.begin() + at, all.end(), [&](const auto& r) {
            return r.message.find(want) != std::string::npos && r.message.find(tube->id) != std::string::npos;
        });
        ASSERT_NE(it, all.end()) << want;
        at = static_cast<std::size_t>(it - all.begin());
    }
    // The data channel's close event reports the closed connection.
    EXPECT_TRUE(wait_until([&] {
        return n.read<bool>([&] {
            return std::any_of(n.reports.begin(), n.reports.end(), [](auto& r) { return r.state == "connection_close"; });
        });
    }));

    // A second close finds nothing left and still succeeds.
    const auto again = logs().mark();
    EXPECT_TRUE(io.run(tube->close()).ok());
    EXPECT_EQ(tube_lines(again, tube->id, "No data channels to close").size(), 1u);
    EXPECT_EQ(tube_lines(again, tube->id, "Peer connection already closed").size(), 1u);
    EXPECT_TRUE(tube_lines(again, tube->id, "Sent CloseConnection").empty());
    EXPECT_TRUE(io.run(pc->close()).ok());
}

TEST_F(TubeOverLoopback, ClosedPeerConnectionRefusesNewDataChannels) {
    auto dc = open("conv-1");
    ASSERT_TRUE(dc);
    auto pc = tube->peer_connection();
    ASSERT_TRUE(io.run(pc->close()).ok());
    auto r = io.run(tube->create_data_channel("conv-2", "", "tok", "v"));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.message().empty());
    EXPECT_EQ(tube->data_channels().count("conv-2"), 0u);
}

// Channel tasks still registered but every data channel already closed: the
// close does not wait for the tasks.
TEST_F(TubeOverLoopback, CloseSkipsTheTaskWaitWhenEveryDataChannelIsClosed) {
    auto dc = open("conv-1");
    ASSERT_TRUE(dc);
    TubeTestAccess::active_channels(*tube).with([](auto& m) { m["conv-1"] = ChannelMetadata{}; });
    far()->close();
    ASSERT_TRUE(wait_until([&] { return dc->ready_state() == channel::PipeState::Closed; }));
    auto pc = tube->peer_connection();
    const auto mark = logs().mark();
    EXPECT_TRUE(io.run(tube->close(), std::chrono::seconds(30)).ok());
    EXPECT_EQ(tube_lines(mark, tube->id, "All data channels closed, proceeding without waiting for 1 channel tasks").size(), 1u);
    EXPECT_TRUE(tube_lines(mark, tube->id, "Channel task completion").empty());
    EXPECT_TRUE(io.run(pc->close()).ok());
}

// A data channel whose close never completes is reported as a timeout and
// counted as failed, whichever of the two bounds is the smaller.
TEST_F(TubeOverLoopback, HungDataChannelCloseIsReportedAsATimeoutEveryTime) {
    const std::pair<const char*, const char*> cases[] = {{"1", "after 1s"}, {"4", "after 3s"}};
    for (auto [setting, after] : cases) {
        ScopedEnv limit("NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS", setting);
        auto dc = open("conv-1");
        ASSERT_TRUE(dc);
        auto pc = tube->peer_connection();
        const auto mark = logs().mark();
        test_hooks::stall_data_channel_closes(true);
        auto st = io.run(tube->close(), std::chrono::seconds(30));
        test_hooks::stall_data_channel_closes(false);
        EXPECT_TRUE(st.ok());
        EXPECT_EQ(tube_lines(mark, tube->id, "Data channel close results: 0 succeeded, 1 failed/timeout").size(), 1u)
            << setting;
        auto timeouts = tube_lines(mark, tube->id, "Timeout closing data channel conv-1 for tube");
        ASSERT_EQ(timeouts.size(), 1u) << setting;
        EXPECT_NE(timeouts[0].find(after), std::string::npos) << timeouts[0];
        // No notifiers: no grace, no CloseConnection to the far end.
        EXPECT_TRUE(tube_lines(mark, tube->id, "channels to shut down").empty());
        EXPECT_EQ(far_inbox.size(), 0u);
        EXPECT_TRUE(io.run(pc->close()).ok());
        TearDown();
        tube.reset();
        far_pc.reset();
        far_dc.reset();
    }
}

TEST_F(TubeOverLoopback, LastChannelLeavingAConnectedTubeClosesItUnlessSkipped) {
    auto dc = open("conv-1");
    ASSERT_TRUE(dc);
    ASSERT_TRUE(wait_until([&] { return tube->get_connection_state() == stack::PeerConnectionState::Connected; }));
    n.registered = tube;
    auto add = [&](std::initializer_list<const char*> names) {
        TubeTestAccess::active_channels(*tube).with([&](auto& m) {
            for (auto* nm : names) m[nm] = ChannelMetadata{};
        });
    };
    const auto mark = logs().mark();
    add({"a"});
    io.run(tube->deregister_channel("a", true));  // the report settled it
    add({"a", "b"});
    io.run(tube->deregister_channel("a", false));  // another channel is left
    EXPECT_TRUE(tube_lines(mark, tube->id, "auto-closing to prevent zombie").empty());
    EXPECT_EQ(n.close_count(), 0u);
    io.run(tube->deregister_channel("b", false));
    EXPECT_EQ(tube_lines(mark, tube->id, "auto-closing to prevent zombie").size(), 1u);
    ASSERT_TRUE(wait_until([&] { return n.close_count() == 1; }));
    EXPECT_EQ(n.read<std::string>([&] { return n.closes[0]; }), tube->id);
    // Inactivity is measured from the peer connection's last activity, strictly.
    auto pcnow = tube->peer_connection();
    webrtc::PeerConnectionTestAccess::set_last_activity_ms(*pcnow, core::monotonic_ms() + 60000);  // later than now: no time elapsed
    EXPECT_FALSE(tube->is_inactive_for(std::chrono::milliseconds(0)));
    const std::uint64_t now = core::monotonic_ms();
    ASSERT_GT(now, 1u);
    webrtc::PeerConnectionTestAccess::set_last_activity_ms(*pcnow, 0);
    EXPECT_TRUE(tube->is_inactive_for(std::chrono::milliseconds(now - 1)));
    EXPECT_FALSE(tube->is_inactive_for(std::chrono::milliseconds(now + 60000)));
    // A closing peer connection is no zombie.
    add({"c"});
    tube->peer_connection()->mark_closing();
    io.run(tube->deregister_channel("c", false));
    EXPECT_EQ(tube_lines(mark, tube->id, "auto-closing to prevent zombie").size(), 1u);
    n.registered.reset();
}

TEST_F(TubeOverLoopback, IceConnectionStatesAreLoggedAndLossIsSignalled) {
    auto dc = open("conv-1");
    ASSERT_TRUE(dc);
    auto pc = tube->peer_connection();
    using I = stack::IceConnectionState;
    IceStateCaptures c{tube->id, tube->conversation_id, pc->peer_connection(), pc};
    const std::pair<I, const char*> states[] = {{I::Checking, nullptr}, {I::Completed, nullptr}, {I::Closed, nullptr},
                                                {I::Disconnected, "disconnected"}, {I::Failed, "failed"}};
    for (auto [s, signal] : states) {
        const auto before = tube_signals.of_kind("connection_state_changed");
        io.run(ice_connection_state_handler(c, s));
        auto after = tube_signals.of_kind("connection_state_changed");
        ASSERT_EQ(after.size(), before.size() + (signal ? 1 : 0)) << stack::ice_connection_state_name(s);
        if (signal) {
            EXPECT_EQ(after.back().data, signal);
        }
    }
    // Connected: the candidate types only in verbose mode.
    for (bool verbose : {false, true}) {
        log::set_verbose(verbose);
        const auto mark = logs().mark();
        io.run(ice_connection_state_handler(c, I::Connected));
        log::set_verbose(false);
        auto types = tube_lines(mark, tube->id, "Connection type: local=host remote=host (tube_id: ");
        EXPECT_EQ(types.size(), verbose ? 1u : 0u);
        EXPECT_EQ(tube_lines(mark, tube->id, "ICE connection established").size(), verbose ? 2u : 1u);
        EXPECT_EQ(tube_lines(mark, tube->id, "remote_type=host (no TURN)").size(), verbose ? 1u : 0u);
    }
}


// The host got `pairs` "disconnected"/"failed" pairs, each in that order.
void expect_disconnected_then_failed_pairs(const Signals& signals, std::size_t pairs) {
    ASSERT_TRUE(wait_until([&] { return signals.of_kind("connection_state_changed").size() >= 2 * pairs; }));
    const auto got = signals.of_kind("connection_state_changed");
    ASSERT_EQ(got.size(), 2 * pairs);
    std::size_t out_of_place = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i].data != (i % 2 ? "failed" : "disconnected")) ++out_of_place;
    EXPECT_EQ(out_of_place, 0u) << "signals out of the stack's order, of " << got.size();
}

// The stack raises its ICE callbacks one after another on its own thread;
// the host must get each "disconnected" before the "failed" that followed
// it. Many pairs, so that a reorder shows.
TEST_F(TubeOverLoopback, IceLossesReachTheHostInTheStacksOrder) {
    tube = make_tube("conv-1", false, tube_signals.sender());
    ASSERT_TRUE(tube);
    auto pc = make_pc(tube->id, tube_signals);
    ASSERT_TRUE(pc);
    tube->set_peer_connection(pc);
    auto callbacks = ice_state_callbacks(tube, pc);
    constexpr std::size_t kPairs = 400;
    std::thread stack_thread([&] {
        for (std::size_t i = 0; i < kPairs; ++i) {
            callbacks.connection(stack::IceConnectionState::Disconnected);
            callbacks.connection(stack::IceConnectionState::Failed);
        }
    });
    stack_thread.join();
    expect_disconnected_then_failed_pairs(tube_signals, kPairs);
}

// A status cell that stays Connecting: the policy's "disconnected" needs
// nothing more.
class ConnectingStatus final : public webrtc::TubeStatusCell {
public:
    asio::awaitable<TubeStatus> read() override { co_return TubeStatus::Connecting; }
    asio::awaitable<void> write(TubeStatus) override { co_return; }
    asio::awaitable<bool> activate_unless_ready() override { co_return false; }
};

// The stack raises its peer-connection state and its ICE state callbacks
// on one thread of its own; the host must get their signals in that order,
// not each kind's in a batch of its own.
TEST_F(TubeOverLoopback, PeerAndIceStateSignalsReachTheHostInTheStacksOrder) {
    tube = make_tube("conv-1", false, tube_signals.sender());
    ASSERT_TRUE(tube);
    auto pc = make_pc(tube->id, tube_signals);  // no trickle: a peer Disconnected only signals
    ASSERT_TRUE(pc);
    tube->set_peer_connection(pc);
    auto ice = ice_state_callbacks(tube, pc);
    auto peer_state = webrtc::policy_state_callback(pc, std::make_shared<ConnectingStatus>());
    constexpr std::size_t kPairs = 200;
    std::thread stack_thread([&] {
        for (std::size_t i = 0; i < kPairs; ++i) {
            peer_state(stack::PeerConnectionState::Disconnected);
            ice.connection(stack::IceConnectionState::Failed);
        }
    });
    stack_thread.join();
    expect_disconnected_then_failed_pairs(tube_signals, kPairs);
}

// The same reports through the real router client to a mock router.
class TubeReportsToRouter : public TubeOverLoopback {
protected:
    static void SetUpTestSuite() {
        pki = new router::test::TestPki(1);
        ASSERT_TRUE(pki->ok()) << "openssl could not make the test keys";
        mock = new router::test::MockRouter(*pki);
        ASSERT_GT(mock->port(), 0) << "mock router did not start";
        setenv("SSL_CERT_FILE", pki->ca().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete mock;
        delete pki;
        mock = nullptr;
        pki = nullptr;
        unsetenv("SSL_CERT_FILE");
        // The reports ran on the runtime's workers: end them while the TLS
        // library can still free their per-thread state.
        core::shutdown_runtime_sync();
        TubeOverLoopback::TearDownTestSuite();
    }
    void SetUp() override {
        TubeOverLoopback::SetUp();
        TubeServices s;
        s.post_connection_state = [](std::string q, std::string state, std::string token, std::optional<bool> terminated,
                                     std::string cv) -> asio::awaitable<Status> {
            router::ConnectionStateOptions o;
            o.is_terminated = terminated;
            auto op = router::post_connection_state(std::move(q), std::move(state), nlohmann::json(std::move(token)),
                                                    std::move(cv), o);
            co_return co_await std::move(op);
        };
        install_tube_services(std::move(s));
    }
    std::vector<nlohmann::json> bodies_of(const std::string& type) {
        std::vector<nlohmann::json> out;
        for (auto& r : mock->requests()) {
            if (r["kind"] != "signed" || !r["verified"].get<bool>()) continue;
            auto body = nlohmann::json::parse(r["body"].get<std::string>());
            if (body.value("type", "") == type) out.push_back(body);
        }
        return out;
    }
    static inline router::test::TestPki* pki = nullptr;
    static inline router::test::MockRouter* mock = nullptr;
};

TEST_F(TubeReportsToRouter, OpenAndCloseOfAConversationReachTheRouter) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    auto dc = open("conv-1", false, pki->devices()[0].qzv_config);
    ASSERT_TRUE(dc);
    ASSERT_TRUE(wait_until([&] { return bodies_of("connection_open").size() == 1; }, std::chrono::seconds(20)));
    auto opened = bodies_of("connection_open")[0];
    EXPECT_EQ(opened["token"], "cb-token");
    EXPECT_FALSE(opened.contains("terminated"));
    auto pc = tube->peer_connection();
    EXPECT_TRUE(io.run(tube->close(), std::chrono::seconds(30)).ok());
    ASSERT_TRUE(wait_until([&] { return bodies_of("connection_close").size() == 1; }, std::chrono::seconds(20)));
    auto closed = bodies_of("connection_close")[0];
    EXPECT_EQ(closed["token"], "cb-token");
    EXPECT_EQ(closed["terminated"], true);
    EXPECT_TRUE(io.run(pc->close()).ok());
}

}  // namespace
}  // namespace nqw::tube::test
