// Two tubes' peer connections negotiated through the peer-connection steps.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/signal_log.hpp"
#include "core/resource_manager.hpp"
#include "test_support.hpp"
#include "webrtc/announced_channel.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/peer_connection_test_access.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;

using Signals = nqw::test::SignalLog;

std::atomic<int> g_permits{0};
class CountingPermit : public IceAgentPermit {
public:
    CountingPermit() { ++g_permits; }
    ~CountingPermit() override { --g_permits; }
};

class TubePeers : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void SetUp() override {
        Services s;
        s.read_resource_limits = [this] { return limits; };
        s.acquire_ice_agent_permit = [this]() -> Result<std::unique_ptr<IceAgentPermit>> {
            if (g_permits.load() >= static_cast<int>(limits.max_concurrent_ice_agents))
                return Error{"Resource exhausted: ice_agents limit (" +
                             std::to_string(limits.max_concurrent_ice_agents) + ") exceeded"};
            return std::unique_ptr<IceAgentPermit>(new CountingPermit());
        };
        install_services(std::move(s));
    }
    void TearDown() override {
        if (a) {
            EXPECT_TRUE(io.run(a->close()).ok());
        }
        if (b) {
            EXPECT_TRUE(io.run(b->close()).ok());
        }
        install_services({});
    }

    // Relayed candidates the far end took (added, or buffered for its flush);
    // declared ahead of the thread its tasks run on, so it outlives them.
    std::atomic<int> relayed_accepted{0};
    ResourceLimitsView limits;
    test::IoThread io;
    Signals sa, sb;
    std::shared_ptr<WebRTCPeerConnection> a, b;

    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, bool trickle, Signals& sig,
                                               std::optional<stack::RtcConfiguration> cfg = std::nullopt) {
        PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.signal_sender = sig.sender();
        p.trickle_ice = trickle;
        p.executor = io.io().get_executor();
        p.configuration = std::move(cfg);
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
        return r.ok() ? r.value() : nullptr;
    }

    // Candidates of one side go to the other through the host-facing step.
    void relay(Signals& from, std::shared_ptr<WebRTCPeerConnection> to) {
        from.forward([this, to](const SignalMessage& m) {
            if (m.kind != "icecandidate") return;
            asio::co_spawn(io.io(), [](std::shared_ptr<WebRTCPeerConnection> pc, std::string c,
                                       std::atomic<int>* accepted) -> asio::awaitable<void> {
                auto op = pc->add_ice_candidate(std::move(c));
                auto r = co_await std::move(op);
                if (r.ok()) ++*accepted;
            }(to, m.data, &relayed_accepted), asio::detached);
        });
    }


    asio::awaitable<void> negotiate() {
        auto offer = co_await create_offer_or_answer(a, true);
        EXPECT_TRUE(offer.ok()) << offer.message();
        auto applied = co_await b->set_remote_description_checked(offer.value(), false);
        EXPECT_TRUE(applied.ok()) << applied.message();
        auto answer = co_await create_offer_or_answer(b, false);
        EXPECT_TRUE(answer.ok()) << answer.message();
        applied = co_await a->set_remote_description_checked(answer.value(), true);
        EXPECT_TRUE(applied.ok()) << applied.message();
        offer_text = offer.value();
        answer_text = answer.value();
    }
    std::string offer_text, answer_text;

    void data_both_ways(std::shared_ptr<stack::DataChannel> dca) {
        test::AnnouncedChannel far(b->peer_connection());
        const auto dcb = far.wait_open(15s);
        ASSERT_TRUE(dcb);
        ASSERT_TRUE(test::wait_until([&] { return dca->ready_state() == stack::DataState::Open; }));
        std::atomic<int> at_a{0}, at_b{0};
        dca->on_message([&](Bytes m, bool) { if (m.to_string() == "pong") ++at_a; });
        dcb->on_message([&](Bytes m, bool) { if (m.to_string() == "ping") ++at_b; });
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(io.run(dca->send(Bytes::copy_from("ping"))).ok());
            EXPECT_TRUE(io.run(dcb->send(Bytes::copy_from("pong"))).ok());
        }
        EXPECT_TRUE(test::wait_until([&] { return at_a == 10 && at_b == 10; }));
        dca->on_message(nullptr);
        dcb->on_message(nullptr);
    }
};

std::vector<std::string> ice_passwords(const std::string& sdp) {
    static constexpr std::string_view kPwd = "a=ice-pwd:";
    std::vector<std::string> out;
    for (auto pos = sdp.find(kPwd); pos != std::string::npos; pos = sdp.find(kPwd, pos + 1)) {
        auto start = pos + kPwd.size();
        out.push_back(sdp.substr(start, sdp.find_first_of("\r\n", start) - start));
    }
    return out;
}

TEST_F(TubePeers, TrickleNegotiationSignalsCandidatesAndCarriesData) {
    a = make("ta", true, sa);
    b = make("tb", true, sb);
    a->setup_ice_candidate_handler();
    b->setup_ice_candidate_handler();
    relay(sa, b);
    relay(sb, a);
    auto dca = a->peer_connection()->create_data_channel("conv-ta").value();
    io.run(negotiate());
    EXPECT_NE(offer_text.find("a=max-message-size:262144"), std::string::npos);
    EXPECT_NE(answer_text.find("a=max-message-size:262144"), std::string::npos);
    data_both_ways(dca);

    auto sig = sa.all();
    ASSERT_FALSE(sig.empty());
    bool end_of_gathering = false;
    for (const auto& m : sig) {
        EXPECT_EQ(m.kind, "icecandidate");
        EXPECT_EQ(m.conversation_id, "conv-ta");
        EXPECT_EQ(m.signal_id.size(), 36u);
        if (m.data.empty()) end_of_gathering = true;
        else EXPECT_EQ(m.data.rfind("candidate:", 0), 0u) << m.data;
    }
    EXPECT_TRUE(end_of_gathering);
    EXPECT_GT(PeerConnectionTestAccess::local_candidate_count(*a), 0u);
    // Candidates reach the far end in turn behind the other stack events, so
    // the pair may connect on a peer-reflexive candidate before they land, and
    // those that land before the answer are buffered, then flushed uncounted.
    EXPECT_TRUE(test::wait_until([&] { return relayed_accepted.load() > 0; }));
}

TEST_F(TubePeers, NonTrickleWaitsForGatheringAndSendsNoCandidateSignals) {
    a = make("ta", false, sa);
    b = make("tb", false, sb);
    a->setup_ice_candidate_handler();
    b->setup_ice_candidate_handler();
    auto dca = a->peer_connection()->create_data_channel("conv-ta").value();
    io.run(negotiate());
    EXPECT_NE(offer_text.find("a=candidate:"), std::string::npos);
    EXPECT_NE(answer_text.find("a=candidate:"), std::string::npos);
    EXPECT_NE(answer_text.find("a=max-message-size:262144"), std::string::npos);
    data_both_ways(dca);
    EXPECT_TRUE(sa.all().empty());
    EXPECT_TRUE(sb.all().empty());
    // A second offer without an ICE restart keeps the session's ICE
    // credentials and its data section.
    auto again = io.run(a->peer_connection()->create_offer());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(ice_passwords(again.value()), ice_passwords(offer_text));
    ASSERT_EQ(ice_passwords(offer_text).size(), 1u);
    EXPECT_NE(again.value().find("m=application "), std::string::npos);
    EXPECT_NE(again.value().find("a=max-message-size:262144"), std::string::npos);
}

// A non-trickle tube that renegotiates: gathering finished with the first
// exchange, so no gathering event comes for the second offer. It must not
// sit out the gathering bound.
TEST_F(TubePeers, NonTrickleRenegotiationDoesNotWaitForGathering) {
    a = make("ta", false, sa);
    b = make("tb", false, sb);
    auto dca = a->peer_connection()->create_data_channel("conv-ta").value();
    io.run(negotiate());
    ASSERT_EQ(a->peer_connection()->ice_gathering_state(), stack::IceGatheringState::Complete);
    ASSERT_EQ(a->peer_connection()->signaling_state(), stack::SignalingState::Stable);
    limits.ice_gather_timeout = 2s;
    auto again = io.run(create_offer_or_answer(a, true));
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_NE(again.value().find("a=candidate:"), std::string::npos);
}

// The verbose log of a real exchange shows the SDP, never its ICE passwords.
TEST_F(TubePeers, VerboseSdpLogsNeverShowIcePasswords) {
    auto& logs = test::LogRecords::get();
    log::set_verbose(true);
    struct QuietAgain {
        ~QuietAgain() { log::set_verbose(false); }
    } quiet;
    const auto before = logs.records().size();
    a = make("ta", true, sa);
    b = make("tb", true, sb);
    a->peer_connection()->create_data_channel("conv-ta").value();
    io.run(negotiate());
    auto pwds = ice_passwords(offer_text);
    const auto answer_pwds = ice_passwords(answer_text);
    pwds.insert(pwds.end(), answer_pwds.begin(), answer_pwds.end());
    ASSERT_EQ(pwds.size(), 2u);
    auto recs = logs.records();
    recs.erase(recs.begin(), recs.begin() + std::ptrdiff_t(before));
    int sdp_lines = 0;
    for (const auto& r : recs) {
        if (r.message.find("SDP (tube_id: ") != std::string::npos) {
            ++sdp_lines;
            EXPECT_NE(r.message.find("a=ice-pwd:[redacted]"), std::string::npos) << r.message;
        }
        for (const auto& p : pwds) EXPECT_EQ(r.message.find(p), std::string::npos) << r.message;
    }
    EXPECT_EQ(sdp_lines, 2);  // the offer's and the answer's
}

TEST_F(TubePeers, SignalingGuardsAndStepErrors) {
    a = make("ta", true, sa);
    a->peer_connection()->create_data_channel("x").value();
    auto answer = io.run(create_offer_or_answer(a, false));
    EXPECT_EQ(answer.message(), "Cannot create answer when in state Stable - must have remote offer");
    EXPECT_EQ(io.run(create_offer_or_answer(nullptr, true)).message(), "No peer connection available");
    auto offer = io.run(create_offer_or_answer(a, true));
    ASSERT_TRUE(offer.ok());
    EXPECT_EQ(io.run(create_offer_or_answer(a, true)).message(),
              "Cannot create offer when already have local offer (trickle ICE)");
    auto bad = io.run(a->set_remote_description_checked("not sdp", true));
    EXPECT_EQ(bad.message().rfind("Unknown { tube_id: \"unknown\", reason: \"Failed to create session description: ", 0),
              0u)
        << bad.message();
}

TEST_F(TubePeers, RemoteAnswerInStableIsRefusedWithTheState) {
    a = make("ta", true, sa);
    b = make("tb", true, sb);
    a->peer_connection()->create_data_channel("x").value();
    io.run(negotiate());
    auto again = io.run(a->set_remote_description_checked(answer_text, true));
    EXPECT_EQ(again.message(),
              "Unknown { tube_id: \"unknown\", reason: \"Invalid signaling state transition from Stable applying remote "
              "answer\" }");
}

TEST_F(TubePeers, EarlyCandidatesAreBufferedThenFlushedInOrder) {
    a = make("ta", true, sa);
    EXPECT_TRUE(io.run(a->add_ice_candidate("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host")).ok());
    EXPECT_TRUE(io.run(a->add_ice_candidate("")).ok());
    EXPECT_EQ(PeerConnectionTestAccess::buffered_candidate_count(*a), 2u);
    b = make("tb", true, sb);
    b->peer_connection()->create_data_channel("x").value();
    auto offer = io.run(create_offer_or_answer(b, true));
    EXPECT_TRUE(io.run(a->set_remote_description_checked(offer.value(), false)).ok());
    EXPECT_EQ(PeerConnectionTestAccess::buffered_candidate_count(*a), 0u);
    EXPECT_EQ(PeerConnectionTestAccess::remote_candidate_count(*a), 0u);  // flushed ones are not counted
}

TEST_F(TubePeers, CloseRunsOnceAndReleasesThePermit) {
    a = make("ta", true, sa);
    EXPECT_EQ(g_permits.load(), 1);
    EXPECT_TRUE(io.run(a->close()).ok());
    EXPECT_EQ(g_permits.load(), 0);
    EXPECT_TRUE(io.run(a->close()).ok());
    EXPECT_TRUE(io.run(peer_connection_close_task(nullptr)).ok());
    EXPECT_EQ(io.run(a->add_ice_candidate("candidate:x")).message(), "Ignoring ice_candidate, The connection is closing");
    EXPECT_EQ(io.run(a->set_remote_description_checked("v=0", true)).message(), "ConnectionClosing { tube_id: \"ta\" }");
    EXPECT_EQ(io.run(create_offer_or_answer(a, true)).message(), "Connection is closing");
}

// The process's resource manager, not the fixture's counting permit, so the
// text checked is the one production writes.
TEST_F(TubePeers, ExhaustedIceAgentBudgetFailsCreation) {
    Services s;
    s.read_resource_limits = [this] { return limits; };
    install_services(std::move(s));
    auto& manager = core::ResourceManager::instance();
    const auto limit = manager.read_limits().max_concurrent_ice_agents;
    std::vector<core::IceAgentPermit> held;
    {
        // Every permit the manager has, taken without a debug record each.
        const auto level = log::max_level();
        log::set_max_level(log::LevelFilter::Info);
        for (std::uint64_t i = 0; i <= limit; ++i) {
            auto r = manager.acquire_ice_agent_permit();
            if (!r.permit) break;
            held.push_back(std::move(*r.permit));
        }
        log::set_max_level(level);
    }
    ASSERT_FALSE(manager.acquire_ice_agent_permit().permit) << "the manager has more permits than its limit";
    PeerConnectionParams p;
    p.tube_id = "tx";
    p.executor = io.io().get_executor();
    auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
    held.clear();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Resource exhausted: ice_agents limit (" + std::to_string(limit) + ") exceeded");
}

TEST_F(TubePeers, RelayOnlyReachesTheStackAndNothingIsPreGathered) {
    limits.max_interfaces_per_agent = 300;
    PeerConnectionParams p;
    p.tube_id = "tr";
    p.turn_only = true;
    p.executor = io.io().get_executor();
    auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
    ASSERT_TRUE(r.ok());
    a = r.value();
    // The interfaces limit is no candidate pool: every pooled session would
    // gather (and allocate on TURN) on its own.
    EXPECT_EQ(a->peer_connection()->get_configuration().ice_candidate_pool_size, 0);
    // Relay-only with no TURN server gathers nothing: the offer has no candidate.
    a->peer_connection()->create_data_channel("x").value();
    auto offer = io.run(a->peer_connection()->create_offer());
    ASSERT_TRUE(offer.ok());
    EXPECT_TRUE(io.run(a->peer_connection()->set_local_description(stack::SdpType::Offer, offer.value())).ok());
    // Once gathering is over, nothing more can show up in the description.
    ASSERT_TRUE(test::wait_until(
        [&] { return a->peer_connection()->ice_gathering_state() == stack::IceGatheringState::Complete; }));
    EXPECT_EQ(a->peer_connection()->local_description()->sdp.find("a=candidate:"), std::string::npos);
}

TEST_F(TubePeers, GatheringWaitIsBounded) {
    limits.ice_gather_timeout = 1ms;
    stack::RtcConfiguration cfg;
    cfg.servers.push_back({{"stun:127.0.0.1:9"}, "", "", false});  // never answers
    a = make("ta", false, sa, cfg);
    a->peer_connection()->create_data_channel("x").value();
    auto r = io.run(create_offer_or_answer(a, true));
    EXPECT_EQ(r.message(), "ICE gathering timeout for offer");
}

TEST_F(TubePeers, VideoTrackAndSenderExistExactlyWithVideo) {
    for (bool video : {true, false}) {
        PeerConnectionParams p;
        p.tube_id = video ? "tv" : "td";
        p.video = video;
        p.executor = io.io().get_executor();
        auto r = io.run(WebRTCPeerConnection::create(std::move(p)));
        ASSERT_TRUE(r.ok()) << r.message();
        auto pc = r.value();
        EXPECT_EQ(pc->video_track() != nullptr, video);
        EXPECT_EQ(pc->video_rtp_sender() != nullptr, video);
        EXPECT_EQ(pc->isolated_api()->factory()->has_media_engine(), video);
        EXPECT_EQ(pc->video_output() != nullptr, video);
        if (video) {
            EXPECT_EQ(pc->video_track()->id(), "video-tv");
        }
        (void)io.run(pc->close());
    }
}

}  // namespace
}  // namespace nqw::webrtc
