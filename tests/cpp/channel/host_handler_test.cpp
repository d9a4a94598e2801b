#include "channel/handlers/host_handler.hpp"

#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace nqw::channel {
namespace {

using namespace std::chrono_literals;

PythonHandlerEvent data_event(std::uint32_t n) {
    return PythonHandlerEvent{PythonHandlerEvent::Kind::Data, n, Bytes::copy_from(std::string("d")), {}};
}

struct Batches {
    std::mutex m;
    std::vector<std::vector<std::uint32_t>> seen;
    int fail_first = 0;
    HandlerBatchDelivery fn() {
        return [this](std::vector<PythonHandlerEvent> b) -> Status {
            std::lock_guard lock(m);
            std::vector<std::uint32_t> ids;
            for (auto& e : b) ids.push_back(e.conn_no);
            seen.push_back(ids);
            if (fail_first > 0) {
                --fail_first;
                return Status::err("Handler callback failed: boom");
            }
            return {};
        };
    }
    std::vector<std::vector<std::uint32_t>> get() {
        std::lock_guard lock(m);
        return seen;
    }
};

TEST(HandlerTask, BatchesOfAtMostTen) {
    test::CaptureLogger::get();
    test::Runtime rt;
    auto [tx, rx] = core::make_queue<PythonHandlerEvent>(HANDLER_QUEUE_CAPACITY);
    for (std::uint32_t i = 1; i <= 15; ++i) ASSERT_EQ(tx.try_send(data_event(i)), core::SendResult::Sent);
    Batches b;
    b.fail_first = 1;  // a failing delivery costs its batch only
    std::optional<HandlerTaskStats> stats;
    asio::co_spawn(rt.io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::string conv = "conv";
        stats = co_await handler_task(std::move(conv), std::move(rx), b.fn());
    }, asio::detached);
    ASSERT_TRUE(test::wait_until([&] { return b.get().size() == 2; }));
    EXPECT_EQ(b.get()[0].size(), 10u);
    EXPECT_EQ(b.get()[1], (std::vector<std::uint32_t>{11, 12, 13, 14, 15}));
    EXPECT_TRUE(test::CaptureLogger::get().any_contains("Error delivering batch to Python handler (conversation_id: conv): Handler callback failed: boom"));
    // A lone event goes at once, alone.
    tx.try_send(data_event(99));
    ASSERT_TRUE(test::wait_until([&] { return b.get().size() == 3; }));
    EXPECT_EQ(b.get()[2], (std::vector<std::uint32_t>{99}));
    tx.reset();
    ASSERT_TRUE(test::wait_until([&] { return stats.has_value(); }));
    EXPECT_EQ(stats->total_messages, 16u);
    EXPECT_EQ(stats->total_batches, 3u);
}

TEST(HandlerTask, EventsLeftWhenTheLastSenderGoesAreNotDelivered) {
    test::Runtime rt;
    auto [tx, rx] = core::make_queue<PythonHandlerEvent>(HANDLER_QUEUE_CAPACITY);
    for (std::uint32_t i = 1; i <= 25; ++i) tx.try_send(data_event(i));
    tx.reset();
    Batches b;
    std::optional<HandlerTaskStats> stats;
    asio::co_spawn(rt.io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::string conv = "conv";
        stats = co_await handler_task(std::move(conv), std::move(rx), b.fn());
    }, asio::detached);
    ASSERT_TRUE(test::wait_until([&] { return stats.has_value(); }));
    EXPECT_EQ(stats->total_batches, 1u);
    EXPECT_EQ(stats->total_messages, 10u);
}

TEST(OutboundSender, RoutesByConversationAndFramesTheData) {
    test::CaptureLogger::get();
    test::Runtime rt;
    auto [mine, far] = MemoryPipe::make_pair(rt.io.get_executor(), "conv-a");
    std::mutex m;
    std::vector<Frame> frames;
    ReceiveBuffer buf;
    far->on_message([&](Bytes msg) {
        std::lock_guard lock(m);
        buf.append(msg);
        while (auto f = try_parse_frame(buf)) {
            if (!f.value()) break;
            frames.push_back(*f.value());
        }
    });
    auto [tx, rx] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    OutboundLookup lookup = [pipe = mine](const std::string& conv) -> OutboundRoute {
        if (conv == "conv-a") return {true, pipe};
        if (conv == "no-channel") return {true, nullptr};
        return {false, nullptr};
    };
    std::optional<OutboundStats> stats;
    asio::co_spawn(rt.io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::string conv = "conv-a";
        stats = co_await outbound_sender_task(std::move(conv), std::move(rx), lookup);
    }, asio::detached);
    tx.try_send({"nowhere", 1, Bytes::copy_from(std::string("x"))});
    tx.try_send({"no-channel", 1, Bytes::copy_from(std::string("y"))});
    tx.try_send({"conv-a", 7, Bytes::copy_from(std::string("hello"))});
    tx.reset();
    ASSERT_TRUE(test::wait_until([&] { return stats.has_value(); }));
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(m);
        return frames.size() == 1;
    }));
    EXPECT_EQ(frames[0].conn_no, 7u);
    EXPECT_EQ(frames[0].payload.to_string(), "hello");
    EXPECT_EQ(stats->total_messages, 3u);
    EXPECT_EQ(stats->total_bytes, 7u);
    auto& log = test::CaptureLogger::get();
    EXPECT_TRUE(log.any_contains("Outbound sender: No tube found for conversation ID: nowhere (message dropped)"));
    EXPECT_TRUE(log.any_contains("Outbound sender: Channel not found: no-channel (message dropped)"));
}

}  // namespace
}  // namespace nqw::channel
