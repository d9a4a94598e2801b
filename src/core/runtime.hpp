#pragma once
// The one process-wide multi-threaded runtime: an Asio io_context run by a
// pool of worker threads, built lazily and handed out by shared reference.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace nqw::core {

class Runtime {
public:
    explicit Runtime(std::size_t worker_threads);
    ~Runtime();  // last reference gone: shut down, bounded
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io_context() noexcept { return io_; }
    asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    std::size_t worker_count() const noexcept { return workers_.size(); }

    // Starts a detached task; an exception that escapes it is logged.
    void spawn(asio::awaitable<void> task);

    // True on one of this runtime's worker threads.
    bool running_in_this_thread() const noexcept;

    // Stops every task and waits at most `limit` for the workers to end;
    // workers still busy after that are left to finish on their own.
    void shutdown(std::chrono::milliseconds limit);

private:
    struct Shared;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
    std::shared_ptr<Shared> shared_;
};

using RuntimeRef = std::shared_ptr<Runtime>;

// Builds the runtime on first use (and again after a shutdown).
RuntimeRef get_runtime();
// Takes the runtime out of its slot and shuts it down as described by its
// "RUNTIME: " lines on stderr; never throws.
void shutdown_runtime_sync();
// True when the calling thread is a worker of any runtime of this process.
bool on_runtime_thread() noexcept;
// Starts `task` on the runtime from a fresh detached OS thread.
void spawn_on_runtime_thread(std::function<asio::awaitable<void>()> task);

// Name of the worker-count environment variable.
inline constexpr const char* kWorkerThreadsEnv = "NORVEL_QEL_RUNTIME_WORKERS";

}  // namespace nqw::core
