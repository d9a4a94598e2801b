/*
 * Runs the collector's background tasks for real, on 20 ms periods, and judges them by the log
 * lines they leave. A test takes a mark in the log, triggers something, then waits for or counts
 * the lines written after that mark. The runtime is shared by the whole process, so the tests shut
 * it down, restart it or hold on to an old one to see where the tasks run. Each test ends its
 * tasks with the collector's shutdown() and waits for the four exit lines, which keeps them from
 * writing into the log of the next test.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "metrics/collector.hpp"
#include "metrics/fake_registry.hpp"
#include "common/log_records.hpp"
#include "common/wait_until.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono_literals;
using nqw::test::logs;

const char* const kStarted = "Background metrics tasks started (aggregation, cleanup, stats collection, stale tube sweeper)";
const char* const kExitLines[] = {"Metrics aggregation task exiting", "Metrics cleanup task exiting",
                                  "WebRTC stats collection task exiting", "Stale tube sweeper task exiting"};

// The fourth period is a callable, not a fixed duration, so the sweeper's interval is asked for
// while it runs; here it answers 20 ms like the rest.
std::shared_ptr<MetricsCollector> quick_collector() {
    CollectorOptions o;
    o.periods = TaskPeriods{20ms, 20ms, 20ms, [] { return Duration(20ms); }};
    return std::make_shared<MetricsCollector>(o);
}

TEST(BackgroundTasks, StartFromAHostThreadAndAgainAfterARuntimeRestart) {
    ASSERT_FALSE(core::on_runtime_thread());
    auto c = quick_collector();
    auto mark = logs().mark();
    MetricsCollector::start_background_tasks(c);
    ASSERT_TRUE(logs().wait_for(mark, kStarted));
    ASSERT_TRUE(logs().wait_for(mark, "Metrics cleanup completed"));

    // The old runtime drops the tasks; the next one runs them again.
    core::shutdown_runtime_sync();
    auto restart = logs().mark();
    auto rt = core::get_runtime();
    // Counted without waiting: nobody called start_background_tasks again, so the line must
    // already be there when get_runtime() returns.
    EXPECT_EQ(logs().count(restart, kStarted), 1u);
    ASSERT_TRUE(logs().wait_for(restart, "Metrics cleanup completed"));
    // Asking again on the same runtime starts nothing more.
    MetricsCollector::start_background_tasks(c);
    EXPECT_EQ(logs().count(restart, kStarted), 1u);

    auto stop = logs().mark();
    c->shutdown();
    c->shutdown();  // harmless
    for (const char* line : kExitLines) ASSERT_TRUE(logs().wait_for(stop, line)) << line;
    // The count comes after all four waits, so a task that exited twice because of the second
    // shutdown() would show up as 2.
    for (const char* line : kExitLines) EXPECT_EQ(logs().count(stop, line), 1u) << line;
    EXPECT_EQ(logs().count(stop, "Shutting down metrics collector background tasks"), 2u);

    // Stopped for good: a later runtime does not run them.
    rt.reset();
    // The test's own reference has to go first, since a runtime that someone still holds keeps
    // running past the shutdown.
    core::shutdown_runtime_sync();
    auto after = logs().mark();
    rt = core::get_runtime();
    MetricsCollector::start_background_tasks(c);
    EXPECT_EQ(logs().count(after, kStarted), 0u);
}

TEST(BackgroundTasks, FollowTheNewestRuntimeWhileAnOldOneLingers) {
    auto c = quick_collector();
    auto old = core::get_runtime();
    auto mark = logs().mark();
    MetricsCollector::start_background_tasks(c);
    ASSERT_TRUE(logs().wait_for(mark, "Metrics cleanup completed"));
    // Someone still holds the old runtime, so it keeps running past the
    // shutdown; its tasks step aside for those of the new one.
    core::shutdown_runtime_sync();
    auto restart = logs().mark();
    auto fresh = core::get_runtime();
    ASSERT_NE(fresh->id(), old->id());
    EXPECT_EQ(logs().count(restart, kStarted), 1u);
    // These exits belong to the old runtime's tasks: the collector is not shut down yet, and the
    // old runtime is still held.
    for (const char* line : kExitLines) ASSERT_TRUE(logs().wait_for(restart, line)) << line;
    // A new mark, taken once the old tasks have gone, so a clean-up logged from here on can come
    // only from the new runtime's tasks.
    ASSERT_TRUE(logs().wait_for(logs().mark(), "Metrics cleanup completed"));
    auto stop = logs().mark();
    c->shutdown();
    for (const char* line : kExitLines) ASSERT_TRUE(logs().wait_for(stop, line)) << line;
    // Counted from the restart mark, so each line appears twice: once from the old runtime's task
    // and once from the new one's after shutdown().
    for (const char* line : kExitLines) EXPECT_EQ(logs().count(restart, line), 2u) << line;
}

TEST(BackgroundTasks, StartedFromARuntimeThread) {
    auto c = quick_collector();
    auto rt = core::get_runtime();
    auto mark = logs().mark();
    // The collector is passed as a parameter, not captured. Parameters are copied into the
    // coroutine frame, while captures live in the temporary lambda, which is gone before the
    // coroutine need have finished.
    rt->spawn([](std::shared_ptr<MetricsCollector> c) -> asio::awaitable<void> {
        MetricsCollector::start_background_tasks(c);
        co_return;
    }(c));
    ASSERT_TRUE(logs().wait_for(mark, "Metrics cleanup completed"));
    EXPECT_EQ(logs().count(mark, kStarted), 1u);
    auto stop = logs().mark();
    c->shutdown();
    for (const char* line : kExitLines) ASSERT_TRUE(logs().wait_for(stop, line)) << line;
}

// The running tasks reach the installed registry: the statistics collection
// folds a healthy tube's report and closes a dead one, the sweeper and the
// clean-up close what their own rules find.
TEST(BackgroundTasks, RunningTasksWorkThroughTheInstalledRegistry) {
    namespace st = webrtc::stack;
    auto registry = std::make_shared<test::FakeRegistry>();
    auto healthy = registry->add("T-healthy", "conv-healthy");
    st::DataChannelRecord d;
    d.messages_sent = 2;
    d.bytes_sent = 20;
    healthy->report = {{"D", st::StatsRecord{0.0, d}}};
    auto dead = registry->add("T-dead", "conv-dead");
    dead->state = st::PeerConnectionState::Failed;
    dead->idle = std::chrono::minutes(2);
    auto swept = registry->add("T-swept");  // no conversation: only the sweeper sees it
    swept->state = st::PeerConnectionState::Disconnected;
    swept->idle = std::chrono::minutes(6);
    // Never registered with the collector, which is why its closing line shows "-" for the
    // conversation.
    auto empty = registry->add("T-empty");
    empty->channels = false;
    empty->terminal_status = true;

    auto c = quick_collector();
    c->set_tube_sweeper(registry);
    c->register_connection("conv-healthy", "T-healthy");
    c->register_connection("conv-dead", "T-dead");
    auto mark = logs().mark();
    MetricsCollector::start_background_tasks(c);
    ASSERT_TRUE(logs().wait_for(mark, "Successfully force-closed stale tube (tube_id: T-dead)"));
    ASSERT_TRUE(logs().wait_for(mark, "Stale tube sweeper: Closed stale tube (tube_id: T-swept)"));
    ASSERT_TRUE(logs().wait_for(mark, "Successfully auto-closed stale tube (tube_id: T-empty, conversation_id: -)"));
    // The fold leaves no line that this test waits for, so the record is polled until the 2
    // messages of the healthy tube's report appear in it.
    ASSERT_TRUE(nqw::test::wait_until([&] {
        auto m = c->get_connection_metrics("conv-healthy");
        return m && m->messages_sent == 2;
    }));
    // Nobody unregistered this conversation here; closing the dead tube also removed its record.
    EXPECT_FALSE(c->get_connection_metrics("conv-dead"));
    EXPECT_FALSE(registry->has("T-dead"));
    EXPECT_TRUE(registry->has("T-healthy"));
    auto stop = logs().mark();
    c->shutdown();
    for (const char* line : kExitLines) ASSERT_TRUE(logs().wait_for(stop, line)) << line;
}

}  // namespace
}  // namespace nqw::metrics
