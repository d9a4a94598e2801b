// The wrapper's send path, closing flag and handler slots over a real
// loopback data channel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "channel/channel_support.hpp"
#include "channel/pipe_drain.hpp"
#include "core/notify.hpp"
#include "loopback_pair.hpp"

namespace nqw::tube::test {
namespace {

using webrtc::test::Inbox;
using webrtc::test::wait_until;

class WrapperOverLoopback : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void SetUp() override {
        pair.open();
        ASSERT_TRUE(pair.ok());
    }
    Status send(WebRTCDataChannel& w, std::string text) {
        auto msg = Bytes::copy_from(text);
        return pair.io().run(w.send(std::move(msg)));
    }
    LoopbackPair pair;
};

TEST_F(WrapperOverLoopback, CarriesMessagesBothWaysInOrder) {
    Inbox at_a, at_b;
    pair.wa->on_message([&](Bytes m) { at_a.push(m); });
    pair.wb->on_message([&](Bytes m) { at_b.push(m); });
    EXPECT_EQ(pair.wa->ready_state(), channel::PipeState::Open);
    EXPECT_EQ(pair.wa->label(), "data");
    EXPECT_EQ(pair.wb->label(), "data");
    constexpr int kCount = 40;
    std::vector<std::string> expect_a, expect_b;
    for (int i = 0; i < kCount; ++i) {
        expect_b.push_back("a" + std::to_string(i));
        expect_a.push_back("b" + std::to_string(i));
        ASSERT_TRUE(send(*pair.wa, expect_b.back()).ok());
        ASSERT_TRUE(send(*pair.wb, expect_a.back()).ok());
    }
    // An empty message is still a message.
    ASSERT_TRUE(send(*pair.wa, "").ok());
    expect_b.push_back("");
    ASSERT_TRUE(wait_until([&] { return at_a.size() == expect_a.size() && at_b.size() == expect_b.size(); }));
    EXPECT_EQ(at_a.snapshot(), expect_a);
    EXPECT_EQ(at_b.snapshot(), expect_b);
}

TEST_F(WrapperOverLoopback, OversizedSendFailsThatSendOnly) {
    Inbox at_b;
    pair.wb->on_message([&](Bytes m) { at_b.push(m); });
    const std::size_t limit = pair.wa->max_message_size();
    ASSERT_GT(limit, 0u);
    auto st = send(*pair.wa, std::string(limit + 1, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("Failed to send data: ", 0), 0u) << st.message();
    EXPECT_FALSE(pair.wa->is_closing());
    EXPECT_EQ(pair.wa->ready_state(), channel::PipeState::Open);
    // The channel carries on: the largest allowed message and a small one arrive.
    ASSERT_TRUE(send(*pair.wa, std::string(limit, 'y')).ok());
    ASSERT_TRUE(send(*pair.wa, "after").ok());
    ASSERT_TRUE(wait_until([&] { return at_b.size() == 2; }));
    auto got = at_b.snapshot();
    EXPECT_EQ(got[0].size(), limit);
    EXPECT_EQ(got[1], "after");
}

TEST_F(WrapperOverLoopback, ClosingFailsSendsAndHidesTheBuffer) {
    std::atomic<int> far_closed{0};
    pair.wb->on_close([&] { ++far_closed; });
    auto copy = std::make_shared<WebRTCDataChannel>(*pair.wa);  // shares the flag
    pair.wa->close();
    EXPECT_TRUE(pair.wa->is_closing());
    EXPECT_TRUE(copy->is_closing());
    EXPECT_EQ(pair.wa->closing_flag(), copy->closing_flag());
    EXPECT_EQ(pair.wa->buffered_amount(), 0u);
    for (auto* w : {pair.wa.get(), copy.get()}) {
        auto st = send(*w, "late");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.message(), "Channel is closing");
    }
    copy->close();  // a second close is a no-op
    ASSERT_TRUE(wait_until([&] { return far_closed.load() == 1; }));
    EXPECT_EQ(far_closed.load(), 1);
}

TEST_F(WrapperOverLoopback, FarEndGoneFailsWithTheStackText) {
    std::atomic<bool> closed{false};
    pair.wa->on_close([&] { closed = true; });
    pair.wb->close();
    ASSERT_TRUE(wait_until([&] { return closed.load(); }));
    auto st = send(*pair.wa, "late");
    ASSERT_FALSE(st.ok());
    // Not closed by us: the stack's refusal, not the closing text.
    EXPECT_EQ(st.message().rfind("Failed to send data: ", 0), 0u) << st.message();
    EXPECT_GT(st.message().size(), std::string("Failed to send data: ").size());
    EXPECT_FALSE(pair.wa->is_closing());
}

TEST_F(WrapperOverLoopback, HandlerSlotsReplaceAndOpenFiresOnAnOpenChannel) {
    std::atomic<int> opened{0};
    pair.wa->on_open([&] { ++opened; });
    EXPECT_TRUE(wait_until([&] { return opened.load() == 1; }));

    Inbox first, second;
    pair.wb->on_message([&](Bytes m) { first.push(m); });
    ASSERT_TRUE(send(*pair.wa, "one").ok());
    ASSERT_TRUE(wait_until([&] { return first.size() == 1; }));
    pair.wb->on_message([&](Bytes m) { second.push(m); });
    ASSERT_TRUE(send(*pair.wa, "two").ok());
    ASSERT_TRUE(wait_until([&] { return second.size() == 1; }));
    EXPECT_EQ(first.snapshot(), std::vector<std::string>{"one"});
    EXPECT_EQ(second.snapshot(), std::vector<std::string>{"two"});
}


// The far end sends a burst the instant it can while this end attaches its
// handler in the middle of it: every message arrives once, in order.
TEST_F(WrapperOverLoopback, EarlyBurstKeepsItsOrderAcrossTheHandlerSwitch) {
    constexpr int kCount = 3000;
    auto sender = [](std::shared_ptr<WebRTCDataChannel> w) -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
            auto op = w->send(Bytes::copy_from(std::to_string(i)));
            auto st = co_await std::move(op);
            if (!st.ok()) co_return;
        }
    };
    asio::co_spawn(pair.io().io(), sender(pair.wa), asio::detached);
    ASSERT_TRUE(wait_until([&] { return pair.wb->early_message_count() >= 200; }));
    Inbox got;
    // A handler with some work per message widens the window in which a
    // fresh message could overtake the backlog being handed over.
    pair.wb->on_message([&](Bytes m) {
        volatile std::uint64_t h = 0;
        for (int i = 0; i < 20000; ++i) h = h * 31 + static_cast<std::uint64_t>(i);
        got.push(m);
    });
    ASSERT_TRUE(wait_until([&] { return got.size() >= std::size_t(kCount); }));
    auto all = got.snapshot();
    ASSERT_EQ(all.size(), std::size_t(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(all[i], std::to_string(i)) << "position " << i;
}

TEST_F(WrapperOverLoopback, EarlyBufferCapturesDrainsInOrderAndIsBounded) {
    auto& logs = nqw::test::CaptureLogger::get();
    struct Case {
        const char* name;
        EarlyBufferLimits limits;
        std::vector<std::string> kept;
        bool overflow;
    };
    const Case cases[] = {{"within bounds", {}, {"m1", "m2", "m3"}, false},
                          {"count bound", {2, 1u << 20}, {"m1", "m2"}, true},
                          {"byte bound", {100, 4}, {"m1", "m2"}, true}};
    for (const auto& c : cases) {
        // A fresh wrapper over the far end takes over its handler slots.
        auto w = WebRTCDataChannel::make(pair.remote(), nullptr, c.limits);
        EXPECT_TRUE(w->is_open());  // built over an open channel
        EXPECT_TRUE(w->early_buffer_active());
        logs.clear();
        for (const char* m : {"m1", "m2", "m3"}) ASSERT_TRUE(send(*pair.wa, m).ok());
        const std::size_t expect_count = c.kept.size();
        ASSERT_TRUE(wait_until([&] {
            return w->early_message_count() == expect_count && (!c.overflow || w->early_overflowed());
        })) << c.name;
        auto drained = w->drain_early_messages();
        std::vector<std::string> texts;
        for (auto& b : drained) texts.push_back(b.to_string());
        EXPECT_EQ(texts, c.kept) << c.name;
        EXPECT_FALSE(w->early_buffer_active());
        EXPECT_TRUE(w->drain_early_messages().empty());
        EXPECT_EQ(logs.count("[EARLY_BUFFER] Captured early message #"), expect_count) << c.name;
        EXPECT_EQ(logs.count("[EARLY_BUFFER] Captured early message #1 (2 bytes) on channel 'data' before handler ready"), 1u);
        EXPECT_EQ(logs.count("Early buffer of channel 'data' is full"), c.overflow ? 1u : 0u) << c.name;
        EXPECT_EQ(logs.count(fmt::format("[EARLY_BUFFER] Drained {} early messages from channel 'data' (total captured: {})",
                                         expect_count, expect_count)),
                  1u)
            << c.name;
    }
    // Nothing captured: an empty drain logs nothing and still ends capture.
    auto w = WebRTCDataChannel::make(pair.remote());
    logs.clear();
    EXPECT_TRUE(w->drain_early_messages().empty());
    EXPECT_FALSE(w->early_buffer_active());
    EXPECT_EQ(logs.count("Drained"), 0u);
}

TEST_F(WrapperOverLoopback, BoundedCloseClosesOnceAndAbandonsAHungClose) {
    using O = WebRTCDataChannel::CloseOutcome;
    auto& logs = nqw::test::CaptureLogger::get();
    // A close the stack never completes ends at its bound, with one warning.
    test_hooks::stall_data_channel_closes(true);
    logs.clear();
    const auto start = std::chrono::steady_clock::now();
    auto hung = pair.io().run(pair.wa->close_bounded(std::chrono::milliseconds(300)));
    test_hooks::stall_data_channel_closes(false);
    EXPECT_EQ(hung.outcome, O::Abandoned);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(logs.count("Data channel close operation timed out, forcing abandonment"), 1u);
    EXPECT_TRUE(pair.wa->is_closing());
    EXPECT_TRUE(pair.io().run(pair.wa->close_async()).ok());  // already closing: at once

    EXPECT_TRUE(pair.io().run(pair.wb->wait_for_channel_open(std::chrono::milliseconds(100))).value());
    EXPECT_EQ(pair.io().run(pair.wb->close_bounded()).outcome, O::Closed);
    EXPECT_EQ(pair.wb->ready_state(), channel::PipeState::Closed);
    EXPECT_EQ(pair.io().run(pair.wb->close_bounded()).outcome, O::AlreadyClosing);
    auto waited = pair.io().run(pair.wb->wait_for_channel_open());
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.message(), "Data channel is closing");
}

// A burst several MiB deep: the drain wait gives up at a bound too short for
// it, with the warning, and ends once the stack has sent it all; the stack's
// drops wake a drain waiter, so the wait does not have to poll for them.
TEST_F(WrapperOverLoopback, BufferDrainWaitEndsWhenTheStackDrainsAndTimesOutBefore) {
    auto& logs = nqw::test::CaptureLogger::get();
    std::atomic<std::size_t> arrived{0};
    pair.wb->on_message([&](Bytes m) { arrived += m.size(); });
    auto woken = std::make_shared<core::Notify>(pair.io().io().get_executor());
    pair.wa->drain_waiters()->add(woken);
    constexpr std::size_t kMessage = 65536, kCount = 128;
    auto burst = [](std::shared_ptr<WebRTCDataChannel> w) -> asio::awaitable<Status> {
        for (std::size_t i = 0; i < kCount; ++i) {
            auto st = co_await w->send(Bytes::copy_from(std::string(kMessage, char('a' + i % 26))));
            if (!st) co_return st;
        }
        co_return Status{};
    };
    ASSERT_TRUE(pair.io().run(burst(pair.wa)).ok());
    ASSERT_GT(pair.wa->buffered_amount(), 0u) << "the burst drained before it could be watched";
    logs.clear();
    EXPECT_FALSE(pair.io().run(pair.wa->wait_for_buffer_drain(std::chrono::milliseconds(1))));
    EXPECT_EQ(logs.count("WebRTC buffer drain timeout after 1ms, data may still be buffered"), 1u);
    EXPECT_TRUE(pair.io().run(pair.wa->wait_for_buffer_drain(std::chrono::seconds(20))));
    EXPECT_EQ(pair.wa->buffered_amount(), 0u);
    EXPECT_EQ(logs.count("WebRTC buffer drain timeout"), 1u);
    EXPECT_TRUE(pair.io().run(woken->wait_for(std::chrono::seconds(0))));
    EXPECT_TRUE(wait_until([&] { return arrived.load() == kMessage * kCount; }));
}

}  // namespace
}  // namespace nqw::tube::test
