#include "core/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/logger.hpp"

namespace nqw::core {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::runtime";
thread_local const Runtime* t_current = nullptr;

void stderr_line(const char* text) { std::fprintf(stderr, "%s\n", text); }
}  // namespace

struct Runtime::Shared {
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
};

Runtime::Runtime(std::size_t worker_threads)
    : guard_(asio::make_work_guard(io_)), shared_(std::make_shared<Shared>()) {
    if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
    shared_->running = worker_threads;
    for (std::size_t i = 0; i < worker_threads; ++i) {
        workers_.emplace_back([this, shared = shared_] {
            t_current = this;
            try {
                io_.run();
            } catch (...) {
            }
            t_current = nullptr;
            std::lock_guard lock(shared->m);
            --shared->running;
            shared->cv.notify_all();
        });
    }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            NQW_ERROR(kTarget, "Task failed: {}", ex.what());
        } catch (...) {
            NQW_ERROR(kTarget, "Task failed with an unknown error");
        }
    });
}

bool Runtime::running_in_this_thread() const noexcept { return t_current == this; }

void Runtime::shutdown(std::chrono::milliseconds limit) {
    if (workers_.empty()) return;
    guard_.reset();
    io_.stop();
    bool done;
    {
        std::unique_lock lock(shared_->m);
        std::size_t self = running_in_this_thread() ? 1 : 0;
        done = shared_->cv.wait_for(lock, limit, [&] { return shared_->running <= self; });
    }
    for (auto& t : workers_) {
        if (done && t.get_id() != std::this_thread::get_id() && t.joinable())
            t.join();
        else if (t.joinable())
            t.detach();
    }
    workers_.clear();
}

bool on_runtime_thread() noexcept { return t_current != nullptr; }

namespace {
std::mutex g_slot_mutex;
bool g_slot_poisoned = false;
RuntimeRef g_slot;

std::size_t worker_count_from_env() {
    const char* v = std::getenv(kWorkerThreadsEnv);
    if (!v) return 0;
    std::string_view s(v);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    unsigned long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        if (n > (~0ULL - (c - '0')) / 10) return 0;
        n = n * 10 + (c - '0');
    }
    return static_cast<std::size_t>(n);
}
}  // namespace

RuntimeRef get_runtime() {
    std::lock_guard lock(g_slot_mutex);
    if (g_slot_poisoned) stderr_line("RUNTIME: Lock was poisoned, recovering...");
    if (!g_slot) {
        try {
            g_slot = std::make_shared<Runtime>(worker_count_from_env());
        } catch (const std::exception& e) {
            g_slot_poisoned = true;
            throw std::runtime_error(
                std::string("Failed to create async runtime (out of memory or thread limit "
                            "exceeded); check system resources: ") + e.what());
        }
    }
    return g_slot;
}

void shutdown_runtime_sync() {
    stderr_line("RUNTIME: Python-initiated shutdown requested");
    stderr_line("RUNTIME: Synchronous force shutdown requested");
    std::lock_guard lock(g_slot_mutex);
    if (g_slot_poisoned) stderr_line("RUNTIME: Lock was poisoned during sync shutdown, recovering...");
    RuntimeRef rt = std::move(g_slot);
    g_slot.reset();
    if (!rt) {
        stderr_line("RUNTIME: Sync force shutdown - no runtime to shutdown");
        return;
    }
    stderr_line("RUNTIME: Performing synchronous shutdown");
    if (rt.use_count() == 1) {
        stderr_line("RUNTIME: Clean synchronous shutdown - no other references");
        rt->shutdown(std::chrono::seconds(5));
        stderr_line("RUNTIME: Synchronous shutdown complete - threads terminated cleanly");
        return;
    }
    std::fprintf(stderr,
                 "RUNTIME: Synchronous shutdown - runtime has %ld other references, forcing "
                 "shutdown anyway\n",
                 rt.use_count() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (rt.use_count() == 1) {
        stderr_line("RUNTIME: Delayed synchronous shutdown - references dropped");
        rt->shutdown(std::chrono::seconds(5));
        stderr_line("RUNTIME: Delayed synchronous shutdown complete - threads terminated");
        return;
    }
    std::fprintf(stderr,
                 "RUNTIME: FORCE SYNCHRONOUS SHUTDOWN - %ld references still exist, but "
                 "proceeding anyway\n",
                 rt.use_count());
    rt.reset();
    stderr_line("RUNTIME: Force synchronous shutdown complete - runtime dropped with remaining references");
}

void spawn_on_runtime_thread(std::function<asio::awaitable<void>()> task) {
    std::thread([task = std::move(task)] {
        RuntimeRef rt = get_runtime();
        rt->spawn(task());
    }).detach();
}

}  // namespace nqw::core
