/*
 * Checks the two tasks that join a host's handler to a channel. Incoming events go through a queue
 * into handler_task, which hands them to a callback in batches; the host's own data goes through
 * another queue into outbound_sender_task, which looks up a pipe by conversation and writes frames
 * to it. send_host_close uses that second queue too, so a close keeps its place behind the data.
 * Most tests fill the queue before starting its task, which makes batches and order predictable.
 * The tasks run on a Runtime while the test polls with wait_until, hence the locks in the
 * recorders.
 */
#include "channel/handlers/host_handler.hpp"

#include <gtest/gtest.h>

#include "channel_support.hpp"
#include "common/stack_like_pipe.hpp"

namespace nqw::channel {
namespace {

using namespace std::chrono_literals;

// The number travels as conn_no, which lets a test tell the events apart once they are batched.
PythonHandlerEvent data_event(std::uint32_t n) {
    return PythonHandlerEvent{PythonHandlerEvent::Kind::Data, n, Bytes::copy_from(std::string("d")), {}};
}

// Records the conn_no values of each delivered batch. The callback from fn() keeps a pointer to
// this object, so it has to outlive the task that calls it.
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
            // The batch is already recorded at this point, so a failed delivery still shows up in
            // `seen`.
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
    // All fifteen are queued before the task starts, so the first batch fills to ten and the
    // second takes the remaining five.
    for (std::uint32_t i = 1; i <= 15; ++i) ASSERT_EQ(tx.try_send(data_event(i)), core::SendResult::Sent);
    Batches b;
    b.fail_first = 1;  // a failing delivery costs its batch only
    std::optional<HandlerTaskStats> stats;
    // The receiver moves into the lambda and from there into the task, leaving `tx` as the test's
    // only handle on the queue.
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
    // Dropping the last sender is what ends the task; the stats exist only after that.
    tx.reset();
    ASSERT_TRUE(test::wait_until([&] { return stats.has_value(); }));
    // 15 + 1 events in batches of 10, 5 and 1: the ten of the failed batch count as well.
    EXPECT_EQ(stats->total_messages, 16u);
    EXPECT_EQ(stats->total_batches, 3u);
}

TEST(HandlerTask, EventsLeftWhenTheLastSenderGoesAreNotDelivered) {
    test::Runtime rt;
    auto [tx, rx] = core::make_queue<PythonHandlerEvent>(HANDLER_QUEUE_CAPACITY);
    for (std::uint32_t i = 1; i <= 25; ++i) tx.try_send(data_event(i));
    // The sender goes before the task has started, with 25 events waiting. One batch of ten is
    // still delivered and the other fifteen are not, so the totals below are 1 and 10.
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
        // A parse error ends the loop through the condition. A good result without a frame means
        // more bytes are needed, and without the break below it would loop forever.
        while (auto f = try_parse_frame(buf)) {
            if (!f.value()) break;
            frames.push_back(*f.value());
        }
    });
    auto [tx, rx] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    // The flag says whether the conversation is known, the pointer whether it has a pipe. The two
    // failures are logged differently, as the last two checks show.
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
    // Unlike the handler task above, this one still works through everything queued after its last
    // sender is gone.
    tx.reset();
    ASSERT_TRUE(test::wait_until([&] { return stats.has_value(); }));
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(m);
        return frames.size() == 1;
    }));
    EXPECT_EQ(frames[0].conn_no, 7u);
    EXPECT_EQ(frames[0].payload.to_string(), "hello");
    EXPECT_EQ(stats->total_messages, 3u);
    // 1 + 1 + 5 bytes: the two dropped messages are counted along with the one that was sent.
    EXPECT_EQ(stats->total_bytes, 7u);
    auto& log = test::CaptureLogger::get();
    EXPECT_TRUE(log.any_contains("Outbound sender: No tube found for conversation ID: nowhere (message dropped)"));
    EXPECT_TRUE(log.any_contains("Outbound sender: Channel not found: no-channel (message dropped)"));
}

// What the far end of a pipe received, frame by frame.
struct FarFrames {
    std::mutex m;
    std::vector<Frame> frames;
    ReceiveBuffer buf;
    // The callback captures `this`, so the object must stay alive for as long as the pipe may
    // deliver to it.
    explicit FarFrames(MessagePipe& far) {
        far.on_message([this](Bytes msg) {
            std::lock_guard lock(m);
            buf.append(msg);
            while (auto f = try_parse_frame(buf)) {
                if (!f.value()) break;
                frames.push_back(*f.value());
            }
        });
    }
    std::vector<Frame> get() {
        std::lock_guard lock(m);
        return frames;
    }
};

// The close's wire form: conn_no 0, type CloseConnection, conn_no, reason code.
std::vector<std::uint8_t> close_payload(std::uint32_t conn_no, CloseConnectionReason reason) {
    // High byte first: two bytes of type, four of conn_no, one of reason. Connection 4 gives seven
    // bytes with 0, 0, 0, 4 after the type.
    const auto type = control_message_code(ControlMessage::CloseConnection);
    return {std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(conn_no >> 24), std::uint8_t(conn_no >> 16),
            std::uint8_t(conn_no >> 8), std::uint8_t(conn_no), std::uint8_t(code_of(reason))};
}

// Pointers don't convert to bytes, so these braces pick the range constructor and copy the
// payload.
std::vector<std::uint8_t> payload_of(const Frame& f) { return {f.payload.data(), f.payload.data() + f.payload.size()}; }

// Offers the same three routes as the lookup above, over whichever pipe is given, and shares
// ownership of that pipe.
OutboundLookup route_to(std::shared_ptr<MessagePipe> pipe) {
    return [pipe](const std::string& conv) -> OutboundRoute {
        if (conv == "conv-a") return {true, pipe};
        if (conv == "no-channel") return {true, nullptr};
        return {false, nullptr};
    };
}

void spawn_sender(test::Runtime& rt, core::QueueRx<HandlerOutboundMessage> rx, OutboundLookup lookup) {
    // The queue and lookup are parameters, not captures: parameters are moved into the coroutine's
    // frame, while captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(rt.io, [](core::QueueRx<HandlerOutboundMessage> q, OutboundLookup l) -> asio::awaitable<void> {
        (void)co_await outbound_sender_task("conv-a", std::move(q), std::move(l));
    }(std::move(rx), std::move(lookup)), asio::detached);
}

// The host's data is still queued when its close comes: the close must reach
// the far end after every byte, not beside the queue ahead of it.
TEST(OutboundSender, AHostCloseLeavesBehindEveryMessageQueuedBeforeIt) {
    test::Runtime rt;
    auto [mine, far] = MemoryPipe::make_pair(rt.io.get_executor(), "conv-a");
    FarFrames got(*far);
    auto [tx, rx] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    constexpr std::uint32_t kChunks = 20;
    for (std::uint32_t i = 0; i < kChunks; ++i)
        ASSERT_EQ(tx.try_send({"conv-a", 4, Bytes::copy_from("chunk " + std::to_string(i))}), core::SendResult::Sent);
    // Set after `closed` is assigned, so once the test reads true here the result is ready to read
    // too.
    std::atomic<bool> done{false};
    Result<HostClose> closed = Result<HostClose>::err("not run");
    asio::co_spawn(rt.io, [&]() -> asio::awaitable<void> {
        closed = co_await send_host_close(tx, mine, "conv-a", 4, CloseConnectionReason::Timeout);
        done = true;
    }, asio::detached);
    // The sender starts only once the close is queued (or, wrongly, sent).
    ASSERT_TRUE(test::wait_until([&] { return rx.size() > kChunks || !got.get().empty(); }));
    // The queue now holds 21 messages, twenty chunks and then the close, so the order at the far
    // end depends on the sender alone.
    spawn_sender(rt, std::move(rx), route_to(mine));
    ASSERT_TRUE(test::wait_until([&] { return done.load() && got.get().size() == kChunks + 1; }));
    ASSERT_TRUE(closed) << closed.message();
    EXPECT_EQ(closed.value(), HostClose::Sent);
    const auto frames = got.get();
    for (std::uint32_t i = 0; i < kChunks; ++i) {
        EXPECT_EQ(frames[i].conn_no, 4u) << i;
        EXPECT_EQ(frames[i].payload.to_string(), "chunk " + std::to_string(i));
    }
    // A close travels on connection 0; the connection it ends, 4, is named in the payload.
    EXPECT_EQ(frames.back().conn_no, 0u);
    EXPECT_EQ(payload_of(frames.back()), close_payload(4, CloseConnectionReason::Timeout));
}

// Every outcome of a host's close, each within its bound.
TEST(OutboundSender, AHostCloseReportsItsOutcomeWithinItsBound) {
    // The queue's task: draining it, starting only after the close returned,
    // or gone before the close.
    enum class Sender { Runs, Later, Gone };
    struct Case {
        const char* name;
        std::string conversation;
        Sender sender;
        std::size_t queued;  // data messages ahead of the close
        std::size_t capacity;
        int failing_sends;
        std::string error;   // empty: sent or still queued
        bool close_sent;     // the close reaches the far end, at last
        // Compared only when the call succeeds, so the rows with an error leave it at the default.
        HostClose outcome = HostClose::Sent;
    };
    // The two Later rows differ in room. With capacity 1 and one message queued, the close never
    // gets in and fails after 200 ms. With capacity 10 and three queued, it gets in as the fourth,
    // and running out of time only means StillQueued.
    const std::vector<Case> cases = {
        {"sent by the task", "conv-a", Sender::Runs, 3, 10, 0, "", true},
        {"no channel", "no-channel", Sender::Runs, 0, 10, 0, "Channel not found: no-channel", false},
        {"no tube", "nowhere", Sender::Runs, 0, 10, 0, "No tube found for conversation ID: nowhere", false},
        {"refused by the pipe", "conv-a", Sender::Runs, 0, 10, 1, "Failed to send data: injected send failure", false},
        {"queue full, not drained", "conv-a", Sender::Later, 1, 1, 0, "Outbound queue full for 200 ms", false},
        // A close that outlived its wait is not failed: it still goes, in its turn.
        {"queued, not drained", "conv-a", Sender::Later, 3, 10, 0, "", true, HostClose::StillQueued},
        // Nothing can wait in a queue whose task is gone: straight on the pipe.
        {"no live queue", "conv-a", Sender::Gone, 0, 10, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Runtime rt;
        auto [mine, far] = MemoryPipe::make_pair(rt.io.get_executor(), "conv-a");
        FarFrames got(*far);
        auto [tx, rx] = core::make_queue<HandlerOutboundMessage>(c.capacity);
        for (std::size_t i = 0; i < c.queued; ++i) tx.try_send({"conv-a", 2, Bytes::copy_from(std::string("d"))});
        // In a Later row `rx` stays here, so the queue is alive but nobody reads it.
        if (c.sender == Sender::Runs) spawn_sender(rt, std::move(rx), route_to(mine));
        if (c.sender == Sender::Gone) rx.close();
        // The row that uses this queues no data, so the injected failure falls on the close
        // itself.
        mine->fail_next_sends(c.failing_sends);
        std::optional<Result<HostClose>> closed;
        rt.run_sync([&]() -> asio::awaitable<void> {
            closed = co_await send_host_close(tx, mine, c.conversation, 2, CloseConnectionReason::Normal, 200ms);
        });
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->ok() ? std::string() : closed->message(), c.error);
        if (closed->ok()) {
            EXPECT_EQ(closed->value(), c.outcome);
        }
        if (c.sender == Sender::Later) {
            // With data still waiting, the close must not have gone straight to the pipe.
            EXPECT_TRUE(got.get().empty());
            // Starting the task now shows what was left in the queue: the three messages and the
            // late close, or just the one message when the close was given up.
            spawn_sender(rt, std::move(rx), route_to(mine));
        }
        // "sent by the task" expects 3 + 1 = 4 frames, "queue full" 1 + 0, and "no live queue" 0 +
        // 1.
        const auto expected = (c.sender == Sender::Gone ? 0 : c.queued) + (c.close_sent ? 1 : 0);
        ASSERT_TRUE(test::wait_until([&] { return got.get().size() >= expected; }));
        const auto frames = got.get();
        // The wait accepts more frames than expected so that this check can report an extra one.
        EXPECT_EQ(frames.size(), expected);
        if (c.close_sent) {
            EXPECT_EQ(payload_of(frames.back()), close_payload(2, CloseConnectionReason::Normal));
        }
    }
}

// A host writing faster than the link: the queue drains into a data channel
// whose buffer refuses past 16 MiB. The sender must wait for room instead of
// sending into a full buffer and dropping the host's data.
TEST(OutboundSender, WaitsForRoomInTheDataChannelInsteadOfDroppingTheHostsData) {
    test::Runtime rt;
    auto pipe = std::make_shared<test::StackLikePipe>();
    constexpr std::size_t kChunk = 65536, kCount = 384;  // 24 MiB
    // The queue must take all 384 messages at once, since nothing reads it until the sender is
    // spawned below.
    auto [tx, rx] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    for (std::size_t i = 0; i < kCount; ++i)
        ASSERT_EQ(tx.try_send({"conv-a", 1, Bytes::copy_from(std::string(kChunk, char('a' + i % 26)))}),
                  core::SendResult::Sent);
    spawn_sender(rt, std::move(rx), route_to(pipe));
    const auto done = [&] { return pipe->delivered() >= kCount * kChunk; };
    // Nothing drains until the sender stops by itself: waiting for room, or
    // done (having sent into a full buffer).
    for (int round = 0; round < 1000 && !done(); ++round) {
        // Each round waits for the sender to stop, checks that nothing was refused, then drains
        // once. Stopping on a refusal as well makes the next check fail with its message instead
        // of running into the time limit.
        ASSERT_TRUE(test::wait_until([&] { return pipe->waited_on() || done() || pipe->refused() > 0; }, 10s));
        ASSERT_EQ(pipe->refused(), 0) << "the data channel refused a send after " << pipe->delivered() << " bytes";
        const auto before = pipe->delivered();
        pipe->drain();
        // Progress after a drain shows that the sender woke up; one that missed its wake-up would
        // hang here.
        ASSERT_TRUE(test::wait_until([&] { return pipe->delivered() > before || done(); }, 10s));
    }
    EXPECT_GE(pipe->delivered(), kCount * kChunk);
    EXPECT_EQ(pipe->refused(), 0);
    // Having no refusals doesn't show where the sender stopped, so the highest fill is held to its
    // mark as well.
    EXPECT_LE(pipe->peak(), PIPE_SEND_HIGH_WATER);
}

// The host's sends keep in the data channel's buffer what its path gives,
// as the channel's own sender does: what waits there waits in one line in
// front of every connection's data. Each fill stops within one frame of the
// mark, never past it.
TEST(OutboundSender, FillsTheDataChannelUpToTheMarkItsPathGives) {
    struct Case {
        const char* what;
        std::size_t path_window, path_rate;
    };
    // The rows differ only in what the pipe reports about its path. In the last one, 70 MB/s over
    // 20 ms is 1.4 MB, well below the 5 MiB window.
    const Case cases[] = {{"unknown path", 0, 0},
                          {"a window of 1 MiB", 1u << 20, 0},
                          {"a 20 ms path at 70 MB/s, its window at the cap", 5u << 20, 70'000'000}};
    constexpr std::size_t kChunk = 65536, kCount = 160;  // 10 MiB
    constexpr std::size_t kFrameOver = 64;                 // a frame's header, at most
    for (const auto& c : cases) {
        test::Runtime rt;
        auto pipe = std::make_shared<test::StackLikePipe>();
        pipe->set_path_window(c.path_window);
        pipe->set_path_rate(c.path_rate);
        // Read after the path is set and before the sender starts, so the test measures against
        // the mark for this row's path.
        const std::size_t mark = pipe_send_mark(*pipe);
        auto [tx, rx] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
        for (std::size_t i = 0; i < kCount; ++i)
            ASSERT_EQ(tx.try_send({"conv-a", 1, Bytes::copy_from(std::string(kChunk, 'h'))}), core::SendResult::Sent);
        spawn_sender(rt, std::move(rx), route_to(pipe));
        const auto done = [&] { return pipe->delivered() >= kCount * kChunk; };
        for (int round = 0; round < 1000 && !done(); ++round) {
            // The sender has to be waiting and also nearly full: one more chunk with its header
            // would pass the mark. For a mark of 1,000,000 bytes, the buffer must hold more than
            // 934,400. A sender that stops early therefore fails too.
            ASSERT_TRUE(test::wait_until(
                [&] { return done() || (pipe->waited_on() && pipe->buffered_amount() + kChunk + kFrameOver > mark); },
                10s))
                << c.what << ": buffered " << pipe->buffered_amount() << " of a mark of " << mark;
            // The peak remembers the highest fill, so an overshoot between two polls is still
            // caught.
            ASSERT_LE(pipe->peak(), mark) << c.what;
            const auto before = pipe->delivered();
            pipe->drain();
            ASSERT_TRUE(test::wait_until([&] { return pipe->delivered() > before || done(); }, 10s)) << c.what;
        }
        EXPECT_GE(pipe->delivered(), kCount * kChunk) << c.what;
        EXPECT_LE(pipe->peak(), mark) << c.what;
    }
}

}  // namespace
}  // namespace nqw::channel
