#include "core/cancellation_token.hpp"
#include "core/queue.hpp"
#include "core/task_handle.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "common/io_pool.hpp"

using namespace nqw::core;
using namespace std::chrono_literals;
using nqw::test::IoPool;

TEST(UnboundedQueue, ItemsQueuedBeforeLastSenderGoesAreStillDelivered) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    tx.reset();
    tx2.reset();
    auto got = pool.run([](QueueRx<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;
    }(std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(UnboundedQueue, PushIsRefusedOnceReceiverIsGone) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedQueue, WaitingReceiverWakesOnSendAndOnClose) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        tx.send(7);
        std::this_thread::sleep_for(50ms);
        tx.reset();
    });
    auto got = pool.run([](QueueRx<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;
    }(std::move(rx)));
    producer.join();
    EXPECT_EQ(got, std::vector<int>{7});
}

TEST(UnboundedQueue, PendingReceiveIsCancellable) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(pool.io(), 50ms);
    auto r = pool.run([](QueueRx<int>& rx, asio::steady_timer& t) -> asio::awaitable<std::size_t> {
        auto v = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
        co_return v.index();
    }(rx, t));
    EXPECT_EQ(r, 1u);  // the timer won, the receive was cancelled
    // The queue still works after the cancelled wait.
    tx.send(3);
    auto x = pool.run(rx.recv());
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, 3);
}

TEST(Latch, WaitForReportsTimeoutThenSet) {
    IoPool pool;
    Latch latch;
    EXPECT_FALSE(pool.run(latch.wait_for(30ms)));
    std::thread setter([latch]() mutable {
        std::this_thread::sleep_for(30ms);
        latch.set();
    });
    EXPECT_TRUE(pool.run(latch.wait_for(5s)));
    setter.join();
    // Once set, waits complete at once.
    EXPECT_TRUE(pool.run(latch.wait_for(0ms)));
}

TEST(CancellationToken, EveryCopyObservesOneCancel) {
    IoPool pool;
    CancellationToken a;
    CancellationToken b = a;
    EXPECT_FALSE(b.is_cancelled());
    a.cancel();
    EXPECT_TRUE(b.is_cancelled());
    pool.run(b.cancelled());
}

TEST(TaskHandle, JoinOutcomes) {
    IoPool pool;
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> body;
        TaskHandle::Outcome want;
        std::string error_part;
    };
    std::vector<Case> cases = {
        {"completes", []() -> asio::awaitable<void> { co_return; }, TaskHandle::Outcome::Completed, ""},
        {"throws",
         []() -> asio::awaitable<void> {
             throw std::runtime_error("boom");
             co_return;
         },
         TaskHandle::Outcome::Failed, "boom"},
        {"overruns",
         []() -> asio::awaitable<void> {
             asio::steady_timer t(co_await asio::this_coro::executor, 10s);
             co_await t.async_wait(asio::use_awaitable);
         },
         TaskHandle::Outcome::TimedOut, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = TaskHandle::spawn(pool.ex(), c.body());
        auto r = pool.run(h.join_for(300ms));
        EXPECT_EQ(r.outcome, c.want);
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        h.abort();
    }
}

TEST(TaskHandle, AbortWakesATaskBlockedInAQueueReceive) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>();
    auto h = TaskHandle::spawn(pool.ex(), [](QueueRx<int> rx) -> asio::awaitable<void> {
        co_await rx.recv();
    }(std::move(rx)));
    EXPECT_EQ(pool.run(h.join_for(50ms)).outcome, TaskHandle::Outcome::TimedOut);
    h.abort();
    auto r = pool.run(h.join_for(2s));
    EXPECT_EQ(r.outcome, TaskHandle::Outcome::Failed);
    EXPECT_EQ(r.error, "task was cancelled");
    EXPECT_TRUE(h.is_finished());
    h.abort();  // harmless once finished
}

// A loop that starts a task per item (the listener, per accepted client)
// must not run each task's first steps itself before it takes the next item.
// One worker thread: a task that started inline has run before spawn returns.
TEST(TaskHandle, SpawnOnAWorkerReturnsBeforeTheTaskRuns) {
    IoPool pool(1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto seen = pool.run([](asio::any_io_executor ex, std::shared_ptr<std::atomic<bool>> ran)
                             -> asio::awaitable<std::pair<bool, TaskHandle::Outcome>> {
        auto h = TaskHandle::spawn(ex, [](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
            r->store(true);
            co_return;
        }(ran));
        const bool ran_at_return = ran->load();
        auto joined = co_await h.join_for(5s);
        co_return std::pair{ran_at_return, joined.outcome};
    }(pool.ex(), ran));
    EXPECT_FALSE(seen.first) << "the task ran inside spawn";
    EXPECT_EQ(seen.second, TaskHandle::Outcome::Completed);
    EXPECT_TRUE(ran->load());
}

TEST(BoundedQueue, FullRefusesThenAsyncSendWaitsForRoom) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>(1);
    EXPECT_EQ(tx.try_send(1), SendResult::Sent);
    EXPECT_EQ(tx.try_send(2), SendResult::Full);
    EXPECT_FALSE(tx.send(2));
    // The waiting send completes only once the receiver took the first item.
    auto sender = TaskHandle::spawn(pool.ex(), [](QueueTx<int> t) -> asio::awaitable<void> {
        const bool sent = co_await t.async_send(2);
        if (!sent) throw std::runtime_error("refused");
    }(tx));
    EXPECT_EQ(pool.run(sender.join_for(50ms)).outcome, TaskHandle::Outcome::TimedOut);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_EQ(pool.run(sender.join_for(5s)).outcome, TaskHandle::Outcome::Completed);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
    EXPECT_EQ(rx.size(), 0u);
}

TEST(BoundedQueue, ClosingTheReceiverReleasesAWaitingSender) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>(1);
    ASSERT_TRUE(tx.send(1));
    auto sender = TaskHandle::spawn(pool.ex(), [](QueueTx<int> t) -> asio::awaitable<void> {
        const bool sent = co_await t.async_send(2);
        if (sent) throw std::runtime_error("sent into a closed queue");
    }(tx));
    EXPECT_EQ(pool.run(sender.join_for(50ms)).outcome, TaskHandle::Outcome::TimedOut);
    rx.close();
    auto r = pool.run(sender.join_for(5s));
    EXPECT_EQ(r.outcome, TaskHandle::Outcome::Completed) << r.error;
    EXPECT_EQ(tx.try_send(3), SendResult::Closed);
}

TEST(Queue, PollStatesAndRecvFor) {
    IoPool pool;
    auto [tx, rx] = make_queue<int>();
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), PollState::Empty);
    bool timed_out = false;
    auto none = pool.run([](QueueRx<int>& r, bool& to) -> asio::awaitable<std::optional<int>> {
        co_return co_await r.recv_for(20ms, to);
    }(rx, timed_out));
    EXPECT_FALSE(none);
    EXPECT_TRUE(timed_out);
    std::thread producer([&tx] { tx.send(5); });
    auto got = pool.run([](QueueRx<int>& r, bool& to) -> asio::awaitable<std::optional<int>> {
        co_return co_await r.recv_for(5s, to);
    }(rx, timed_out));
    producer.join();
    EXPECT_EQ(got, std::optional<int>(5));
    EXPECT_FALSE(timed_out);
    tx.reset();
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(rx.try_recv(v), PollState::Closed);
}

// One wake-up shared by two queues and a latch, as a loop that polls
// several sources waits: every source's event pokes it, also one that
// happened before the wait began.
TEST(Notify, OneListenerWakesForEverySource) {
    IoPool pool;
    auto [atx, arx] = make_queue<int>();
    auto [btx, brx] = make_queue<int>();
    Latch stop;
    auto wake = std::make_shared<Notify>(pool.ex());
    arx.set_listener(wake);
    brx.set_listener(wake);
    stop.subscribe(wake);
    struct Case {
        const char* name;
        std::function<void()> event;
        std::function<bool()> seen;
    };
    int v = 0;
    const Case cases[] = {
        {"push on the first queue", [&] { atx.send(1); }, [&] { return arx.try_recv(v) == PollState::Item; }},
        {"push on the second queue", [&] { btx.send(2); }, [&] { return brx.try_recv(v) == PollState::Item; }},
        {"last sender of a queue leaves", [&] { atx.reset(); }, [&] { return arx.try_recv(v) == PollState::Closed; }},
        {"latch set", [&] { stop.set(); }, [&] { return stop.is_set(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread t(c.event);
        t.join();
        EXPECT_TRUE(pool.run(wake->wait_for(5s)));
        EXPECT_TRUE(c.seen());
        EXPECT_FALSE(pool.run(wake->wait_for(1ms))) << "one event leaves one permit";
    }
    // A latch already set pokes a late subscriber at once.
    auto late = std::make_shared<Notify>(pool.ex());
    stop.subscribe(late);
    EXPECT_TRUE(pool.run(late->wait_for(5s)));
}

TEST(Notify, CancelledWaitThrowsOperationAborted) {
    IoPool pool;
    Notify n(pool.ex());
    auto h = TaskHandle::spawn(pool.ex(), n.wait());
    EXPECT_EQ(pool.run(h.join_for(30ms)).outcome, TaskHandle::Outcome::TimedOut);
    h.abort();
    auto r = pool.run(h.join_for(5s));
    EXPECT_EQ(r.outcome, TaskHandle::Outcome::Failed);
    EXPECT_EQ(r.error, "task was cancelled");
}

// A wait that timed out or was cancelled leaves the wake-up working: the run
// loop and the handler batcher wait on one Notify again and again.
TEST(Notify, WakesAfterATimedOutOrCancelledWait) {
    IoPool pool;
    struct Case {
        const char* name;
        std::function<void(Notify&)> spoil;
    };
    const Case cases[] = {
        {"timed out", [&](Notify& n) { EXPECT_FALSE(pool.run(n.wait_for(1ms))); }},
        {"cancelled",
         [&](Notify& n) {
             auto h = TaskHandle::spawn(pool.ex(), n.wait());
             EXPECT_EQ(pool.run(h.join_for(20ms)).outcome, TaskHandle::Outcome::TimedOut);
             h.abort();
             EXPECT_EQ(pool.run(h.join_for(5s)).outcome, TaskHandle::Outcome::Failed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notify n(pool.ex());
        for (int round = 0; round < 3; ++round) {
            c.spoil(n);
            n.notify();
            EXPECT_TRUE(pool.run(n.wait_for(5s))) << "round " << round;
        }
    }
}

// A coroutine still waiting when its io_context goes is destroyed with it,
// as it is while it waits on any asio operation: its frame (and what the
// frame holds) is freed, not kept alive by the wake-up that holds it.
TEST(Notify, WaitLeftPendingAtShutdownFreesItsCoroutine) {
    std::weak_ptr<int> held;
    {
        asio::io_context io;
        auto sentinel = std::make_shared<int>(7);
        held = sentinel;
        auto waiter = [](std::shared_ptr<int> keep, std::shared_ptr<Notify> n) -> asio::awaitable<void> {
            co_await n->wait();
            (void)keep;
        };
        auto n = std::make_shared<Notify>(io.get_executor());
        asio::co_spawn(io, waiter(std::move(sentinel), n), asio::detached);
        n.reset();
        io.poll();
        ASSERT_FALSE(held.expired()) << "the coroutine waits";
    }
    EXPECT_TRUE(held.expired());
}

// The same for a latch, however the wait holds it: a coroutine waiting on a
// latch its own frame keeps (as a task's join keeps the task's state), with
// or without a limit, and a registration whose callback keeps the latch.
TEST(Latch, WaitLeftPendingAtShutdownFreesWhatItHolds) {
    enum class Wait { Plain, Bounded, OnSet };
    for (Wait how : {Wait::Plain, Wait::Bounded, Wait::OnSet}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::weak_ptr<int> held;
        {
            asio::io_context io;
            auto sentinel = std::make_shared<int>(7);
            held = sentinel;
            auto latch = std::make_shared<Latch>();
            if (how == Wait::OnSet) {
                latch->on_set(io.get_executor(), [latch, sentinel] { (void)sentinel; });
            } else {
                auto waiter = [](std::shared_ptr<Latch> l, std::shared_ptr<int> keep, bool bounded) -> asio::awaitable<void> {
                    if (bounded)
                        (void)co_await l->wait_for(1h);
                    else
                        co_await l->wait();
                    (void)keep;
                };
                asio::co_spawn(io, waiter(latch, std::move(sentinel), how == Wait::Bounded), asio::detached);
            }
            sentinel.reset();
            latch.reset();
            io.poll();
            ASSERT_FALSE(held.expired()) << "the wait is pending";
        }
        EXPECT_TRUE(held.expired());
    }
}
