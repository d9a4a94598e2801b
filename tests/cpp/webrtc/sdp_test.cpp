#include <gtest/gtest.h>

#include "webrtc/isolated_api.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {
namespace {
using S = stack::SignalingState;

TEST(MaxMessageSize, ReadsTheRemoteLimit) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"a=max-message-size:65536\r\n", 65536},
        {"a=max-message-size: +100 \r\n", 100},
        {"a=max-message-size:-5\r\n", 262144},
        {"a=max-message-size:abc\r\n", 262144},
        {"a=max-message-size:\r\n", 262144},
        {"a=max-message-size:4294967296\r\n", 262144},
        {"a=max-message-size:0\r\n", 262144},  // 0: the far end sets no limit
        {"a=max-message-size:1048576", 1048576},
        {"a=sctp-port:5000\r\n", 262144},
    };
    for (auto [sdp, limit] : cases) EXPECT_EQ(parse_remote_max_message_size(sdp), limit) << sdp;
}

TEST(MaxMessageSize, EditsTheLocalText) {
    struct Case {
        const char* sdp;
        std::uint32_t negotiated;
        const char* expected;
    };
    const Case cases[] = {
        {"m=application\r\na=max-message-size:1073741823\r\na=x\r\n", 262144,
         "m=application\r\na=max-message-size:262144\r\na=x\r\n"},
        {"a=max-message-size:1073741823  \r\n", 65536, "a=max-message-size:65536\r\n"},
        {"a=max-message-size:5\nb=1\n", 7, "a=max-message-size:7\nb=1\n"},
        {"a=sctp-port:5000\na=x\n", 262144, "a=sctp-port:5000\na=max-message-size:262144\r\na=x\n"},
        {"a=x\r\na=sctp-port:5000", 262144, "a=x\r\na=sctp-port:5000"},
        {"v=0\r\nm=audio\r\n", 262144, "v=0\r\nm=audio\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_max_message_size(c.sdp, c.negotiated), c.expected) << c.sdp;
}

TEST(SignalingTransition, RejectsOnlyTheListedSteps) {
    struct Case {
        S state;
        bool is_answer, is_local;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {S::Stable, true, false, "Invalid signaling state transition from Stable applying remote answer"},
        {S::Stable, true, true, "Invalid signaling state transition from Stable applying local answer"},
        {S::Stable, false, false, nullptr},
        {S::Stable, false, true, nullptr},
        {S::HaveRemoteOffer, false, false, "Invalid signaling state transition from HaveRemoteOffer applying remote offer"},
        {S::HaveRemoteOffer, true, true, nullptr},
        {S::HaveLocalOffer, false, true, "Invalid signaling state transition from HaveLocalOffer applying local offer"},
        {S::HaveLocalOffer, true, false, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_signaling_transition(c.state, c.is_answer, c.is_local);
        if (c.refusal)
            EXPECT_EQ(r.value_or("accepted"), c.refusal);
        else
            EXPECT_FALSE(r) << *r;
    }
}

TEST(TurnFailure, MatchesTheWordNotASubstring) {
    const std::pair<const char*, bool> cases[] = {
        {"Invalid TURN server", true},
        {"bad turn: url", true},
        {"turns:relay.example.org:443 refused", true},
        {"failed to return a value", false},
        {"Turnstile broke", false},
        {"Turn server unreachable", false},  // neither "turn" nor "TURN"
        {"TURNED off", false},
    };
    for (auto [text, turn] : cases)
        EXPECT_EQ(is_turn_failure(stack::StackError{stack::ErrorKind::InvalidParameter, text}), turn) << text;
}

TEST(RedactSdp, MasksTheIcePassword) {
    std::string sdp = "a=ice-ufrag:abcd\r\na=ice-pwd:secretsecretsecret\r\na=x\r\n";
    auto out = redact_sdp(sdp);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_NE(out.find("a=ice-pwd:[redacted]\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=ice-ufrag:abcd"), std::string::npos);
}

TEST(CandidateLine, HostAndReflexiveForms) {
    stack::IceCandidate c;
    c.foundation = "1";
    c.component = 1;
    c.protocol = "UDP";
    c.priority = 100;
    c.address = "192.0.2.1";
    c.port = 50000;
    c.type = "host";
    EXPECT_EQ(format_candidate_line(c), "candidate:1 1 udp 100 192.0.2.1 50000 typ host");
    c.type = "srflx";
    c.related_address = "10.0.0.5";
    c.related_port = 50000;
    EXPECT_EQ(format_candidate_line(c), "candidate:1 1 udp 100 192.0.2.1 50000 typ srflx raddr 10.0.0.5 rport 50000");
}

}  // namespace
}  // namespace nqw::webrtc
