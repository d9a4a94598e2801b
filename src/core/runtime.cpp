#include "core/runtime.hpp"
#include "core/spawn.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/logger.hpp"

namespace nqw::core {

namespace {
constexpr std::string_view kRuntimeTarget = "norvel_qel_webrtc::runtime";
std::atomic<std::uint64_t> g_next_id{1};
std::atomic<bool> g_fail_next_build{false};

void stderr_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}
}  // namespace

struct RuntimeState {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        asio::make_work_guard(io)};
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;      // workers still inside run()
    std::size_t worker_count = 0;
    std::vector<std::thread> threads;
    bool stopped = false;
};

namespace {
thread_local RuntimeState* t_current = nullptr;
thread_local std::weak_ptr<RuntimeState> t_current_weak;

void worker_main(std::shared_ptr<RuntimeState> state) {
    t_current = state.get();
    t_current_weak = state;
    for (;;) {
        try {
            state->io.run();
            break;
        } catch (const std::exception& e) {
            NQW_ERROR(kRuntimeTarget, "Runtime worker caught an exception: {}", e.what());
        } catch (...) {
            NQW_ERROR(kRuntimeTarget, "Runtime worker caught an unknown exception");
        }
    }
    t_current = nullptr;
    t_current_weak.reset();
    {
        std::lock_guard lock(state->m);
        --state->running;
    }
    state->cv.notify_all();
    // If this was the last holder the io_context is freed here, on a thread
    // that no longer runs it.
}

// Detaches or joins the threads; never joins the calling thread.
void release_threads(RuntimeState& s, bool join) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.m);
        threads.swap(s.threads);
    }
    for (auto& t : threads) {
        if (join && t.get_id() != std::this_thread::get_id())
            t.join();
        else
            t.detach();
    }
}
}  // namespace

bool RuntimeHandle::post(std::function<void()> fn) const {
    auto s = state_.lock();
    if (!s) return false;
    {
        std::lock_guard lock(s->m);
        if (s->stopped) return false;
    }
    asio::post(s->io, std::move(fn));
    return true;
}

bool RuntimeHandle::alive() const noexcept {
    auto s = state_.lock();
    if (!s) return false;
    std::lock_guard lock(s->m);
    return !s->stopped;
}

bool RuntimeHandle::with_io_alive(const std::function<void()>& fn) const {
    auto s = state_.lock();
    if (!s) return false;
    fn();
    return true;
}

std::optional<asio::any_io_executor> RuntimeHandle::executor() const {
    auto s = state_.lock();
    if (!s) return std::nullopt;
    std::lock_guard lock(s->m);
    if (s->stopped) return std::nullopt;
    return asio::any_io_executor(s->io.get_executor());
}

Runtime::Runtime(std::size_t worker_threads)
    : state_(std::make_shared<RuntimeState>()), id_(g_next_id.fetch_add(1)) {
    if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
    state_->worker_count = worker_threads;
    try {
        if (g_fail_next_build.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start worker thread");
        std::lock_guard lock(state_->m);
        for (std::size_t i = 0; i < worker_threads; ++i) {
            state_->threads.emplace_back(worker_main, state_);
            ++state_->running;
        }
    } catch (...) {
        shutdown(std::chrono::seconds(5));
        throw;
    }
}

Runtime::~Runtime() {
    if (running_in_this_thread()) {
        // Dropped from inside one of our own tasks: stop, but neither join
        // this thread nor free the io_context under it. The workers hold the
        // state and the last one to leave frees it.
        {
            std::lock_guard lock(state_->m);
            state_->stopped = true;
        }
        state_->guard.reset();
        state_->io.stop();
        release_threads(*state_, false);
        return;
    }
    bool already;
    {
        std::lock_guard lock(state_->m);
        already = state_->stopped;
    }
    if (already)
        release_threads(*state_, false);  // its bounded wait already ran
    else
        shutdown(std::chrono::seconds(5));
}

asio::io_context& Runtime::io_context() noexcept { return state_->io; }
asio::any_io_executor Runtime::executor() noexcept { return state_->io.get_executor(); }
std::size_t Runtime::worker_count() const noexcept { return state_->worker_count; }
RuntimeHandle Runtime::handle() const noexcept { return RuntimeHandle(state_); }

void Runtime::spawn(asio::awaitable<void> task) {
    spawn_logged(state_->io.get_executor(), RunsOn::Executor, std::move(task), kRuntimeTarget, "Task");
}

bool Runtime::running_in_this_thread() const noexcept { return t_current == state_.get(); }

bool Runtime::shutdown(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(state_->m);
        state_->stopped = true;
    }
    state_->guard.reset();
    state_->io.stop();
    bool done;
    {
        std::unique_lock lock(state_->m);
        std::size_t self = running_in_this_thread() ? 1 : 0;
        done = state_->cv.wait_for(lock, limit, [&] { return state_->running <= self; });
    }
    release_threads(*state_, done);
    return done;
}

bool on_runtime_thread() noexcept { return t_current != nullptr; }

RuntimeHandle current_runtime_handle() noexcept {
    if (!t_current) return {};
    return RuntimeHandle(t_current_weak);
}

std::optional<std::uint64_t> worker_count_from_env() {
    auto text = config::env_text(kWorkerThreadsEnv);
    if (!text) return std::nullopt;
    auto n = config::parse_u64(*text);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

namespace {
std::mutex g_slot_mutex;
bool g_slot_poisoned = false;  // never cleared once set
RuntimeRef g_slot;
std::vector<std::function<void(const RuntimeRef&)>> g_build_hooks;  // under g_hooks_mutex
std::mutex g_hooks_mutex;
thread_local bool t_holding_slot = false;

struct SlotLock {
    SlotLock() : lock(g_slot_mutex) { t_holding_slot = true; }
    ~SlotLock() { t_holding_slot = false; }
    std::unique_lock<std::mutex> lock;
};
}  // namespace

RuntimeRef peek_runtime() noexcept {
    if (t_holding_slot) return {};
    std::unique_lock lock(g_slot_mutex, std::try_to_lock);
    if (!lock) return {};
    return g_slot;
}

void on_runtime_built(std::function<void(const RuntimeRef&)> hook) {
    std::lock_guard lock(g_hooks_mutex);
    g_build_hooks.push_back(std::move(hook));
}

RuntimeRef get_runtime() {
    SlotLock lock;
    if (g_slot_poisoned) stderr_line("RUNTIME: Lock was poisoned, recovering...");
    if (g_slot) return g_slot;
    try {
        auto n = worker_count_from_env();
        std::size_t workers = n ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, 4096)) : 0;
        g_slot = std::make_shared<Runtime>(workers);
    } catch (const std::exception& e) {
        g_slot_poisoned = true;
        throw std::runtime_error(
            std::string("Failed to create async runtime (out of memory or thread limit "
                        "exceeded); check system resources: ") +
            e.what());
    }
    std::vector<std::function<void(const RuntimeRef&)>> hooks;
    {
        std::lock_guard hl(g_hooks_mutex);
        hooks = g_build_hooks;
    }
    for (auto& h : hooks) {
        try {
            h(g_slot);
        } catch (...) {
            // A hook that fails costs only its own task.
        }
    }
    return g_slot;
}

void shutdown_runtime_sync() {
    stderr_line("RUNTIME: Python-initiated shutdown requested");
    stderr_line("RUNTIME: Synchronous force shutdown requested");
    SlotLock lock;
    if (g_slot_poisoned)
        stderr_line("RUNTIME: Lock was poisoned during sync shutdown, recovering...");
    RuntimeRef rt = std::move(g_slot);
    g_slot.reset();
    if (!rt) {
        stderr_line("RUNTIME: Sync force shutdown - no runtime to shutdown");
        return;
    }
    stderr_line("RUNTIME: Performing synchronous shutdown");
    // Only the last reference may stop the threads.
    auto shut_down_if_sole = [&rt](const char* starting, const char* finished) {
        if (rt.use_count() != 1) return false;
        stderr_line(starting);
        rt->shutdown(std::chrono::seconds(5));
        rt.reset();
        stderr_line(finished);
        return true;
    };
    if (shut_down_if_sole("RUNTIME: Clean synchronous shutdown - no other references",
                          "RUNTIME: Synchronous shutdown complete - threads terminated cleanly"))
        return;
    stderr_line(fmt::format(
        "RUNTIME: Synchronous shutdown - runtime has {} other references, forcing shutdown "
        "anyway",
        rt.use_count() - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (shut_down_if_sole("RUNTIME: Delayed synchronous shutdown - references dropped",
                          "RUNTIME: Delayed synchronous shutdown complete - threads terminated"))
        return;
    stderr_line(fmt::format(
        "RUNTIME: FORCE SYNCHRONOUS SHUTDOWN - {} references still exist, but proceeding anyway",
        rt.use_count()));
    rt.reset();
    stderr_line(
        "RUNTIME: Force synchronous shutdown complete - runtime dropped with remaining "
        "references");
}

namespace test_hooks {
void fail_next_runtime_build() { g_fail_next_build.store(true); }
}  // namespace test_hooks

}  // namespace nqw::core
