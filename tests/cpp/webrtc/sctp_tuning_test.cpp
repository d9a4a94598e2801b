// The SCTP timers of a factory's tuning reach the stack's own sockets.
#include <gtest/gtest.h>

#include <memory>

#include "net/dcsctp/public/dcsctp_socket.h"
#include "webrtc/stack/sctp_tuning.hpp"

namespace nqw::webrtc::stack {
namespace {

// What a socket needs of its owner to be built; none of it runs here.
class IdleCallbacks : public dcsctp::DcSctpSocketCallbacks {
    class IdleTimeout : public dcsctp::Timeout {
        void Start(dcsctp::DurationMs, dcsctp::TimeoutID) override {}
        void Stop() override {}
    };

public:
    std::unique_ptr<dcsctp::Timeout> CreateTimeout(::webrtc::TaskQueueBase::DelayPrecision) override {
        return std::make_unique<IdleTimeout>();
    }
    dcsctp::TimeMs TimeMillis() override { return dcsctp::TimeMs(0); }
    uint32_t GetRandomInt(uint32_t low, uint32_t) override { return low; }
    void OnMessageReceived(dcsctp::DcSctpMessage) override {}
    void OnError(dcsctp::ErrorKind, absl::string_view) override {}
    void OnAborted(dcsctp::ErrorKind, absl::string_view) override {}
    void OnConnected() override {}
    void OnClosed() override {}
    void OnConnectionRestarted() override {}
    void OnStreamsResetFailed(rtc::ArrayView<const dcsctp::StreamID>, absl::string_view) override {}
    void OnStreamsResetPerformed(rtc::ArrayView<const dcsctp::StreamID>) override {}
    void OnIncomingStreamsReset(rtc::ArrayView<const dcsctp::StreamID>) override {}
};

TEST(SctpTuning, TimersReachTheStackSocketAndTheRestStaysAsAsked) {
    struct Case {
        const char* name;
        SctpTuning tuning;
        int rto_min, rtt_variance, delayed_ack;
    };
    const Case cases[] = {
        {"default", SctpTuning{}, 100, 50, 10},
        {"none keeps the stack's", SctpTuning::none(), 400, 220, 200},
        {"one field", SctpTuning{30, 0, 0}, 30, 220, 200},
        {"all set", SctpTuning{250, 120, 40}, 250, 120, 40},
    };
    for (const auto& c : cases) {
        // As the stack asks for a data-channel association.
        dcsctp::DcSctpOptions asked;
        asked.local_port = 5000;
        asked.remote_port = 5001;
        asked.max_message_size = 262144;
        asked.max_retransmissions = absl::nullopt;
        asked.max_timer_backoff_duration = dcsctp::DurationMs(3000);
        IdleCallbacks callbacks;
        auto socket = make_sctp_socket_factory(c.tuning)->Create("test: ", callbacks, nullptr, asked);
        ASSERT_NE(socket, nullptr) << c.name;
        const dcsctp::DcSctpOptions& o = socket->options();
        EXPECT_EQ(*o.rto_min, c.rto_min) << c.name;
        EXPECT_EQ(*o.min_rtt_variance, c.rtt_variance) << c.name;
        EXPECT_EQ(*o.delayed_ack_max_timeout, c.delayed_ack) << c.name;
        EXPECT_EQ(o.local_port, 5000) << c.name;
        EXPECT_EQ(o.remote_port, 5001) << c.name;
        EXPECT_EQ(o.max_message_size, 262144u) << c.name;
        EXPECT_FALSE(o.max_retransmissions.has_value()) << c.name;
        ASSERT_TRUE(o.max_timer_backoff_duration.has_value()) << c.name;
        EXPECT_EQ(**o.max_timer_backoff_duration, 3000) << c.name;
    }
}

}  // namespace
}  // namespace nqw::webrtc::stack
