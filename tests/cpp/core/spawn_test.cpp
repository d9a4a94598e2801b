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
#include "common/log_records.hpp"
#include "core/latch.hpp"
#include "core/logger.hpp"

using namespace nqw;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::test";

}  // namespace

TEST(SpawnLogged, EscapedExceptionIsLoggedAndExitHookRuns) {
    const auto& logs = test::logs();
    test::IoPool pool;
    struct Case {
        const char* name;
        core::RunsOn where;
        bool throws;
        std::string line;
    };
    const Case cases[] = {
        {"throws on the executor", core::RunsOn::Executor, true, "Probe failed: boom"},
        {"throws on a new strand", core::RunsOn::NewStrand, true, "Probe failed: boom"},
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
            EXPECT_TRUE(logs.has(kTarget, c.line));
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

// A task its owner stopped through the slot ended normally, whatever it
// threw on its way out; the same exception from a task nobody stopped is
// an error.
TEST(SpawnLogged, AStoppedTaskIsNoFailure) {
    const auto& logs = test::logs();
    test::IoPool pool;
    struct Case {
        const char* what;
        bool stop;
        const char* line;
        const char* absent;
    };
    const Case cases[] = {
        {"Stopped sleeper", true, "Stopped sleeper stopped: Operation aborted.",
         "Stopped sleeper failed: Operation aborted."},
        {"Aborted sleeper", false, "Aborted sleeper failed: Operation aborted.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sig = std::make_shared<asio::cancellation_signal>();
        auto timer = std::make_shared<asio::steady_timer>(pool.ex(), 60s);
        core::Latch exited;
        asio::any_io_executor strand = asio::make_strand(pool.ex());
        core::spawn_logged(strand, core::RunsOn::Executor,
                           [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
                               co_await t->async_wait(asio::use_awaitable);
                           }(timer),
                           "norvel_qel_webrtc::test", c.what, core::SpawnHooks{sig->slot(), [exited, sig]() mutable { exited.set(); }});
        if (c.stop)
            asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
        else  // the wait ends aborted, but nobody asked the task to stop
            asio::post(strand, [timer] { timer->cancel(); });
        ASSERT_TRUE(pool.run(exited.wait_for(5s)));
        EXPECT_TRUE(logs.has(kTarget, c.line));
        if (*c.absent) {
            EXPECT_FALSE(logs.has(kTarget, c.absent));
        }
    }
}
