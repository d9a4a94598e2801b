// aiortc as an independent far end, in either role, data both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "test_support.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::webrtc {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

class AiortcPeer : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void TearDown() override {
        if (child) child->write_line(R"({"type":"bye"})");
        if (pc) {
            EXPECT_TRUE(io.run(pc->close()).ok());
        }
    }

    test::IoThread io;
    std::unique_ptr<test::ChildProcess> child =
        std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_peer.py"});
    std::shared_ptr<WebRTCPeerConnection> pc;
    std::mutex mu;
    std::vector<std::string> received;  // by our data channel
    bool offer_sent = false;
    std::vector<std::string> pending_candidates;
    std::shared_ptr<stack::DataChannel> their_channel_;  // under mu

    std::shared_ptr<WebRTCPeerConnection> make(bool trickle, SignalSender sender = {}) {
        PeerConnectionParams p;
        p.tube_id = "interop";
        p.trickle_ice = trickle;
        p.signal_sender = std::move(sender);
        p.executor = io.io().get_executor();
        return io.run(WebRTCPeerConnection::create(std::move(p))).value();
    }

    // Reads lines until one of the given type; collects far-end messages on the way.
    std::optional<json> expect(const std::string& type, std::vector<std::string>* far_messages = nullptr) {
        for (int i = 0; i < 200; ++i) {
            auto line = child->read_line(20s);
            if (!line) return std::nullopt;
            auto j = json::parse(*line);
            if (j["type"] == "message" && far_messages) far_messages->push_back(j["data"]);
            if (j["type"] == type) return j;
        }
        return std::nullopt;
    }

    void wire_channel(const std::shared_ptr<stack::DataChannel>& ch) {
        ch->on_message([this](Bytes m, bool) {
            std::lock_guard lk(mu);
            received.push_back(m.to_string());
        });
    }

    // The data channel aiortc opens towards us, wired to `received` as it arrives.
    void catch_their_channel() {
        pc->peer_connection()->on_data_channel([this](std::shared_ptr<stack::DataChannel> c) {
            wire_channel(c);
            std::lock_guard lk(mu);
            their_channel_ = std::move(c);
        });
    }
    std::shared_ptr<stack::DataChannel> their_channel() {
        test::wait_until([&] {
            std::lock_guard lk(mu);
            return their_channel_ != nullptr;
        }, 20s);
        std::lock_guard lk(mu);
        return their_channel_;
    }

    bool got(const std::string& text) {
        std::lock_guard lk(mu);
        return std::find(received.begin(), received.end(), text) != received.end();
    }

    void ping_both_ways(const std::shared_ptr<stack::DataChannel>& ch) {
        ASSERT_TRUE(test::wait_until([&] { return ch->ready_state() == stack::DataState::Open; }, 20s));
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(io.run(ch->send(Bytes::copy_from("ping " + std::to_string(i)), false)).ok());
        EXPECT_TRUE(test::wait_until([&] { return got("pong 4") && got("hello from aiortc"); }, 20s));
        std::vector<std::string> far;
        child->write_line(R"({"type":"send","data":"direct"})");
        EXPECT_TRUE(test::wait_until([&] { return got("direct"); }, 10s));
        // aiortc reports what it received
        for (int i = 0; i < 5; ++i) {
            auto line = child->read_line(100ms);
            if (!line) break;
            auto j = json::parse(*line);
            if (j["type"] == "message") far.push_back(j["data"]);
        }
    }
};

TEST_F(AiortcPeer, AnswersOurTrickledOffer) {
    ASSERT_TRUE(child->started());
    pc = make(true, [this](SignalMessage m) {
        if (m.kind != "icecandidate" || m.data.empty()) return true;
        std::lock_guard lk(mu);
        json j{{"type", "candidate"}, {"candidate", m.data}};
        if (offer_sent)
            child->write_line(j.dump());
        else
            pending_candidates.push_back(j.dump());
        return true;
    });
    pc->setup_ice_candidate_handler();
    auto ch = pc->peer_connection()->create_data_channel("interop").value();
    wire_channel(ch);
    auto offer = io.run(create_offer_or_answer(pc, true));
    ASSERT_TRUE(offer.ok()) << offer.message();
    {
        std::lock_guard lk(mu);
        child->write_line(json{{"type", "offer"}, {"sdp", offer.value()}}.dump());
        for (auto& c : pending_candidates) child->write_line(c);
        offer_sent = true;
    }
    auto answer = expect("answer");
    ASSERT_TRUE(answer);
    auto st = io.run(pc->set_remote_description_checked((*answer)["sdp"], true));
    ASSERT_TRUE(st.ok()) << st.message();
    // aiortc announces 65536; our send side knows it.
    EXPECT_EQ(ch->max_message_size(), 65536u);
    ping_both_ways(ch);
    auto big = io.run(ch->send(Bytes::copy_from(std::string(65537, 'x'))));
    EXPECT_EQ(big.error().kind, stack::ErrorKind::MessageTooLarge);
    EXPECT_EQ(ch->ready_state(), stack::DataState::Open);
}

TEST_F(AiortcPeer, WeAnswerItsOfferWithoutTrickle) {
    ASSERT_TRUE(child->started());
    pc = make(false);
    catch_their_channel();
    child->write_line(R"({"type":"make_offer"})");
    auto offer = expect("offer");
    ASSERT_TRUE(offer);
    std::string sdp = (*offer)["sdp"];
    ASSERT_TRUE(io.run(pc->set_remote_description_checked(sdp, false)).ok());
    auto answer = io.run(create_offer_or_answer(pc, false));
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_NE(answer.value().find("a=candidate:"), std::string::npos);
    // aiortc offers the old "DTLS/SCTP 5000" form (a=sctpmap, no a=sctp-port), so
    // the answer has no attribute to edit; the send side still knows 65536.
    EXPECT_EQ(answer.value().find("a=max-message-size:"), std::string::npos) << redact_sdp(answer.value());
    EXPECT_EQ(pc->peer_connection()->max_message_size(), 65536u);
    child->write_line(json{{"type", "answer"}, {"sdp", answer.value()}}.dump());
    auto c = their_channel();
    ASSERT_TRUE(c);
    ping_both_ways(c);
    pc->peer_connection()->on_data_channel(nullptr);
}

// A far end whose SDP announces no maximum gets messages of at most 65535
// bytes: one more is refused before it reaches the wire.
TEST_F(AiortcPeer, AnOfferWithoutAMaximumCapsOurMessagesBelow65536) {
    ASSERT_TRUE(child->started());
    pc = make(false);
    catch_their_channel();
    child->write_line(R"({"type":"make_offer"})");
    auto offer = expect("offer");
    ASSERT_TRUE(offer);
    std::string sdp = (*offer)["sdp"];
    const auto at = sdp.find("a=max-message-size:");
    ASSERT_NE(at, std::string::npos) << "aiortc announces its maximum; this case removes it";
    sdp.erase(at, sdp.find('\n', at) + 1 - at);
    ASSERT_TRUE(io.run(pc->set_remote_description_checked(sdp, false)).ok());
    EXPECT_EQ(pc->peer_connection()->max_message_size(), 65535u);
    auto answer = io.run(create_offer_or_answer(pc, false));
    ASSERT_TRUE(answer.ok()) << answer.message();
    child->write_line(json{{"type", "answer"}, {"sdp", answer.value()}}.dump());
    auto c = their_channel();
    ASSERT_TRUE(c);
    ASSERT_TRUE(test::wait_until([&] { return c->ready_state() == stack::DataState::Open; }, 20s));
    EXPECT_EQ(c->max_message_size(), 65535u);
    auto too_big = io.run(c->send(Bytes::copy_from(std::string(65536, 'y'))));
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().kind, stack::ErrorKind::MessageTooLarge);
    const std::string largest(65535, 'x');
    EXPECT_TRUE(io.run(c->send(Bytes::copy_from(largest))).ok());
    std::vector<std::string> far;
    ASSERT_TRUE(expect("message", &far));
    for (int i = 0; i < 5 && std::find(far.begin(), far.end(), largest) == far.end(); ++i)
        if (!expect("message", &far)) break;
    EXPECT_NE(std::find(far.begin(), far.end(), largest), far.end()) << "aiortc did not receive the largest message";
    EXPECT_EQ(c->ready_state(), stack::DataState::Open);
    pc->peer_connection()->on_data_channel(nullptr);
}

}  // namespace
}  // namespace nqw::webrtc
