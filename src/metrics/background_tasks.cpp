// Start, restart and stop of the collector's four background tasks.
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "metrics/collector.hpp"

namespace nqw::metrics {
namespace {
constexpr std::string_view kBackgroundTasksTarget = "norvel_qel_webrtc::metrics::collector";
// A sweep interval of 0 would spin a worker thread.
constexpr Duration kMinSweepInterval = std::chrono::seconds(1);
constexpr std::string_view kAggregationExit = "Metrics aggregation task exiting";
constexpr std::string_view kCleanupExit = "Metrics cleanup task exiting";
constexpr std::string_view kStatsExit = "WebRTC stats collection task exiting";

bool same_runtime(const std::weak_ptr<core::Runtime>& a, const core::RuntimeRef& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

void MetricsCollector::start_background_tasks(const std::shared_ptr<MetricsCollector>& self) {
    std::weak_ptr<MetricsCollector> weak = self;
    {
        std::lock_guard lock(self->tasks_m_);
        if (!self->hook_registered_) {
            self->hook_registered_ = true;
            // A runtime built after a shutdown runs the tasks again.
            core::on_runtime_built([weak](const core::RuntimeRef& rt) {
                if (auto c = weak.lock()) c->start_tasks_on(c, rt);
            });
        }
    }
    core::RuntimeRef rt = core::peek_runtime();
    if (!rt && !core::on_runtime_thread()) {
        // A host thread may be the first user: the runtime is built for it.
        try {
            rt = core::get_runtime();
        } catch (const std::exception& e) {
            NQW_DEBUG(kBackgroundTasksTarget, "No runtime available, background metrics tasks skipped: {}", e.what());
            return;
        }
    }
    if (rt) {
        self->start_tasks_on(self, rt);
        return;
    }
    // A runtime thread found the runtime slot busy; it must not wait for it.
    try {
        std::thread([weak] {
            try {
                core::RuntimeRef later = core::get_runtime();
                if (auto c = weak.lock()) c->start_tasks_on(c, later);
            } catch (const std::exception& e) {
                NQW_DEBUG(kBackgroundTasksTarget, "No runtime available, background metrics tasks skipped: {}", e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        NQW_DEBUG(kBackgroundTasksTarget, "No runtime available, background metrics tasks skipped: {}", e.what());
    }
}

void MetricsCollector::start_tasks_on(const std::shared_ptr<MetricsCollector>& self, const core::RuntimeRef& rt) {
    std::lock_guard lock(tasks_m_);
    if (stopped_) return;
    if (!tasks_runtime_.expired() && same_runtime(tasks_runtime_, rt)) return;
    tasks_runtime_ = rt;
    std::uint64_t gen = generation_.fetch_add(1) + 1;
    running_.store(true);
    // Written first, so that it precedes every line of the tasks.
    NQW_DEBUG(kBackgroundTasksTarget, "Background metrics tasks started (aggregation, cleanup, stats collection, stale tube sweeper)");
    rt->spawn(run_periodic(self, gen, periods_.aggregation, kAggregationExit, &MetricsCollector::aggregation_pass));
    rt->spawn(run_periodic(self, gen, periods_.cleanup, kCleanupExit, &MetricsCollector::cleanup_pass));
    rt->spawn(run_periodic(self, gen, periods_.stats_collection, kStatsExit, &MetricsCollector::stats_collection_pass));
    rt->spawn(run_sweeper(self, gen));
}

void MetricsCollector::shutdown() {
    NQW_INFO(kBackgroundTasksTarget, "Shutting down metrics collector background tasks");
    {
        std::lock_guard lock(tasks_m_);
        stopped_ = true;
        running_.store(false);
    }
    NQW_DEBUG(kBackgroundTasksTarget, "Metrics collector shutdown initiated - tasks will exit on next tick");
}

void MetricsCollector::resume_background_tasks(const std::shared_ptr<MetricsCollector>& self) {
    {
        std::lock_guard lock(self->tasks_m_);
        if (!self->stopped_) return;
        self->stopped_ = false;
        self->tasks_runtime_.reset();
    }
    NQW_DEBUG(kTarget, "Metrics collector background tasks resumed");
    start_background_tasks(self);
}

bool MetricsCollector::tasks_current(std::uint64_t generation) const noexcept {
    return running_.load() && generation_.load() == generation;
}

// Tick k is due at start + k * period; ticks a pass overran complete at once,
// one after another, until the timer has caught up.
asio::awaitable<void> MetricsCollector::run_periodic(std::shared_ptr<MetricsCollector> self, std::uint64_t generation,
                                                     Duration period, std::string_view exit_line,
                                                     asio::awaitable<void> (MetricsCollector::*pass)()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = MonoClock::now();
    for (;;) {
        timer.expires_at(due);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        due += period;
        if (!self->tasks_current(generation)) {
            NQW_DEBUG(kBackgroundTasksTarget, "{}", exit_line);
            co_return;
        }
        auto one_pass = (self.get()->*pass)();
        co_await std::move(one_pass);
    }
}

// Sleeps a period after each sweep, so the period runs from the end of one
// sweep to the start of the next.
asio::awaitable<void> MetricsCollector::run_sweeper(std::shared_ptr<MetricsCollector> self, std::uint64_t generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Duration period = self->periods_.sweep_interval
                              ? self->periods_.sweep_interval()
                              : std::max(config::stale_tube_sweep_interval(), kMinSweepInterval);
        timer.expires_after(period);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!self->tasks_current(generation)) {
            NQW_DEBUG(kBackgroundTasksTarget, "Stale tube sweeper task exiting");
            co_return;
        }
        auto sweep = self->stale_tube_sweep();
        co_await std::move(sweep);
    }
}

}  // namespace nqw::metrics
