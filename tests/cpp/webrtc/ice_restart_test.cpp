// ICE restarts of a tube's peer connection against a second, answering peer
// connection in the same process: the breaker's view of each restart, the
// offer signal, the answer watch and its closes, the credential refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/scoped_env.hpp"
#include "test_support.hpp"
#include "webrtc/ice_restart.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection_test_access.hpp"
#include "webrtc/peer_state_policy.hpp"

namespace nqw::webrtc {
namespace {

using namespace std::chrono_literals;

using nqw::test::ScopedEnv;

// Standard base64 decoding of what the signal carries.
std::string decode_base64(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = val(c);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string ufrag(const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    if (at == std::string::npos) return {};
    return sdp.substr(at, sdp.find('\r', at) - at);
}

struct Registry {
    std::mutex m;
    std::vector<std::pair<std::string, CloseConnectionReason>> closes;
    std::vector<SignalMessage> signals;
    std::atomic<int> fetches{0};
    Result<RelayCredentials> creds = RelayCredentials{"fresh-user", "fresh-pass"};
    bool close_hangs = false;

    std::size_t close_count() {
        std::lock_guard lk(m);
        return closes.size();
    }
    std::vector<SignalMessage> of_kind(const std::string& kind) {
        std::lock_guard lk(m);
        std::vector<SignalMessage> out;
        for (auto& s : signals)
            if (s.kind == kind) out.push_back(s);
        return out;
    }
};

bool logged(const std::string& part) {
    for (const auto& r : test::LogRecords::get().records())
        if (r.message.find(part) != std::string::npos) return true;
    return false;
}

class IceRestart : public ::testing::Test {
protected:
    void SetUp() override {
        test::LogRecords::get();
        TubeRegistryLink link;
        link.close_tube = [this](std::string id, CloseConnectionReason r) -> asio::awaitable<Status> {
            {
                std::lock_guard lk(reg.m);
                reg.closes.emplace_back(id, r);
            }
            if (reg.close_hangs) {
                asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return Status{};
        };
        link.fetch_relay_credentials = [this](std::string, std::string,
                                              std::uint64_t) -> asio::awaitable<Result<RelayCredentials>> {
            ++reg.fetches;
            co_return reg.creds;
        };
        install_tube_registry_link(std::move(link));
    }
    void TearDown() override {
        for (auto* p : {&a, &b})
            if (*p) (void)io.run((*p)->close());
        install_tube_registry_link({});
    }

    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, bool trickle,
                                               std::optional<std::string> qzv = std::nullopt,
                                               std::vector<stack::IceServer> servers = {}) {
        PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.trickle_ice = trickle;
        p.qzv_config = std::move(qzv);
        p.executor = io.io().get_executor();
        stack::RtcConfiguration cfg;
        cfg.servers = std::move(servers);
        p.configuration = cfg;
        p.signal_sender = [this](SignalMessage m) {
            std::lock_guard lk(reg.m);
            reg.signals.push_back(std::move(m));
            return true;
        };
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        EXPECT_TRUE(r.ok()) << r.message();
        if (!r.ok()) return nullptr;
        auto pc = r.value();
        (void)pc->peer_connection()->create_data_channel("control");
        return pc;
    }
    void make_pair(bool trickle = true, const std::string& a_id = "tube-a") {
        a = make(a_id, trickle);
        b = make("tube-b", true);
        ASSERT_TRUE(a && b);
    }
    // A network restart of `a` whose answer watch lasts `answer_secs`.
    bool start_restart(const char* answer_secs) {
        ScopedEnv t("NORVEL_GATEWAY_ICE_RESTART_ANSWER_TIMEOUT_SECS", answer_secs);
        return !io.run(start_ice_restart(a)).has_value();
    }

    // The far end takes `offer` and answers; the answer is applied to `a`.
    void answer(const std::string& offer) {
        auto applied = io.run(b->set_remote_description_checked(offer, false));
        ASSERT_TRUE(applied.ok()) << applied.message();
        auto ans = io.run(create_offer_or_answer(b, false));
        ASSERT_TRUE(ans.ok()) << ans.message();
        auto back = io.run(a->set_remote_description_checked(ans.value(), true));
        ASSERT_TRUE(back.ok()) << back.message();
    }
    void open_breaker(int failures = 5) {
        for (int i = 0; i < failures; ++i) a->circuit_breaker()->record_failure("boom", "Unknown");
        ASSERT_FALSE(a->circuit_breaker()->is_closed());
    }
    CircuitBreakerStats stats() { return a->circuit_breaker()->get_stats(); }

    test::IoThread io;
    Registry reg;
    std::shared_ptr<WebRTCPeerConnection> a, b;
};

TEST_F(IceRestart, ProtectedRestartOutcomesAsTheBreakerSeesThem) {
    // Without trickle ICE the restart itself fails and the breaker counts it.
    a = make("tube-a", false);
    ASSERT_TRUE(a);
    auto r = io.run(restart_ice_protected(a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->kind(), WebRTCError::Kind::IceRestartFailed);
    EXPECT_EQ(std::get<std::string>(*r.error->field("reason")),
              "ICE restart operation failed: ICE restart requires trickle ICE to be enabled for proper signaling");
    EXPECT_EQ(std::get<std::uint64_t>(*r.error->field("attempts")), 1u);
    EXPECT_EQ(stats().total_requests, 1u);
    EXPECT_EQ(stats().failed_requests, 1u);
    (void)io.run(a->close());

    // An open breaker refuses: counted as a request, nothing recorded.
    a = make("tube-a2", true);
    ASSERT_TRUE(a);
    open_breaker();
    r = io.run(restart_ice_protected(a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->kind(), WebRTCError::Kind::CircuitBreakerOpen);
    EXPECT_EQ(std::get<std::uint64_t>(*r.error->field("failure_count")), 5u);
    EXPECT_EQ(stats().total_requests, 1u);
    EXPECT_EQ(stats().failed_requests, 5u);
    EXPECT_TRUE(logged("Protected ICE restart blocked — circuit open after 5 failures (tube_id: tube-a2"));
}

TEST_F(IceRestart, EachRestartIsOneBreakerSuccessRecordedWhenItsAnswerArrives) {
    make_pair();
    // Host road: the offer alone is no success yet.
    auto r = io.run(restart_ice_protected(a));
    ASSERT_TRUE(r.ok()) << r.error->debug_string();
    EXPECT_NE(r.offer.find("a=ice-ufrag:"), std::string::npos);
    EXPECT_EQ(stats().successful_requests, 0u);
    answer(r.offer);
    EXPECT_EQ(stats().successful_requests, 1u);
    a->complete_ice_restart();  // a second completion finds nothing pending
    EXPECT_EQ(stats().successful_requests, 1u);

    // Network road: the same, one success for one restart.
    ASSERT_FALSE(io.run(start_ice_restart(a)).has_value());
    EXPECT_EQ(stats().successful_requests, 1u);
    auto offers = reg.of_kind("ice_restart_offer");
    ASSERT_EQ(offers.size(), 1u);
    answer(decode_base64(offers[0].data));
    EXPECT_EQ(stats().successful_requests, 2u);
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
}

TEST_F(IceRestart, NetworkRestartSignalsTheOfferOnceWhileItsAnswerIsPending) {
    make_pair();
    ASSERT_FALSE(io.run(start_ice_restart(a)).has_value());
    ASSERT_FALSE(io.run(start_ice_restart(a)).has_value());  // duplicate: skipped
    EXPECT_EQ(stats().total_requests, 1u);
    EXPECT_TRUE(logged("ICE restart already in progress, skipping duplicate request (tube_id: tube-a"));
    auto offers = reg.of_kind("ice_restart_offer");
    ASSERT_EQ(offers.size(), 1u);
    const auto& s = offers[0];
    EXPECT_EQ(s.tube_id, "tube-a");
    EXPECT_EQ(s.conversation_id, "conv-tube-a");
    EXPECT_EQ(s.status, "ICE restart offer sent, awaiting answer");
    EXPECT_EQ(s.signal_id.size(), 36u);
    const auto sdp = decode_base64(s.data);
    ASSERT_TRUE(a->peer_connection()->local_description());
    EXPECT_EQ(ufrag(sdp), ufrag(a->peer_connection()->local_description()->sdp));  // the offer set locally
    EXPECT_FALSE(ufrag(sdp).empty());
    EXPECT_TRUE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    answer(sdp);
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
}

TEST_F(IceRestart, AnAnswerWatchJudgesOnlyItsOwnRestart) {
    make_pair();
    // Restart 1 with a short watch, answered at once.
    ASSERT_TRUE(start_restart("1"));
    answer(decode_base64(reg.of_kind("ice_restart_offer").at(0).data));
    // Restart 2, still unanswered when the first watch wakes.
    ASSERT_TRUE(start_restart("60"));
    ASSERT_EQ(reg.of_kind("ice_restart_offer").size(), 2u);
    EXPECT_TRUE(test::wait_until([] { return logged("ICE restart answer watch ended - restart #1 was answered"); },
                                 10s));
    EXPECT_EQ(reg.close_count(), 0u);
    EXPECT_TRUE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    EXPECT_NE(a->peer_connection()->connection_state(), stack::PeerConnectionState::Closed);
    answer(decode_base64(reg.of_kind("ice_restart_offer").at(1).data));
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
}

// The host restarts while a network restart waits for its answer and never
// carries its own offer: the network restart's offer is dead, so its single
// flight ends then, and the next network restart is not skipped. The first
// watch, waking later, finds its restart superseded and closes nothing.
TEST_F(IceRestart, AHostRestartOverAnUnansweredNetworkRestartEndsItsSingleFlight) {
    make_pair(true, "tube-host-over");  // its own id: the log records outlive each test
    ASSERT_TRUE(start_restart("1"));
    ASSERT_TRUE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    auto host = io.run(restart_ice_protected(a));
    ASSERT_TRUE(host.ok()) << host.error->debug_string();
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    EXPECT_TRUE(test::wait_until(
        [] { return logged("ICE restart answer watch ended - restart #1 was answered or superseded (tube_id: tube-host-over"); },
        10s));
    EXPECT_EQ(reg.close_count(), 0u);
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));

    ASSERT_FALSE(io.run(start_ice_restart(a)).has_value());
    EXPECT_FALSE(logged("ICE restart already in progress, skipping duplicate request (tube_id: tube-host-over"));
    ASSERT_EQ(reg.of_kind("ice_restart_offer").size(), 2u);
    answer(decode_base64(reg.of_kind("ice_restart_offer").at(1).data));
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
}

// The tube closes while a network restart waits for its answer: the
// restart ends with the connection, and its watch, waking later, neither
// closes the tube a second time (as Timeout) nor finds the flight still set.
TEST_F(IceRestart, ClosingThePeerWhileItsRestartAwaitsTheAnswerEndsTheRestart) {
    make_pair(true, "tube-closed-over");  // its own id: the log records outlive each test
    ASSERT_TRUE(start_restart("1"));
    ASSERT_TRUE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    ASSERT_TRUE(io.run(a->close()).ok());
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    EXPECT_TRUE(test::wait_until(
        [] {
            return logged("ICE restart answer watch ended - restart #1 was answered or superseded (tube_id: tube-closed-over") ||
                   logged("ICE restart answer timeout - no response from remote peer after 1s. Closing connection. "
                          "(tube_id: tube-closed-over");
        },
        10s));
    EXPECT_EQ(reg.close_count(), 0u);
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
}

TEST_F(IceRestart, AnUnansweredRestartClosesWithTimeoutAndItsWaitsAreBounded) {
    ScopedEnv t("NORVEL_GATEWAY_ICE_RESTART_ANSWER_TIMEOUT_SECS", "1");
    ScopedEnv c("NORVEL_GATEWAY_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", "1");
    make_pair();
    reg.close_hangs = true;  // the registry never answers
    ASSERT_FALSE(io.run(start_ice_restart(a)).has_value());
    // The watch gets past a registry that never answers and closes the
    // stack's peer connection after it.
    EXPECT_TRUE(test::wait_until([] { return logged("Peer connection closed after ICE restart timeout (tube_id: tube-a"); },
                                 15s));
    EXPECT_TRUE(logged("ICE restart answer timeout - no response from remote peer after 1s. Closing connection. "
                       "(tube_id: tube-a"));
    EXPECT_TRUE(logged("Failed to close tube after ICE restart timeout: no reply from the registry within 1s"));
    {
        std::lock_guard lk(reg.m);
        ASSERT_EQ(reg.closes.size(), 1u);
        EXPECT_EQ(reg.closes[0], std::make_pair(std::string("tube-a"), CloseConnectionReason::Timeout));
    }
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    EXPECT_EQ(a->peer_connection()->connection_state(), stack::PeerConnectionState::Closed);
}

TEST_F(IceRestart, ARefusedNetworkRestartClosesTheTubeAsTunnelClosed) {
    ScopedEnv c("NORVEL_GATEWAY_PEER_CONNECTION_CLOSE_TIMEOUT_SECS", "1");
    make_pair();
    open_breaker();
    reg.close_hangs = true;
    auto e = io.run(start_ice_restart(a));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->debug_string(),
              "IceRestartFailed { tube_id: \"tube-a\", reason: \"Circuit breaker tripped after 5 failures - recovery "
              "impossible\", attempts: 5 }");
    EXPECT_TRUE(a->is_closing());
    EXPECT_FALSE(PeerConnectionTestAccess::ice_restart_in_progress(*a));
    EXPECT_TRUE(reg.of_kind("ice_restart_offer").empty());
    EXPECT_TRUE(logged("Failed to close tube after circuit breaker trip: no reply from the registry within 1s"));
    std::lock_guard lk(reg.m);
    ASSERT_EQ(reg.closes.size(), 1u);
    EXPECT_EQ(reg.closes[0].second, CloseConnectionReason::TunnelClosed);
}

TEST_F(IceRestart, ARequestForAConnectionThatIsNotLostRestartsNothing) {
    make_pair();
    // Not yet connected (and not lost): nothing to recover.
    io.run(network_change_ice_restart(a->tube_id(), a, a->conversation_id()));
    EXPECT_EQ(stats().total_requests, 0u);
    EXPECT_TRUE(reg.of_kind("ice_restart_offer").empty());
    EXPECT_TRUE(logged("ICE restart not needed - connection is New (tube_id: tube-a"));
}

TEST_F(IceRestart, TurnCredentialsAreRefreshedIntoTheLiveConfiguration) {
    const std::vector<stack::IceServer> servers = {
        {{"stun:127.0.0.1:3478"}, "", ""},
        {{"turn:127.0.0.1:3478?transport=udp"}, "old-user", "old-pass"},
        {{"turns:127.0.0.1:5349"}, "old-user", "old-pass"},
    };
    struct Case {
        const char* name;
        std::optional<std::string> qzv;
        Result<RelayCredentials> creds;
        int fetches;
        std::string user;
        const char* log;
    };
    const Case cases[] = {
        {"fresh", "router-config", RelayCredentials{"fresh-user", "fresh-pass"}, 1, "fresh-user",
         "Updated 2 TURN server(s) with fresh credentials for ICE restart (tube_id: turn-fresh"},
        {"no password", "router-config", RelayCredentials{"fresh-user", std::nullopt}, 1, "old-user",
         "Failed to refresh TURN credentials before ICE restart: Invalid credential format in router response"},
        {"router down", "router-config", Result<RelayCredentials>(Error{"HTTP 503"}), 1, "old-user",
         "Failed to refresh TURN credentials before ICE restart: Failed to fetch credentials from router: HTTP 503"},
        {"test mode", "TEST_MODE_QZV_CONFIG", RelayCredentials{"fresh-user", "fresh-pass"}, 0, "old-user",
         "No qzv_config available for credential refresh, skipping (tube_id: turn-test mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg.fetches = 0;
        reg.creds = c.creds;
        auto pc = make(std::string("turn-") + c.name, true, c.qzv, servers);
        ASSERT_TRUE(pc);
        auto offer = io.run(perform_ice_restart(pc));
        EXPECT_TRUE(offer.ok()) << offer.message();  // a failed refresh does not stop the restart
        EXPECT_EQ(reg.fetches.load(), c.fetches);
        EXPECT_TRUE(logged(c.log));
        const auto cfg = pc->peer_connection()->get_configuration();
        ASSERT_EQ(cfg.servers.size(), 3u);
        EXPECT_EQ(cfg.servers[0].username, "");
        EXPECT_EQ(cfg.servers[1].username, c.user);
        EXPECT_EQ(cfg.servers[2].username, c.user);
        EXPECT_EQ(cfg.servers[2].password, c.user == "fresh-user" ? "fresh-pass" : "old-pass");
        (void)io.run(pc->close());
    }
    for (const auto& r : test::LogRecords::get().records())
        EXPECT_EQ(r.message.find("fresh-pass"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace nqw::webrtc
