#include "channel/conn_sync.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "test_support.hpp"

using namespace nqw::channel;
using namespace std::chrono_literals;
using nqw::test::IoPool;

TEST(UnboundedQueue, ItemsQueuedBeforeLastSenderGoesAreStillDelivered) {
    IoPool pool;
    auto [tx, rx] = make_unbounded_queue<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    tx.reset();
    tx2.reset();
    auto got = pool.run([](QueueReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;
    }(std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(UnboundedQueue, PushIsRefusedOnceReceiverIsGone) {
    auto [tx, rx] = make_unbounded_queue<int>();
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedQueue, WaitingReceiverWakesOnSendAndOnClose) {
    IoPool pool;
    auto [tx, rx] = make_unbounded_queue<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        tx.send(7);
        std::this_thread::sleep_for(50ms);
        tx.reset();
    });
    auto got = pool.run([](QueueReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;
    }(std::move(rx)));
    producer.join();
    EXPECT_EQ(got, std::vector<int>{7});
}

TEST(UnboundedQueue, PendingReceiveIsCancellable) {
    IoPool pool;
    auto [tx, rx] = make_unbounded_queue<int>();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(pool.io(), 50ms);
    auto r = pool.run([](QueueReceiver<int>& rx, asio::steady_timer& t) -> asio::awaitable<std::size_t> {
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

TEST(AsyncLatch, WaitForReportsTimeoutThenSet) {
    IoPool pool;
    AsyncLatch latch;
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
    auto [tx, rx] = make_unbounded_queue<int>();
    auto h = TaskHandle::spawn(pool.ex(), [](QueueReceiver<int> rx) -> asio::awaitable<void> {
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
