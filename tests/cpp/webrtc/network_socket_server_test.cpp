// The network threads' socket server: a task the thread posts to itself
// runs without a wake-up through the pipe, and one posted from an I/O
// handler (inside the wait) still ends the wait, so it runs at once (or when
// due), also without the pipe. Their low-precision delayed tasks fall due on
// a shared grid.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtc_base/event.h"
#include "rtc_base/socket.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "plain_udp.hpp"
#include "webrtc/stack/network_socket_server.hpp"

namespace nqw::webrtc::stack {
namespace {

constexpr int kBoundMs = 5000;

class NetworkSocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { net_->Start(); }
    void TearDown() override { net_->Stop(); }
    WakeUpCounts counts() { return wake_up_counts(net_->socketserver()); }

    std::unique_ptr<rtc::Thread> net_ = make_network_thread();
};

struct SelfPostCase {
    const char* name;
    int delay_ms;  // 0: an immediate post
};

class SelfPost : public NetworkSocketServerTest, public ::testing::WithParamInterface<SelfPostCase> {};

TEST_P(SelfPost, RunsWithoutSignallingThePipe) {
    rtc::Event ran;
    WakeUpCounts before{}, after{};
    net_->PostTask([&] {
        before = counts();
        auto task = [&] { ran.Set(); };
        if (GetParam().delay_ms == 0)
            net_->PostTask(task);
        else
            net_->PostDelayedTask(task, ::webrtc::TimeDelta::Millis(GetParam().delay_ms));
        after = counts();
    });
    ASSERT_TRUE(ran.Wait(::webrtc::TimeDelta::Millis(kBoundMs)));
    EXPECT_EQ(after.signalled, before.signalled);
    EXPECT_EQ(after.skipped, before.skipped + 1);
}

INSTANTIATE_TEST_SUITE_P(Posts, SelfPost, ::testing::Values(SelfPostCase{"immediate", 0}, SelfPostCase{"delayed", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A post from another thread signals as the stack's own server does.
TEST_F(NetworkSocketServerTest, PostFromAnotherThreadSignals) {
    rtc::Event ran;
    const auto before = counts();
    net_->PostTask([&] { ran.Set(); });
    ASSERT_TRUE(ran.Wait(::webrtc::TimeDelta::Millis(kBoundMs)));
    EXPECT_GT(counts().signalled, before.signalled);
}

// The read handler runs inside the thread's wait. With no timer pending
// the wait would sleep until the next datagram, so the task it posts runs
// only if the post ends the wait: a delayed one too, as the wait's own
// time-out knows nothing of it.
struct PostingReader : sigslot::has_slots<> {
    rtc::Thread* thread = nullptr;
    rtc::Event* ran = nullptr;
    int delay_ms = 0;  // 0: an immediate post
    std::atomic<int> reads{0};
    void on_read(rtc::Socket* s) {
        char buf[64];
        rtc::SocketAddress from;
        if (s->RecvFrom(buf, sizeof buf, &from, nullptr) < 0) return;
        ++reads;
        auto task = [r = ran] { r->Set(); };
        if (delay_ms == 0)
            thread->PostTask(task);
        else
            thread->PostDelayedHighPrecisionTask(task, ::webrtc::TimeDelta::Millis(delay_ms));
    }
};

class IoHandlerPost : public NetworkSocketServerTest, public ::testing::WithParamInterface<SelfPostCase> {};

TEST_P(IoHandlerPost, EndsTheWaitWithoutThePipe) {
    rtc::Event ran;
    PostingReader reader;
    reader.thread = net_.get();
    reader.ran = &ran;
    reader.delay_ms = GetParam().delay_ms;
    std::unique_ptr<rtc::Socket> sock;
    rtc::SocketAddress local;
    net_->BlockingCall([&] {
        sock.reset(net_->socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
        ASSERT_EQ(sock->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
        sock->SignalReadEvent.connect(&reader, &PostingReader::on_read);
        local = sock->GetLocalAddress();
    });
    const WakeUpCounts before = counts();
    test::PlainUdp far;
    far.send_to(local, "x");
    const bool done = ran.Wait(::webrtc::TimeDelta::Millis(kBoundMs));
    const WakeUpCounts after = counts();
    net_->BlockingCall([&] { sock.reset(); });
    EXPECT_EQ(reader.reads.load(), 1);
    EXPECT_TRUE(done) << "the task posted from the read handler waited for another event";
    EXPECT_EQ(after.signalled, before.signalled) << "the post from the read handler wrote to the pipe";
    EXPECT_EQ(after.skipped, before.skipped + 1);
}

INSTANTIATE_TEST_SUITE_P(Posts, IoHandlerPost,
                         ::testing::Values(SelfPostCase{"immediate", 0}, SelfPostCase{"delayed", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GridCase {
    const char* name;
    std::int64_t now_ms;
    ::webrtc::TimeDelta delay;
    ::webrtc::TimeDelta expected;
};

class GridAlignedDelay : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridAlignedDelay, LandsOnTheNextGridPoint) {
    EXPECT_EQ(grid_aligned_delay(GetParam().now_ms, GetParam().delay), GetParam().expected);
}

using ::webrtc::TimeDelta;
INSTANTIATE_TEST_SUITE_P(
    Delays, GridAlignedDelay,
    ::testing::Values(GridCase{"from_a_point", 1600, TimeDelta::Millis(1), TimeDelta::Millis(16)},
                      GridCase{"due_on_a_point", 1600, TimeDelta::Millis(16), TimeDelta::Millis(16)},
                      GridCase{"just_before_a_point", 1615, TimeDelta::Millis(1), TimeDelta::Millis(1)},
                      GridCase{"just_past_a_point", 1615, TimeDelta::Millis(2), TimeDelta::Millis(17)},
                      GridCase{"sub_millisecond_rounds_up", 1600, TimeDelta::Micros(300), TimeDelta::Millis(16)},
                      GridCase{"long", 1601, TimeDelta::Seconds(60), TimeDelta::Millis(60015)},
                      GridCase{"due_now", 1601, TimeDelta::Zero(), TimeDelta::Zero()},
                      GridCase{"overdue", 1601, TimeDelta::Millis(-3), TimeDelta::Millis(-3)},
                      GridCase{"never", 1601, TimeDelta::PlusInfinity(), TimeDelta::PlusInfinity()}),
    [](const auto& info) { return std::string(info.param.name); });

// Low-precision tasks posted together with different short delays all wait
// for the grid point their due times round up to.
TEST_F(NetworkSocketServerTest, LowPrecisionTasksRunOnTheGrid) {
    constexpr int kTasks = 3;
    std::int64_t posted = 0;
    std::vector<std::int64_t> ran(kTasks, 0);
    std::atomic<int> left{kTasks};
    rtc::Event all;
    net_->PostTask([&] {
        posted = rtc::TimeMillis();
        for (int i = 0; i < kTasks; ++i)
            net_->PostDelayedTask(
                [&, i] {
                    ran[i] = rtc::TimeMillis();
                    if (--left == 0) all.Set();
                },
                TimeDelta::Millis(i + 1));
    });
    ASSERT_TRUE(all.Wait(TimeDelta::Millis(kBoundMs)));
    for (int i = 0; i < kTasks; ++i) {
        const std::int64_t due = posted + i + 1;
        const std::int64_t point = (due + kLowPrecisionGridMs - 1) / kLowPrecisionGridMs * kLowPrecisionGridMs;
        EXPECT_GE(ran[i], point) << "task " << i << " posted at " << posted;
    }
}

}  // namespace
}  // namespace nqw::webrtc::stack
