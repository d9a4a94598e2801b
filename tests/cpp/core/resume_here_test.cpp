// A wake-up that resumes its waiter on the waking thread saves a scheduler
// turn per hand-off. These pin down where it may do so and what it must
// keep: order, a flat stack, the waiter's strand and its io_context.
#include "core/queue.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/io_pool.hpp"
#include "common/wait_until.hpp"

using namespace nqw::core;
using namespace std::chrono_literals;
using nqw::test::IoPool;

namespace {

// The current stack position (a coroutine's own locals live in its frame).
[[gnu::noinline]] std::uintptr_t stack_position() {
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
}

struct Seen {
    int value = 0;
    std::thread::id thread;
    std::uintptr_t stack = 0;
};

struct Log {
    std::mutex m;
    std::vector<Seen> items;
    std::atomic<int> count{0};
    void add(int v) {
        std::lock_guard lock(m);
        items.push_back({v, std::this_thread::get_id(), stack_position()});
        count.store(int(items.size()));
    }
    std::vector<Seen> take() {
        std::lock_guard lock(m);
        return items;
    }
};

// Receives until the queue closes; answers each item on `reply` when given.
asio::awaitable<void> receiver(QueueRx<int> rx, std::shared_ptr<Log> log, std::optional<QueueTx<int>> reply) {
    while (auto v = co_await rx.recv()) {
        log->add(*v);
        if (reply) reply->send(*v, Resume::Here);
    }
}

void spawn_receiver(asio::any_io_executor ex, QueueRx<int> rx, std::shared_ptr<Log> log,
                    std::optional<QueueTx<int>> reply = std::nullopt) {
    asio::co_spawn(asio::make_strand(ex), receiver(std::move(rx), std::move(log), std::move(reply)), asio::detached);
}

}  // namespace

// One worker: a receiver woken Here has taken the item before send returns;
// a deferred one takes it on a later turn of the same worker.
TEST(ResumeHere, RunsAWaitingReceiverBeforeSendReturnsOnlyWhenAsked) {
    struct Case {
        Resume how;
        bool taken_at_return;
    };
    for (const Case c : {Case{Resume::Here, true}, Case{Resume::Deferred, false}}) {
        IoPool pool(1);
        auto [tx, rx] = make_queue<int>();
        auto log = std::make_shared<Log>();
        spawn_receiver(pool.ex(), std::move(rx), log);
        const bool taken = pool.run([](QueueTx<int> tx, std::shared_ptr<Log> log, Resume how) -> asio::awaitable<bool> {
            // One turn, so the receiver is parked in its receive.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            tx.send(1, how);
            co_return log->count.load() == 1;
        }(tx, log, c.how));
        EXPECT_EQ(taken, c.taken_at_return) << (c.how == Resume::Here ? "Here" : "Deferred");
        ASSERT_TRUE(nqw::test::wait_until([&] { return log->count.load() == 1; }, 5000ms));
        tx.reset();
    }
}

// A burst sent Here without the sender suspending, and a ping-pong where
// the receiver answers Here a sender that waits for each answer: every item
// in order, and the receiver always at the same stack depth (no chain of
// nested resumptions, however long the burst).
TEST(ResumeHere, BurstsAndPingPongKeepOrderAndAFlatStack) {
    constexpr int kItems = 20000;
    for (const bool ping_pong : {false, true}) {
        IoPool pool(2);
        auto [tx, rx] = make_queue<int>();
        auto [reply_tx, reply_rx] = make_queue<int>();
        auto log = std::make_shared<Log>();
        spawn_receiver(pool.ex(), std::move(rx), log,
                       ping_pong ? std::optional<QueueTx<int>>(reply_tx) : std::nullopt);
        reply_tx.reset();
        const bool all_answered = pool.run(
            [](QueueTx<int> tx, QueueRx<int> replies, bool ping_pong) -> asio::awaitable<bool> {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                for (int i = 0; i < kItems; ++i) {
                    tx.send(i, Resume::Here);
                    if (!ping_pong) continue;
                    auto answer = co_await replies.recv();
                    if (!answer || *answer != i) co_return false;
                }
                co_return true;
            }(std::move(tx), std::move(reply_rx), ping_pong));
        EXPECT_TRUE(all_answered);
        ASSERT_TRUE(nqw::test::wait_until([&] { return log->count.load() == kItems; }, 10000ms));
        auto seen = log->take();
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(seen[i].value, i) << "ping_pong " << ping_pong;
            // Depths only compare on one thread's stack.
            if (seen[i].thread != seen[0].thread) continue;
            lo = std::min(lo, seen[i].stack);
            hi = std::max(hi, seen[i].stack);
        }
        EXPECT_LT(hi - lo, 4096u) << "the receiver's stack grew with the burst (ping_pong " << ping_pong << ")";
    }
}

// A thread that is not one of the io_context's workers never runs the
// receiver itself (a stack callback thread must not run channel code).
TEST(ResumeHere, FromAForeignThreadTheReceiverRunsOnAWorker) {
    IoPool pool(2);
    auto [tx, rx] = make_queue<int>();
    auto log = std::make_shared<Log>();
    spawn_receiver(pool.ex(), std::move(rx), log);
    std::thread::id foreign;
    std::thread t([&, tx = tx]() mutable {
        foreign = std::this_thread::get_id();
        for (int i = 0; i < 100; ++i) tx.send(i, Resume::Here);
    });
    t.join();
    tx.reset();
    ASSERT_TRUE(nqw::test::wait_until([&] { return log->count.load() == 100; }, 5000ms));
    for (const auto& s : log->take()) EXPECT_NE(s.thread, foreign);
}

// A receiver whose strand another thread holds is queued on that strand,
// not run beside the holder.
TEST(ResumeHere, AReceiverWhoseStrandIsHeldWaitsForIt) {
    struct State {
        std::atomic<bool> parked{false}, holding{false}, holder_done{false}, ran_after_holder{false}, ended{false};
        std::atomic<int> ran{0};
    };
    IoPool pool(2);
    auto st = std::make_shared<State>();
    auto [tx, rx] = make_queue<int>();
    auto strand = asio::make_strand(pool.ex());
    asio::co_spawn(strand, [](QueueRx<int> rx, std::shared_ptr<State> st) -> asio::awaitable<void> {
        st->parked = true;
        while (auto v = co_await rx.recv()) {
            st->ran_after_holder = st->holder_done.load();
            ++st->ran;
        }
        st->ended = true;
    }(std::move(rx), st), asio::detached);
    ASSERT_TRUE(nqw::test::wait_until([&] { return st->parked.load(); }, 5000ms));
    auto release = std::make_shared<std::promise<void>>();
    asio::post(strand, [st, released = release->get_future().share()] {
        st->holding = true;
        released.wait();
        st->holder_done = true;
    });
    ASSERT_TRUE(nqw::test::wait_until([&] { return st->holding.load(); }, 5000ms));
    auto sent = std::make_shared<std::promise<int>>();
    auto ran_at_return = sent->get_future();
    asio::post(pool.io(), [st, sent, tx = tx] {
        tx.send(1, Resume::Here);
        sent->set_value(st->ran.load());
    });
    const bool returned = ran_at_return.wait_for(5s) == std::future_status::ready;
    release->set_value();
    ASSERT_TRUE(returned);
    EXPECT_EQ(ran_at_return.get(), 0) << "the receiver ran while another thread held its strand";
    ASSERT_TRUE(nqw::test::wait_until([&] { return st->ran.load() == 1; }, 5000ms));
    EXPECT_TRUE(st->ran_after_holder.load());
    tx.reset();
    ASSERT_TRUE(nqw::test::wait_until([&] { return st->ended.load(); }, 5000ms));
}
