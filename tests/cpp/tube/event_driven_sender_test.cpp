#include "tube/event_driven_sender.hpp"

#include "channel/backends/test_support.hpp"
#include "common/stack_like_pipe.hpp"
#include "common/wait_until.hpp"

namespace nqw::tube {
struct EventDrivenSenderTestAccess {
    static std::uint64_t watchdog_sleeps(const EventDrivenSender& s) {
        return s.watchdog_sleeps();
    }
};
}  // namespace nqw::tube

using namespace nqw;
using namespace nqw::tube;
using namespace std::chrono_literals;
using nqw::core::Latch;

namespace {

// A pipe whose sends can be held at a gate, refused, or left hanging.
class FakePipe : public channel::MessagePipe {
public:
    enum class Mode { Accept, Refuse, Hang };

    std::string label() const override { return "fake"; }
    channel::PipeState ready_state() const override { return channel::PipeState::Open; }
    std::size_t buffered_amount() const override { return 0; }
    std::size_t max_message_size() const override { return 1 << 30; }
    asio::awaitable<Status> send(Bytes message) override {
        core::Latch gate;
        Mode mode;
        {
            std::lock_guard lock(m_);
            gate = gate_;
            mode = mode_;
        }
        if (mode == Mode::Hang) {
            co_await core::Latch().wait();
        }
        co_await gate.wait();
        if (mode == Mode::Refuse) co_return Status::err("Failed to send data: refused");
        std::lock_guard lock(m_);
        sent_.push_back(message);
        co_return Status{};
    }
    void close() override {}
    void on_open(std::function<void()>) override {}
    void on_close(std::function<void()>) override {}
    void on_error(std::function<void(std::string)>) override {}
    void on_message(std::function<void(Bytes)>) override {}
    void on_buffered_amount_change(std::function<void(std::size_t)>) override {}

    void hold() {
        std::lock_guard lock(m_);
        gate_ = core::Latch();
    }
    void release() {
        core::Latch g;
        {
            std::lock_guard lock(m_);
            g = gate_;
        }
        g.set();
    }
    void set_mode(Mode m) {
        std::lock_guard lock(m_);
        mode_ = m;
    }
    std::vector<Bytes> sent() {
        std::lock_guard lock(m_);
        return sent_;
    }
    // Waits (bounded) until `n` messages went out.
    bool wait_sent(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (sent().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    std::mutex m_;
    core::Latch gate_ = [] {
        core::Latch open;
        open.set();
        return open;
    }();
    Mode mode_ = Mode::Accept;
    std::vector<Bytes> sent_;
};

Bytes bytes_of(std::size_t n, char c = 'x') { return Bytes::copy_from(std::string(n, c)); }

using nqw::test::wait_until;

}  // namespace

TEST(EventDrivenSender, WeightOfAMessage) {
    test::IoPool pool(1);
    auto s = EventDrivenSender::create(pool.ex(), std::make_shared<FakePipe>());
    struct Case {
        std::size_t len, weight;
    } cases[] = {{0, 1}, {1, 1}, {1000, 1000}, {524288, 524288}, {1000000, 524288}};
    for (auto c : cases) EXPECT_EQ(s.weight_of(c.len), c.weight) << c.len;
}

TEST(EventDrivenSender, MessagesGoOutInOrderAndTheBudgetComesBack) {
    test::IoPool pool;
    auto pipe = std::make_shared<FakePipe>();
    auto s = EventDrivenSender::create(pool.ex(), pipe);
    EXPECT_EQ(s.byte_budget(), 524288u);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.try_send(Bytes::copy_from(std::to_string(i))).ok());
    ASSERT_TRUE(s.try_send(Bytes()).ok());  // an empty message is still sent
    ASSERT_TRUE(pipe->wait_sent(51));
    auto sent = pipe->sent();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sent[i].to_string(), std::to_string(i));
    EXPECT_TRUE(sent[50].empty());
    EXPECT_TRUE(wait_until([&] { return s.bytes_queued() == 0; }));
    EXPECT_TRUE(s.can_send_immediate());
}

TEST(EventDrivenSender, BudgetCoversQueuedAndInFlightBytes) {
    test::IoPool pool;
    auto pipe = std::make_shared<FakePipe>();
    pipe->hold();
    auto s = EventDrivenSender::create(pool.ex(), pipe);
    ASSERT_TRUE(s.try_send(bytes_of(300000)).ok());  // in flight, held at the gate
    ASSERT_TRUE(s.try_send(bytes_of(224288)).ok());  // queued; budget now empty
    EXPECT_EQ(s.bytes_queued(), 524288u);
    EXPECT_TRUE(s.budget_exhausted());
    auto r = s.try_send(Bytes());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "DataChannel queue full");
    pipe->release();
    ASSERT_TRUE(pipe->wait_sent(2));
    EXPECT_TRUE(wait_until([&] { return s.bytes_queued() == 0; }));
}

TEST(EventDrivenSender, OversizedMessageNeedsTheWholeBudgetFree) {
    for (std::size_t big : {std::size_t(524288), std::size_t(1000000)}) {
        SCOPED_TRACE(big);
        test::IoPool pool;
        auto pipe = std::make_shared<FakePipe>();
        pipe->hold();
        auto s = EventDrivenSender::create(pool.ex(), pipe);
        ASSERT_TRUE(s.try_send(bytes_of(1)).ok());
        EXPECT_EQ(s.try_send(bytes_of(big)).message(), "DataChannel queue full");
        // `send` waits until the held byte is out, then queues the big one.
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            pipe->release();
        });
        EXPECT_TRUE(pool.run(s.send(bytes_of(big))).ok());
        releaser.join();
        ASSERT_TRUE(pipe->wait_sent(2));
        EXPECT_EQ(pipe->sent()[1].size(), big);  // sent whole, never cut
    }
}

TEST(EventDrivenSender, FailedSendClosesTheSenderForGood) {
    test::IoPool pool;
    auto& logs = test::logger();
    auto pipe = std::make_shared<FakePipe>();
    pipe->hold();
    pipe->set_mode(FakePipe::Mode::Refuse);
    auto s = EventDrivenSender::create(pool.ex(), pipe);
    ASSERT_TRUE(s.try_send(bytes_of(524288)).ok());
    // A send waiting for budget sees the close.
    auto waiting = std::async(std::launch::async, [&] { return pool.run(s.send(bytes_of(10))); });
    std::this_thread::sleep_for(50ms);
    pipe->release();
    Status st = waiting.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "DataChannel closed");
    EXPECT_EQ(s.try_send(bytes_of(1)).message(), "DataChannel closed");
    EXPECT_TRUE(s.is_closed());
    EXPECT_TRUE(logs.any("Actor send failed, closing channel: Failed to send data: refused", log::Level::Debug));
}

TEST(EventDrivenSender, StalledSendClosesTheSender) {
    test::IoPool pool;
    auto& logs = test::logger();
    auto pipe = std::make_shared<FakePipe>();
    pipe->set_mode(FakePipe::Mode::Hang);
    auto s = EventDrivenSender::create(pool.ex(), pipe, kEventSenderCapacity, nullptr, 100ms);
    ASSERT_TRUE(s.try_send(bytes_of(5)).ok());
    EXPECT_TRUE(wait_until([&] { return s.is_closed(); }));
    EXPECT_EQ(s.try_send(bytes_of(1)).message(), "DataChannel closed");
    EXPECT_TRUE(logs.any("Actor dc.send() timed out after 30s, closing channel", log::Level::Debug));
}

// The watchdog sleeps while nothing is in flight: a send that stalls after
// the sender has sat idle still closes it.
TEST(EventDrivenSender, StalledSendAfterAnIdleSpellClosesTheSender) {
    struct Case {
        const char* name;
        int sent_before;  // messages that went through before the one that stalls
        bool asleep_first;  // the watchdog has gone to sleep before the stalling send
    } cases[] = {{"at once after one", 1, false}, {"asleep after one", 1, true}, {"asleep after several", 5, true}};
    for (const auto& c : cases) {
        test::IoPool pool;
        auto pipe = std::make_shared<FakePipe>();
        auto s = EventDrivenSender::create(pool.ex(), pipe, kEventSenderCapacity, nullptr, 100ms);
        for (int i = 0; i < c.sent_before; ++i) ASSERT_TRUE(s.try_send(bytes_of(5)).ok()) << c.name;
        ASSERT_TRUE(pipe->wait_sent(static_cast<std::size_t>(c.sent_before))) << c.name;
        EXPECT_FALSE(s.is_closed()) << c.name;
        if (c.asleep_first) {
            ASSERT_TRUE(wait_until([&] { return EventDrivenSenderTestAccess::watchdog_sleeps(s) > 0; })) << c.name;
        }
        pipe->set_mode(FakePipe::Mode::Hang);
        ASSERT_TRUE(s.try_send(bytes_of(5)).ok()) << c.name;
        EXPECT_TRUE(wait_until([&] { return s.is_closed(); })) << c.name;
    }
}

TEST(EventDrivenSender, ClosingFlagRefusesEvenWithFreeBudget) {
    test::IoPool pool;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto s = EventDrivenSender::create(pool.ex(), std::make_shared<FakePipe>(), kEventSenderCapacity, flag);
    EXPECT_TRUE(s.try_send(bytes_of(1)).ok());
    flag->store(true);
    EXPECT_EQ(s.try_send(bytes_of(1)).message(), "DataChannel closed");
    EXPECT_EQ(pool.run(s.send(bytes_of(1))).message(), "DataChannel closed");
}

TEST(EventDrivenSender, ManyProducersNeverOvercommitTheBudget) {
    test::IoPool pool(4);
    auto pipe = std::make_shared<FakePipe>();
    pipe->hold();
    auto s = EventDrivenSender::create(pool.ex(), pipe);
    std::atomic<std::size_t> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (s.try_send(bytes_of(1000)).ok()) accepted += 1000;
        });
    for (auto& t : producers) t.join();
    EXPECT_LE(accepted.load(), 524288u);
    EXPECT_EQ(accepted.load(), s.bytes_queued());
    pipe->release();
    EXPECT_TRUE(pipe->wait_sent(accepted / 1000));
}

// Senders queued for budget are woken one at a time; every one of them must
// still get through once the budget returns, or all see the close.
TEST(EventDrivenSender, EveryWaitingSenderGetsThroughOrSeesTheClose) {
    struct Case {
        const char* name;
        FakePipe::Mode mode;
        bool expect_ok;
    };
    const Case cases[] = {
        {"budget returns", FakePipe::Mode::Accept, true},
        {"pipe fails", FakePipe::Mode::Refuse, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::IoPool pool(4);
        auto pipe = std::make_shared<FakePipe>();
        pipe->hold();
        pipe->set_mode(c.mode);
        auto s = std::make_shared<EventDrivenSender>(EventDrivenSender::create(pool.ex(), pipe));
        ASSERT_TRUE(s->try_send(bytes_of(524288)).ok());
        constexpr int kWaiters = 48;
        std::vector<std::future<Status>> waiting;
        for (int i = 0; i < kWaiters; ++i) {
            std::size_t size = 1000 + std::size_t(i) * 4000;  // some need most of the budget
            waiting.push_back(std::async(std::launch::async, [&pool, s, size] { return pool.run(s->send(bytes_of(size))); }));
        }
        std::this_thread::sleep_for(50ms);
        pipe->release();
        int ok = 0, closed = 0;
        for (auto& f : waiting) {
            Status st = f.get();
            if (st.ok()) ++ok;
            else if (st.message() == "DataChannel closed") ++closed;
        }
        if (c.expect_ok) {
            EXPECT_EQ(ok, kWaiters);
            EXPECT_TRUE(pipe->wait_sent(kWaiters + 1));
            EXPECT_TRUE(wait_until([&] { return s->bytes_queued() == 0; }));
        } else {
            EXPECT_EQ(closed, kWaiters);
        }
    }
}

namespace {

using BufferingPipe = test::StackLikePipe;

asio::awaitable<Status> send_stream(EventDrivenSender& s, std::size_t total, std::size_t chunk,
                                    std::atomic<std::size_t>& queued) {
    for (std::size_t off = 0; off < total; off += chunk) {
        std::string part(std::min(chunk, total - off), '\0');
        for (std::size_t i = 0; i < part.size(); ++i) part[i] = char((off + i) * 7 % 251);
        Status st = co_await s.send(Bytes::copy_from(part));
        if (!st) co_return st;
        queued += part.size();
    }
    co_return Status{};
}

}  // namespace

// A stream faster than the link: the stack takes each message at once into
// its send buffer and refuses all once that would pass 16 MiB. The sender
// must hold back before that point rather than fail and lose the stream.
TEST(EventDrivenSender, HoldsBackWhileThePipeBufferIsFullInsteadOfOverfillingIt) {
    test::IoPool pool(2);
    auto pipe = std::make_shared<BufferingPipe>();
    auto s = EventDrivenSender::create(pool.ex(), pipe);
    constexpr std::size_t kTotal = 24u << 20, kChunk = 65536;
    std::atomic<std::size_t> queued{0};
    auto producer = std::async(std::launch::async, [&] { return pool.run(send_stream(s, kTotal, kChunk, queued)); });

    // Nothing drains until the sender stops by itself: held back by the
    // pipe, or closed because the pipe refused a message.
    ASSERT_TRUE(wait_until([&] { return pipe->waited_on() || s.is_closed(); }, 10s));
    EXPECT_FALSE(s.is_closed()) << "the pipe refused a message after " << pipe->delivered() << " bytes";
    EXPECT_LE(pipe->peak(), channel::PIPE_SEND_HIGH_WATER);
    // Then the link drains step by step until the whole stream is through.
    for (int step = 0; step < 100 && pipe->delivered() < kTotal && !s.is_closed(); ++step) {
        const std::size_t before = pipe->delivered();
        pipe->drain();
        ASSERT_TRUE(wait_until(
            [&] {
                const std::size_t now = pipe->delivered();
                return s.is_closed() || now == kTotal || (now > before && pipe->waited_on());
            },
            10s));
    }
    Status st = producer.get();
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(pipe->refused(), 0);
    EXPECT_EQ(pipe->delivered(), kTotal);
    EXPECT_LE(pipe->peak(), channel::PIPE_SEND_HIGH_WATER);
    std::uint64_t want = 0;
    for (std::size_t i = 0; i < kTotal; ++i) want = want * 31 + std::uint8_t(i * 7 % 251);
    EXPECT_EQ(pipe->checksum(), want);
    EXPECT_FALSE(s.is_closed());
}

namespace {

// `total` bytes of connection `conn` in messages of `chunk`, each starting
// with `tag` and then its number (mod 100), so the order shows at the pipe.
asio::awaitable<Status> send_tagged(EventDrivenSender& s, std::uint32_t conn, char tag, std::size_t total,
                                    std::size_t chunk) {
    std::size_t n = 0;
    for (std::size_t off = 0; off < total; off += chunk, ++n) {
        std::string part(std::min(chunk, total - off), char(n % 100));
        part[0] = tag;
        Status st = co_await s.send(Bytes::copy_from(part), conn);
        if (!st) co_return st;
    }
    co_return Status{};
}

}  // namespace

// What the sender keeps in the pipe's buffer follows what the path carries,
// or once known what it delivers, between the floor and the cap; an unknown
// path keeps the cap.
TEST(EventDrivenSender, FillsThePipeUpToTheMarkItsPathGives) {
    struct Case {
        const char* what;
        std::size_t path_window;
        std::size_t path_rate = 0;
    };
    const Case cases[] = {{"unknown path", 0},
                          {"a start-up window", 12000},
                          {"a 20 ms WAN path", 900000},
                          {"a 20 ms path at 70 MB/s, its window at the cap", 5u << 20, 70'000'000}};
    constexpr std::size_t kChunk = 16384, kTotal = 8u << 20;
    for (const auto& c : cases) {
        test::IoPool pool(2);
        auto pipe = std::make_shared<BufferingPipe>();
        pipe->set_path_window(c.path_window);
        pipe->set_path_rate(c.path_rate);
        auto s = EventDrivenSender::create(pool.ex(), pipe);
        std::atomic<std::size_t> queued{0};
        auto producer = std::async(std::launch::async, [&] { return pool.run(send_stream(s, kTotal, kChunk, queued)); });
        const std::size_t mark = channel::pipe_high_water(c.path_window, c.path_rate);
        // Each fill stops within one message of the mark, never past it.
        for (int step = 0; step < 1000 && pipe->delivered() < kTotal && !s.is_closed(); ++step) {
            ASSERT_TRUE(wait_until(
                [&] {
                    return pipe->delivered() == kTotal || s.is_closed() ||
                           (pipe->waited_on() && pipe->buffered_amount() + kChunk > mark);
                },
                10s))
                << c.what << ": buffered " << pipe->buffered_amount() << " of a mark of " << mark;
            EXPECT_LE(pipe->peak(), mark) << c.what;
            pipe->drain();
        }
        Status st = producer.get();
        EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
        EXPECT_EQ(pipe->delivered(), kTotal) << c.what;
        EXPECT_LE(pipe->peak(), mark) << c.what;
    }
}

// Bulk of one connection queued in the sender while the pipe is full; a
// small message of another connection queued after it goes out within a
// turn once the pipe drains, and the bulk keeps its own order.
TEST(EventDrivenSender, ASmallMessageOvertakesAnotherConnectionsQueuedBulk) {
    test::IoPool pool(2);
    auto pipe = std::make_shared<BufferingPipe>();
    pipe->set_path_window(1);  // the floor
    constexpr std::size_t kChunk = 16384, kBulk = 2u << 20;
    auto s = EventDrivenSender::create(pool.ex(), pipe, 4 * kBulk);  // nobody waits for budget
    Status bulk_st = pool.run(send_tagged(s, 1, 'b', kBulk, kChunk));
    ASSERT_TRUE(bulk_st.ok()) << bulk_st.message();
    ASSERT_TRUE(wait_until([&] { return pipe->waited_on(); }, 10s));
    const std::size_t held = pipe->firsts().size();
    ASSERT_LT(held * kChunk, kBulk / 2) << "the pipe took most of the bulk before filling";

    const std::string request = "S-request";
    ASSERT_TRUE(s.try_send(Bytes::copy_from(request), 2).ok());
    const std::size_t total = kBulk + request.size();
    const std::size_t mark = channel::pipe_high_water(1);
    for (int step = 0; step < 1000 && pipe->delivered() < total; ++step) {
        pipe->drain();
        ASSERT_TRUE(wait_until(
            [&] { return pipe->delivered() == total || (pipe->waited_on() && pipe->buffered_amount() + kChunk > mark); },
            10s));
    }
    const std::string order = pipe->firsts();
    ASSERT_EQ(order.size(), kBulk / kChunk + 1);
    const auto at = order.find('S');
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(at, held + 1) << "the small message waited behind " << (at - held) << " queued bulk messages";
    // Every byte as sent, the bulk's messages in their order around it.
    std::uint64_t want = 0;
    auto add = [&](const std::string& m) {
        for (char ch : m) want = want * 31 + std::uint8_t(ch);
    };
    for (std::size_t i = 0, n = 0; i < order.size(); ++i) {
        if (i == at) {
            add(request);
            continue;
        }
        std::string part(kChunk, char(n++ % 100));
        part[0] = 'b';
        add(part);
    }
    EXPECT_EQ(pipe->checksum(), want);
}
