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

using namespace nqw;
using namespace std::chrono_literals;

namespace {

class TaskGroupCapture : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m_);
        lines_.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    }
    bool has(const std::string& line) const {
        std::lock_guard lock(m_);
        for (auto& l : lines_)
            if (l == line) return true;
        return false;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

std::shared_ptr<TaskGroupCapture> task_group_capture() {
    static std::shared_ptr<TaskGroupCapture> cap = [] {
        auto c = std::make_shared<TaskGroupCapture>();
        if (!log::set_logger(c)) return std::shared_ptr<TaskGroupCapture>();
        log::set_max_level(log::LevelFilter::Debug);
        return c;
    }();
    return cap;
}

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
    auto cap = task_group_capture();
    if (!cap) GTEST_SKIP() << "another logger is installed in this process";
    test::IoPool pool;
    core::TaskGroup group("norvel_qel_webrtc::test", "owner: probe");
    ASSERT_TRUE(group.spawn(pool.ex(), task_group_thrower(), "Thrower"));
    EXPECT_TRUE(test::wait_until([&] { return cap->has("ERROR Thrower failed: boom (owner: probe)"); }, 5s));
    auto held = std::make_shared<int>(0);
    ASSERT_TRUE(group.spawn(pool.ex(), task_group_sleeper(held), "Sleeper"));
    ASSERT_TRUE(test::wait_until([&] { return group.running() == 1; }, 5s));
    pool.run(group.close(5s));
    EXPECT_EQ(held.use_count(), 1) << "the sleeper outlived its group's close";
    EXPECT_TRUE(cap->has("DEBUG Sleeper stopped: Operation aborted. (owner: probe)"));
    EXPECT_FALSE(cap->has("ERROR Sleeper failed: Operation aborted. (owner: probe)"));
    // A closed group starts nothing.
    auto late = std::make_shared<int>(0);
    EXPECT_FALSE(group.spawn(pool.ex(), task_group_sleeper(late), "Late sleeper"));
    EXPECT_EQ(late.use_count(), 1);
}
