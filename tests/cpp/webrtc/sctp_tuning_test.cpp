// The SCTP timers of a factory's tuning reach the stack's own sockets.
#include <gtest/gtest.h>

#include <memory>

#include "net/dcsctp/public/dcsctp_socket.h"
#include "webrtc/stack/sctp_tuning.hpp"
#include "webrtc/stack/tuning.hpp"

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
        std::size_t window;
    };
    const std::size_t stack_window = dcsctp::DcSctpOptions{}.max_receiver_window_buffer_size;
    const Case cases[] = {
        {"default", SctpTuning{}, 100, 50, 10, stack_window},
        {"none keeps the stack's", SctpTuning::none(), 400, 220, 200, stack_window},
        {"one field", SctpTuning{30, 0, 0, 0}, 30, 220, 200, stack_window},
        {"all set", SctpTuning{250, 120, 40, 512 << 10}, 250, 120, 40, 512u << 10},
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
        EXPECT_EQ(o.max_receiver_window_buffer_size, c.window) << c.name;
        EXPECT_EQ(o.local_port, 5000) << c.name;
        EXPECT_EQ(o.remote_port, 5001) << c.name;
        EXPECT_EQ(o.max_message_size, 262144u) << c.name;
        EXPECT_FALSE(o.max_retransmissions.has_value()) << c.name;
        ASSERT_TRUE(o.max_timer_backoff_duration.has_value()) << c.name;
        EXPECT_EQ(**o.max_timer_backoff_duration, 3000) << c.name;
    }
}

// The far end may fill the whole window at once; a window the UDP receive
// buffer cannot hold loses the tail of every such burst.
TEST(SctpTuning, TheWindowStaysOnlyWhereTheReceiveBufferHoldsIt) {
    struct Case {
        const char* name;
        int window, granted, kept;
    };
    const Case cases[] = {
        {"buffer as asked (kernel reports twice 4 MiB)", 2 << 20, 8 << 20, 2 << 20},
        {"exactly twice the window", 2 << 20, 4 << 20, 2 << 20},
        {"system cap of an older kernel", 2 << 20, 425984, 0},
        {"no buffer asked for", 2 << 20, 0, 0},
        {"no window asked for", 0, 8 << 20, 0},
    };
    for (const auto& c : cases) {
        SctpTuning t;
        t.receive_window_bytes = c.window;
        SctpTuning fitted = fit_receive_window(t, c.granted);
        EXPECT_EQ(fitted.receive_window_bytes, c.kept) << c.name;
        EXPECT_EQ(fitted.rto_min_ms, t.rto_min_ms) << c.name;
    }
}

// What the kernel grants is what a factory's sockets get: asked for below
// the system cap, a UDP socket reports twice the request.
TEST(SctpTuning, TheGrantedReceiveBufferIsWhatASocketGets) {
    EXPECT_EQ(granted_udp_receive_buffer(0), 0);
    EXPECT_EQ(granted_udp_receive_buffer(64 << 10), 128 << 10);
}

}  // namespace
}  // namespace nqw::webrtc::stack
