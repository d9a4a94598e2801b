#include "core/spawn.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/io_pool.hpp"
#include "core/latch.hpp"
#include "core/logger.hpp"

using namespace nqw;
using namespace std::chrono_literals;

namespace {

class Capture : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m_);
        lines_.push_back(std::string(r.target) + " | " + r.message);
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

}  // namespace

TEST(SpawnLogged, EscapedExceptionIsLoggedAndExitHookRuns) {
    auto cap = std::make_shared<Capture>();
    if (!log::set_logger(cap)) GTEST_SKIP() << "another logger is installed in this process";
    log::set_max_level(log::LevelFilter::Debug);
    test::IoPool pool;
    struct Case {
        const char* name;
        core::RunsOn where;
        bool throws;
        std::string line;
    };
    const Case cases[] = {
        {"throws on the executor", core::RunsOn::Executor, true, "norvel_qel_webrtc::test | Probe failed: boom"},
        {"throws on a new strand", core::RunsOn::NewStrand, true, "norvel_qel_webrtc::test | Probe failed: boom"},
        {"ends cleanly", core::RunsOn::Executor, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::Latch exited;
        auto body = [](bool throws) -> asio::awaitable<void> {
            if (throws) throw std::runtime_error("boom");
            co_return;
        };
        core::spawn_logged(pool.ex(), c.where, body(c.throws), "norvel_qel_webrtc::test", "Probe",
                           core::SpawnHooks{{}, [exited]() mutable { exited.set(); }});
        ASSERT_TRUE(pool.run(exited.wait_for(5s)));
        if (!c.line.empty()) {
            EXPECT_TRUE(cap->has(c.line));
        }
    }
}

TEST(SpawnLogged, SlotCancelsTheTask) {
    test::IoPool pool;
    auto sig = std::make_shared<asio::cancellation_signal>();
    core::Latch exited;
    asio::any_io_executor strand = asio::make_strand(pool.ex());
    core::spawn_logged(strand, core::RunsOn::Executor,
                       []() -> asio::awaitable<void> {
                           asio::steady_timer t(co_await asio::this_coro::executor, 60s);
                           co_await t.async_wait(asio::use_awaitable);
                       }(),
                       "norvel_qel_webrtc::test", "Sleeper", core::SpawnHooks{sig->slot(), [exited, sig]() mutable { exited.set(); }});
    EXPECT_FALSE(pool.run(exited.wait_for(20ms)));
    // The signal belongs to the task's strand.
    asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(pool.run(exited.wait_for(5s)));
}
