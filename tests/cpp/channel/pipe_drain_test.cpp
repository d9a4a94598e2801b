// Drain waits over a pipe: they end on the pipe's drop events, fall back to
// a coarse re-check for what no event reports, and give up at their bound.
#include "channel/pipe_drain.hpp"

#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace nqw::channel {
namespace {

using namespace std::chrono_literals;

TEST(PipeDrain, EndsWhenTheBufferDrainsAndGivesUpWhenItDoesNot) {
    // What happens to the pipe once the wait is under way.
    enum class Then { Nothing, Drain, SetClosing };
    struct Case {
        const char* name;
        std::size_t buffered;
        Then then;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds recheck;
        bool drained;
    };
    // An hour's bound and re-check: only the pipe's drop event can end the
    // drained wait within the test's bound.
    const std::vector<Case> cases = {
        {"nothing buffered", 0, Then::Nothing, 1h, 1h, true},
        {"drained while waiting", 4096, Then::Drain, 1h, 1h, true},
        {"still buffered at the bound", 4096, Then::Nothing, 100ms, 1h, false},
        // Nothing reports the flag: the coarse re-check sees it.
        {"closing while waiting", 4096, Then::SetClosing, 1h, 10ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Runtime rt;
        auto [pipe, far] = MemoryPipe::make_pair(rt.io.get_executor());
        auto closing = std::make_shared<std::atomic<bool>>(false);
        pipe->set_extra_buffered(c.buffered);
        std::atomic<int> result{-1};
        asio::co_spawn(rt.io, [](std::shared_ptr<MessagePipe> p, std::shared_ptr<std::atomic<bool>> f, Case k,
                                 std::atomic<int>& out) -> asio::awaitable<void> {
            auto wait = wait_pipe_drained(std::move(p), std::move(f), k.limit, k.recheck);
            out = co_await std::move(wait) ? 1 : 0;
        }(pipe, closing, c, result), asio::detached);
        if (c.then != Then::Nothing) {
            ASSERT_TRUE(test::wait_until([&] { return pipe->drain_waiters()->size() == 1; }));
        }
        if (c.then == Then::Drain) pipe->set_extra_buffered(0);
        if (c.then == Then::SetClosing) closing->store(true);
        ASSERT_TRUE(test::wait_until([&] { return result.load() >= 0; }, 20000ms));
        EXPECT_EQ(result.load() == 1, c.drained);
        // The wait's wake-up goes with it.
        EXPECT_TRUE(test::wait_until([&] { return pipe->drain_waiters()->size() == 0; }));
    }
}

TEST(PipeDrain, NoPipeIsDrained) {
    test::Runtime rt;
    std::optional<bool> drained;
    rt.run_sync([&]() -> asio::awaitable<void> { drained = co_await wait_pipe_drained(nullptr, nullptr, 1h); });
    EXPECT_EQ(drained, std::optional<bool>(true));
}

// Every waiter of a pipe wakes on one drop, not only the last one to wait.
TEST(PipeDrain, OneDropWakesEveryWaiter) {
    test::Runtime rt;
    auto [pipe, far] = MemoryPipe::make_pair(rt.io.get_executor());
    pipe->set_extra_buffered(100);
    constexpr int kWaiters = 3;
    std::atomic<int> drained{0};
    for (int i = 0; i < kWaiters; ++i)
        asio::co_spawn(rt.io, [](std::shared_ptr<MessagePipe> p, std::atomic<int>& out) -> asio::awaitable<void> {
            auto wait = wait_pipe_drained(std::move(p), nullptr, 1h, 1h);
            if (co_await std::move(wait)) ++out;
        }(pipe, drained), asio::detached);
    ASSERT_TRUE(test::wait_until([&] { return pipe->drain_waiters()->size() == kWaiters; }));
    pipe->set_extra_buffered(0);
    ASSERT_TRUE(test::wait_until([&] { return drained.load() == kWaiters; }, 5000ms));
}

TEST(PipeHighWater, FollowsThePathBetweenTheFloorAndTheCap) {
    struct Case {
        const char* what;
        std::size_t path_window;
        std::size_t mark;
    };
    const Case cases[] = {
        {"unknown path: the transport's own cap", 0, PIPE_SEND_HIGH_WATER},
        {"a start-up window: the floor", 12000, PIPE_SEND_FLOOR},
        {"just under the floor", PIPE_SEND_FLOOR - 1, PIPE_SEND_FLOOR},
        {"at the floor", PIPE_SEND_FLOOR, PIPE_SEND_FLOOR},
        {"a 20 ms path at 12 MB/s", 770000, 770000},
        {"a larger window", 3u << 20, 3u << 20},
        {"at the cap", PIPE_SEND_HIGH_WATER, PIPE_SEND_HIGH_WATER},
        {"past the cap", 64u << 20, PIPE_SEND_HIGH_WATER},
    };
    for (const auto& c : cases) EXPECT_EQ(pipe_high_water(c.path_window), c.mark) << c.what;
    static_assert(PIPE_SEND_FLOOR < PIPE_SEND_HIGH_WATER);
}

// Once the path shows what it delivers, the mark holds what it takes in a few
// milliseconds, whatever its window: on a long path the window also counts
// the link's queue, and what the sender adds waits in one line behind it.
TEST(PipeHighWater, FollowsTheDeliveryRateOnceItIsKnown) {
    constexpr std::size_t kAhead = PIPE_SEND_AHEAD_MS;
    struct Case {
        const char* what;
        std::size_t path_window, path_rate, mark;
    };
    const Case cases[] = {
        {"rate unknown: the window's rule", 3u << 20, 0, 3u << 20},
        {"a 20 ms path at 70 MB/s, window at the cap", 5u << 20, 70'000'000, 70'000 * kAhead},
        {"the same rate on a window under the mark", 100'000, 70'000'000, 70'000 * kAhead},
        {"a rate and no window yet", 0, 70'000'000, 70'000 * kAhead},
        {"a slow path: the floor", 5u << 20, 5'000'000, PIPE_SEND_FLOOR},
        {"a first small rate: the floor", 0, 1000, PIPE_SEND_FLOOR},
        {"loopback at 2 GB/s: the cap", 2u << 20, 2'000'000'000, PIPE_SEND_HIGH_WATER},
    };
    for (const auto& c : cases) EXPECT_EQ(pipe_high_water(c.path_window, c.path_rate), c.mark) << c.what;
    static_assert(PIPE_SEND_FLOOR < 70'000 * kAhead && 70'000 * kAhead < PIPE_SEND_HIGH_WATER,
                  "the 70 MB/s cases sit between the floor and the cap");
}

TEST(PipeHighWater, RoomLeftForAMessageUnderAMark) {
    struct Case {
        std::size_t len, mark, room;
    };
    const Case cases[] = {
        {0, PIPE_SEND_HIGH_WATER, PIPE_SEND_HIGH_WATER},
        {1000, PIPE_SEND_HIGH_WATER, PIPE_SEND_HIGH_WATER - 1000},
        {1000, PIPE_SEND_FLOOR, PIPE_SEND_FLOOR - 1000},
        {PIPE_SEND_FLOOR, PIPE_SEND_FLOOR, 0},          // waits for an empty buffer
        {PIPE_SEND_FLOOR + 1, PIPE_SEND_FLOOR, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pipe_room_for(c.len, c.mark), c.room) << c.len << " under " << c.mark;
    EXPECT_EQ(pipe_room_for(1000), PIPE_SEND_HIGH_WATER - 1000);
}

}  // namespace
}  // namespace nqw::channel
