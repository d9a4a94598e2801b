// The dedicated sender's merging of queued pieces and the event sink's
// CloseConnection messages, on one end of an in-memory pipe.
#include <gtest/gtest.h>

#include <numeric>

#include "handler_support.hpp"

namespace nqw::test {
namespace {

constexpr std::uint32_t kConn = 5;

// The sender's side of a pipe; the far end parses what arrives.
struct SenderRig {
    struct FarEnd {
        std::mutex m;
        ReceiveBuffer buf;
        std::vector<Frame> frames;
    };
    Runtime& rt;
    std::shared_ptr<MemoryPipe> mine, far;
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
    core::BufferPool pool;
    // Shared with the pipe's handler, which may still run as the rig goes.
    std::shared_ptr<FarEnd> far_end = std::make_shared<FarEnd>();
    std::string channel_id = "chan";
    std::string conversation_id = "conv";

    explicit SenderRig(Runtime& r) : rt(r) {
        CaptureLogger::get();
        std::tie(mine, far) = MemoryPipe::make_pair(rt.io.get_executor(), "chan");
        far->on_message([fe = far_end](Bytes msg) {
            std::lock_guard lock(fe->m);
            fe->buf.append(msg);
            for (;;) {
                auto f = try_parse_frame(fe->buf);
                if (!f || !f.value()) break;
                fe->frames.push_back(std::move(*f.value()));
            }
        });
    }
    DataChannelLink link() { return DataChannelLink{mine, closing}; }

    core::TaskHandle spawn_sender(core::QueueRx<Bytes> rx) {
        return core::TaskHandle::spawn(rt.io.get_executor(),
                                 dedicated_sender_task(std::move(rx), link(), pool, channel_id, conversation_id, kConn));
    }
    std::vector<Frame> received() {
        std::lock_guard lock(far_end->m);
        return far_end->frames;
    }
    bool wait_frames(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        return wait_until([&] { return received().size() >= n; }, limit);
    }

    // A sink for connection kConn; what it queues waits in `rx` for a sender.
    struct Sink {
        core::QueueRx<Bytes> rx;
        core::QueueTx<ConnClosedNotice> closed_tx;
        core::QueueRx<ConnClosedNotice> closed_rx;
        std::shared_ptr<CloseReasonCell> cell = std::make_shared<CloseReasonCell>();
        std::unique_ptr<HandlerEventSink> sink;
    };
    Sink make_sink() {
        Sink s;
        auto [tx, rx] = core::make_queue<Bytes>(HANDLER_SEND_QUEUE_CAPACITY);
        std::tie(s.closed_tx, s.closed_rx) = core::make_queue<ConnClosedNotice>();
        s.rx = std::move(rx);
        s.sink = std::make_unique<HandlerEventSink>(HandlerEventSink::Parts{
            channel_id, conversation_id, pool, link(), s.closed_tx, s.cell, std::move(tx), kConn, rt.io.get_executor()});
        return s;
    }
};

Bytes piece(char first, std::size_t len) {
    std::string s(len, 'x');
    if (len) s[0] = first;
    return bytes_of(s);
}

TEST(DedicatedSender, MergesOnlyQueuedPiecesStartingWithASpace) {
    struct Case {
        const char* name;
        std::vector<std::pair<char, std::size_t>> items;
        std::vector<std::size_t> frames;
    };
    const std::vector<Case> cases = {
        {"three small pieces become one frame", {{' ', 10}, {' ', 10}, {' ', 10}}, {30}},
        {"another first byte goes alone, in order", {{' ', 10}, {'a', 10}}, {10, 10}},
        {"pieces without the space never merge", {{'a', 5}, {'b', 5}}, {5, 5}},
        {"an empty piece goes alone", {{' ', 10}, {' ', 0}, {' ', 10}}, {10, 0, 10}},
        {"at 32716 bytes a 1-byte piece still joins", {{' ', 32716}, {' ', 1}}, {32717}},
        {"at 32717 bytes nothing joins", {{' ', 32717}, {' ', 1}}, {32717, 1}},
        {"a join must stay below 32718", {{' ', 10}, {' ', 32708}}, {10, 32708}},
        {"a join reaching 32717 is taken", {{' ', 10}, {' ', 32707}}, {32717}},
        {"the held piece is sent next", {{' ', 10}, {'a', 3}, {' ', 4}, {' ', 4}}, {10, 3, 8}},
        {"a larger first piece goes out whole", {{' ', 40000}, {' ', 1}}, {40000, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        SenderRig rig(rt);
        auto [tx, rx] = core::make_queue<Bytes>(HANDLER_SEND_QUEUE_CAPACITY);
        std::string sent;
        for (auto [first, len] : c.items) {
            Bytes b = piece(first, len);
            sent += b.to_string();
            ASSERT_EQ(tx.try_send(std::move(b)), core::SendResult::Sent);
        }
        tx.reset();  // closed and full: the sender sees everything at once
        core::TaskHandle task = rig.spawn_sender(std::move(rx));
        ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 5000ms));
        ASSERT_TRUE(rig.wait_frames(c.frames.size()));
        auto frames = rig.received();
        std::vector<std::size_t> sizes;
        std::string got;
        for (auto& f : frames) {
            EXPECT_EQ(f.conn_no, kConn);
            sizes.push_back(f.payload.size());
            got += f.payload.to_string();
        }
        EXPECT_EQ(sizes, c.frames);
        EXPECT_EQ(got, sent);  // nothing lost, nothing reordered
    }
}

TEST(DedicatedSender, FailedSendEndsItAndLaterInstructionsFail) {
    auto& log = CaptureLogger::get();
    log.clear();
    Runtime rt;
    SenderRig rig(rt);
    auto s = rig.make_sink();
    auto& sink = *s.sink;
    core::TaskHandle task = rig.spawn_sender(std::move(s.rx));
    rig.mine->fail_next_sends(1);
    Status first, later;
    rt.run_sync([&]() -> asio::awaitable<void> {
        Bytes b = bytes_of(" one");
        first = co_await sink.send_instruction(std::move(b));
    });
    EXPECT_TRUE(first.ok());  // queued; the send itself fails behind it
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 5000ms));
    EXPECT_TRUE(log.any_contains("Failed to send instruction (channel: chan, conversation_id: conv, conn: 5): Failed to send data: injected send failure"));
    EXPECT_FALSE(log.any_contains("Failed to send data: Failed to send data"));  // one prefix
    EXPECT_TRUE(log.any_contains("Dedicated sender task ended (channel: chan, conversation_id: conv, conn: 5)"));
    rt.run_sync([&]() -> asio::awaitable<void> {
        Bytes b = bytes_of(" two");
        later = co_await sink.send_instruction(std::move(b));
    });
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.message(), "Send queue closed: channel closed");
    EXPECT_TRUE(rig.received().empty());
}

TEST(DedicatedSender, RefusedWhileTheChannelCloses) {
    auto& log = CaptureLogger::get();
    log.clear();
    Runtime rt;
    SenderRig rig(rt);
    rig.closing->store(true);
    auto [tx, rx] = core::make_queue<Bytes>(HANDLER_SEND_QUEUE_CAPACITY);
    ASSERT_EQ(tx.try_send(piece(' ', 3)), core::SendResult::Sent);
    core::TaskHandle task = rig.spawn_sender(std::move(rx));
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 5000ms));
    EXPECT_TRUE(log.any_contains("Failed to send instruction (channel: chan, conversation_id: conv, conn: 5): Channel is closing"));
    EXPECT_EQ(rig.mine->messages_sent(), 0u);
}

TEST(HandlerEventSinkClose, PayloadReasonAndNoticeEvenWhenTheSendFails) {
    struct Case {
        const char* name;
        HandlerEvent event;
        std::uint8_t reason;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"error", HandlerEvent{HandlerEvent::Error{"gone", std::nullopt}}, 22, "Failed to send CloseConnection for handler error (channel: chan, conversation_id: conv, conn: 5): "},
        {"disconnect", HandlerEvent{HandlerEvent::Disconnect{"bye"}}, 0, "Failed to send CloseConnection for disconnect (channel: chan, conversation_id: conv, conn: 5): "},
        {"threat", HandlerEvent{HandlerEvent::ThreatDetected{"critical", "exfiltration"}}, 23, "Failed to send CloseConnection for threat (channel: chan, conversation_id: conv, conn: 5): "},
    };
    for (const auto& c : cases) {
        for (bool fail : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fail ? ", send fails" : ""));
            auto& log = CaptureLogger::get();
            log.clear();
            Runtime rt;
            SenderRig rig(rt);
            auto s = rig.make_sink();
            auto& [rx, closed_tx, closed_rx, cell, sink] = s;
            if (fail) rig.mine->fail_next_sends(1);
            sink->dispatch_handler_event(c.event);
            // The notice does not wait for the send.
            ConnClosedNotice n;
            ASSERT_EQ(closed_rx.try_recv(n), core::PollState::Item);
            EXPECT_EQ(n.conn_no, kConn);
            EXPECT_EQ(n.channel_id, "chan");
            EXPECT_EQ(closed_rx.try_recv(n), core::PollState::Empty);
            if (fail) {
                EXPECT_TRUE(wait_until([&] { return log.any_contains(c.failure + "Failed to send data: injected send failure"); }));
                EXPECT_FALSE(log.any_contains("Failed to send data: Failed to send data"));  // one prefix
            } else {
                ASSERT_TRUE(rig.wait_frames(1));
                Frame f = rig.received()[0];
                EXPECT_EQ(f.conn_no, 0u);
                const std::vector<std::uint8_t> want = {0, 102, 0, 0, 0, kConn, c.reason};
                EXPECT_EQ(std::vector<std::uint8_t>(f.payload.begin(), f.payload.end()), want);
            }
            const bool threat = c.reason == 23;
            EXPECT_EQ(wait_until([&] { return cell->load() == CloseConnectionReason::SecurityThreat; }, threat ? 3000ms : 200ms),
                      threat);
        }
    }
}

TEST(HandlerEventSinkClose, InstructionEventQueuesAndClosedQueueDrops) {
    auto& log = CaptureLogger::get();
    log.clear();
    log::set_max_level(log::LevelFilter::Trace);
    {
        Runtime rt;
        SenderRig rig(rt);
        auto s = rig.make_sink();
        auto& [rx, closed_tx, closed_rx, cell, sink] = s;
        sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Instruction{bytes_of("5.mouse;")}});
        sink->dispatch_handler_event(HandlerEvent{HandlerEvent::SizeChange{800, 600}});
        sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Ready{"r1"}});
        EXPECT_TRUE(log.any_contains("Handler size change (channel: chan, conversation_id: conv, conn: 5): 800x600"));
        bool timed_out = false;
        std::optional<Bytes> got;
        rt.run_sync([&]() -> asio::awaitable<void> { got = co_await rx.recv_for(std::chrono::seconds(5), timed_out); });
        ASSERT_TRUE(got);
        EXPECT_EQ(got->to_string(), "5.mouse;");
        ConnClosedNotice n;
        EXPECT_EQ(closed_rx.try_recv(n), core::PollState::Empty);
        EXPECT_EQ(rig.mine->messages_sent(), 0u);  // Ready and SizeChange send nothing

        rx = core::QueueRx<Bytes>();  // the sender is gone
        sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Instruction{bytes_of("4.sync;")}});
        EXPECT_TRUE(wait_until([&] {
            return log.any_contains("Send queue closed (channel: chan, conversation_id: conv, conn: 5): channel closed");
        }));
    }
    log::set_max_level(log::LevelFilter::Debug);
}

}  // namespace
}  // namespace nqw::test
