#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>

#include "core/block_on.hpp"
#include "core/queue.hpp"

using namespace nqw::core;
using namespace std::chrono_literals;

namespace {
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto nl = s.find('\n', start);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> shutdown_lines() {
    testing::internal::CaptureStderr();
    shutdown_runtime_sync();
    return lines_of(testing::internal::GetCapturedStderr());
}

struct EnvGuard {
    explicit EnvGuard(const char* n) : name(n) {}
    ~EnvGuard() { unsetenv(name); }
    const char* name;
};
}  // namespace

TEST(Runtime, ShutdownWithoutRuntimeWritesThreeLines) {
    shutdown_runtime_sync();  // whatever an earlier case left
    EXPECT_EQ(shutdown_lines(),
              (std::vector<std::string>{"RUNTIME: Python-initiated shutdown requested",
                                        "RUNTIME: Synchronous force shutdown requested",
                                        "RUNTIME: Sync force shutdown - no runtime to shutdown"}));
}

TEST(Runtime, CleanShutdownThenANewRuntime) {
    auto first = get_runtime();
    auto id = first->id();
    EXPECT_EQ(get_runtime(), first);
    first.reset();
    EXPECT_EQ(shutdown_lines(),
              (std::vector<std::string>{
                  "RUNTIME: Python-initiated shutdown requested",
                  "RUNTIME: Synchronous force shutdown requested",
                  "RUNTIME: Performing synchronous shutdown",
                  "RUNTIME: Clean synchronous shutdown - no other references",
                  "RUNTIME: Synchronous shutdown complete - threads terminated cleanly"}));
    auto second = get_runtime();
    EXPECT_NE(second->id(), id);
    second.reset();
    shutdown_runtime_sync();
}

TEST(Runtime, ConcurrentFirstCallsShareOneRuntime) {
    shutdown_runtime_sync();
    std::vector<std::future<RuntimeRef>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, get_runtime));
    auto a = calls[0].get();
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), a);
    a.reset();
    shutdown_runtime_sync();
}

TEST(Runtime, HolderReleasedWithinGraceTakesDelayedPath) {
    auto held = get_runtime();
    auto releaser = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        held.reset();
    });
    auto lines = shutdown_lines();
    releaser.get();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3],
              "RUNTIME: Synchronous shutdown - runtime has 1 other references, forcing shutdown "
              "anyway");
    EXPECT_EQ(lines[4], "RUNTIME: Delayed synchronous shutdown - references dropped");
    EXPECT_EQ(lines[5], "RUNTIME: Delayed synchronous shutdown complete - threads terminated");
}

TEST(Runtime, ForcedPathLeavesHeldRuntimeRunning) {
    auto held = get_runtime();
    auto lines = shutdown_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4],
              "RUNTIME: FORCE SYNCHRONOUS SHUTDOWN - 2 references still exist, but proceeding "
              "anyway");
    EXPECT_EQ(lines[5],
              "RUNTIME: Force synchronous shutdown complete - runtime dropped with remaining "
              "references");
    // The old runtime still runs tasks, and a second one is built beside it.
    auto fresh = get_runtime();
    EXPECT_NE(fresh, held);
    int v = block_on(held, []() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(v, 7);
    held.reset();
    fresh.reset();
    shutdown_runtime_sync();
}

TEST(Runtime, WorkerCountFromEnvironment) {
    EnvGuard g(kWorkerThreadsEnv);
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"4", 4},      {"+4", 4},        {"0", std::nullopt},  {"-1", std::nullopt},
        {"abc", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {" 4", std::nullopt},
        {"4 ", std::nullopt},  {"123456789012345678901", std::nullopt},
    };
    for (const auto& c : cases) {
        setenv(kWorkerThreadsEnv, c.text, 1);
        EXPECT_EQ(worker_count_from_env(), c.want) << '"' << c.text << '"';
    }
    unsetenv(kWorkerThreadsEnv);
    EXPECT_EQ(worker_count_from_env(), std::nullopt);

    shutdown_runtime_sync();
    setenv(kWorkerThreadsEnv, "3", 1);
    EXPECT_EQ(get_runtime()->worker_count(), 3u);
    shutdown_runtime_sync();
    setenv(kWorkerThreadsEnv, "2", 1);  // read again at each build
    EXPECT_EQ(get_runtime()->worker_count(), 2u);
    shutdown_runtime_sync();
}

TEST(Runtime, LastReferenceDroppedOnItsOwnWorker) {
    shutdown_runtime_sync();
    std::promise<void> dropped;
    {
        auto rt = get_runtime();
        auto* raw = rt.get();
        shutdown_runtime_sync();  // forced: we still hold it
        raw->spawn([](RuntimeRef self, std::promise<void>& done) -> asio::awaitable<void> {
            self.reset();  // the runtime is destroyed here, on its own worker
            done.set_value();
            co_return;
        }(std::move(rt), dropped));
    }
    EXPECT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, ShutdownIsBoundedWhenATaskBlocksItsWorker) {
    shutdown_runtime_sync();
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    {
        auto rt = get_runtime();
        asio::post(rt->io_context(), [&] {
            started = true;
            while (!release.load()) std::this_thread::sleep_for(5ms);
        });
        for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(2ms);
    }
    auto start = std::chrono::steady_clock::now();
    shutdown_runtime_sync();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 8s);
    release = true;
    // The detached worker ends once its task returns.
    std::this_thread::sleep_for(50ms);
}

TEST(Runtime, BuildFailureMarksSlotAndNextCallRebuilds) {
    shutdown_runtime_sync();

    nqw::core::test_hooks::fail_next_runtime_build();
    EXPECT_THROW(get_runtime(), std::runtime_error);
    testing::internal::CaptureStderr();
    auto rt = get_runtime();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rt, nullptr);
    EXPECT_EQ(err, "RUNTIME: Lock was poisoned, recovering...\n");
    rt.reset();
    auto lines = shutdown_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "RUNTIME: Lock was poisoned during sync shutdown, recovering...");
}

TEST(Runtime, BuildHookRunsOnEveryNewRuntime) {
    shutdown_runtime_sync();
    static std::atomic<int> built{0};
    on_runtime_built([](const RuntimeRef&) { ++built; });
    int before = built.load();
    get_runtime();
    get_runtime();
    EXPECT_EQ(built.load(), before + 1);
    shutdown_runtime_sync();
    get_runtime();
    EXPECT_EQ(built.load(), before + 2);
    shutdown_runtime_sync();
}

TEST(BlockOn, ResultsErrorsAndRefusalOnWorker) {
    auto rt = get_runtime();
    EXPECT_EQ(block_on(rt, []() -> asio::awaitable<int> { co_return 41 + 1; }()), 42);
    EXPECT_THROW(block_on(rt,
                          []() -> asio::awaitable<int> {
                              throw std::logic_error("boom");
                              co_return 0;
                          }()),
                 std::logic_error);
    // From a worker the plain bridge refuses at once.
    bool refused = block_on(rt, [](RuntimeRef r) -> asio::awaitable<bool> {
        try {
            block_on(r, []() -> asio::awaitable<void> { co_return; }());
        } catch (const BlockInsideRuntime&) {
            co_return true;
        }
        co_return false;
    }(rt));
    EXPECT_TRUE(refused);
}

TEST(BlockOn, SpawnAndWaitTimesOutWithoutCancelling) {
    auto rt = get_runtime();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto slow = [](std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::use_awaitable);
        *f = true;
        co_return 1;
    };
    EXPECT_THROW(spawn_and_wait(rt->executor(), slow(finished), 20ms), WaitTimedOut);
    for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*finished);
    EXPECT_EQ(spawn_and_wait(rt->executor(), slow(finished), 5s), 1);
}

TEST(Mpsc, DeliversInOrderAndEndsWhenSendersGone) {
    auto rt = get_runtime();
    auto [tx, rx] = make_queue<int>();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));  // before the consumer starts
    auto tx2 = tx;
    auto consumer = [](QueueRx<int> r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await r.recv()) got.push_back(*v);
        co_return got;
    };
    auto fut = asio::co_spawn(rt->executor(), consumer(std::move(rx)), asio::use_future);
    std::thread producer([s = std::move(tx2)] {
        for (int i = 3; i < 1000; ++i) s.send(i);
    });
    producer.join();
    tx.reset();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto got = fut.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Mpsc, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_queue<std::string>();
    EXPECT_TRUE(tx.send("a"));
    rx.close();
    EXPECT_FALSE(tx.send("b"));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, ReceiverOnStoppedRuntimeIsDroppedSafely) {
    shutdown_runtime_sync();
    auto [tx, rx] = make_queue<int>();
    {
        auto rt = get_runtime();
        rt->spawn([](QueueRx<int> r) -> asio::awaitable<void> {
            while (co_await r.recv()) {
            }
        }(std::move(rx)));
        std::this_thread::sleep_for(20ms);
    }
    shutdown_runtime_sync();
    // The consumer went with its runtime: sends now fail or are dropped, never crash.
    for (int i = 0; i < 10; ++i) tx.send(i);
    EXPECT_TRUE(tx.is_closed());
}
