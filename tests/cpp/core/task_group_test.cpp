#include "core/task_group.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/io_pool.hpp"
#include "common/wait_until.hpp"
#include "core/latch.hpp"
#include "core/logger.hpp"
#include "common/log_records.hpp"

using namespace nqw;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> task_group_sleeper(std::shared_ptr<int> held) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    (void)held;
}

asio::awaitable<void> task_group_thrower() {
    throw std::runtime_error("boom");
    co_return;
}

}  // namespace

// A failure is logged once it happens, not when the owner closes; what a
// task throws because the close stopped it is no failure.
TEST(TaskGroup, FailureLoggedAtOnceAndAStopAtCloseIsNone) {
    const auto& logs = test::logs();
    constexpr std::string_view target = "norvel_qel_webrtc::test";
    test::IoPool pool;
    core::TaskGroup group("norvel_qel_webrtc::test", "owner: probe");
    ASSERT_TRUE(group.spawn(pool.ex(), task_group_thrower(), "Thrower"));
    EXPECT_TRUE(test::wait_until([&] { return logs.has(target, "Thrower failed: boom (owner: probe)", log::Level::Error); }, 5s));
    auto held = std::make_shared<int>(0);
    ASSERT_TRUE(group.spawn(pool.ex(), task_group_sleeper(held), "Sleeper"));
    ASSERT_TRUE(test::wait_until([&] { return group.running() == 1; }, 5s));
    pool.run(group.close(5s));
    EXPECT_EQ(held.use_count(), 1) << "the sleeper outlived its group's close";
    EXPECT_TRUE(logs.has(target, "Sleeper stopped: Operation aborted. (owner: probe)", log::Level::Debug));
    EXPECT_FALSE(logs.has(target, "Sleeper failed: Operation aborted. (owner: probe)", log::Level::Error));
    // A closed group starts nothing.
    auto late = std::make_shared<int>(0);
    EXPECT_FALSE(group.spawn(pool.ex(), task_group_sleeper(late), "Late sleeper"));
    EXPECT_EQ(late.use_count(), 1);
}
