#pragma once
// The one process-wide multi-threaded runtime: an Asio io_context run by a
// pool of worker threads, built lazily and handed out by shared reference.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace nqw::core {

// The io_context and its threads. Workers hold it too, so it outlives the
// Runtime handle when the last handle is dropped on a worker thread.
struct RuntimeState;

// Posts work to a runtime only while it is still alive; safe to hold past
// the runtime's end (posting then does nothing).
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::weak_ptr<RuntimeState> s) : state_(std::move(s)), set_(true) {}
    // False when the runtime is gone or stopped; `fn` is then dropped unrun.
    bool post(std::function<void()> fn) const;
    bool alive() const noexcept;
    // True for a default handle that never named a runtime.
    bool empty() const noexcept { return !set_; }
    // Runs `fn` while the runtime's io_context is guaranteed to exist;
    // false (fn not run) when it is gone.
    bool with_io_alive(const std::function<void()>& fn) const;
    // The runtime's executor while it has not been stopped.
    std::optional<asio::any_io_executor> executor() const;

private:
    std::weak_ptr<RuntimeState> state_;
    bool set_ = false;
};

class Runtime {
public:
    explicit Runtime(std::size_t worker_threads);
    ~Runtime();  // last reference gone: shut down, bounded
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io_context() noexcept;
    asio::any_io_executor executor() noexcept;
    std::size_t worker_count() const noexcept;
    // Distinct for every runtime built in this process.
    std::uint64_t id() const noexcept { return id_; }
    RuntimeHandle handle() const noexcept;

    // Starts a detached task; an exception that escapes it is logged.
    void spawn(asio::awaitable<void> task);

    // True on one of this runtime's worker threads.
    bool running_in_this_thread() const noexcept;

    // Stops every task and waits at most `limit` for the workers to end;
    // workers still busy after that are left to finish on their own.
    // Returns true when every worker ended within the limit.
    bool shutdown(std::chrono::milliseconds limit);

private:
    std::shared_ptr<RuntimeState> state_;
    std::uint64_t id_;
};

using RuntimeRef = std::shared_ptr<Runtime>;

// Builds the runtime on first use (and again after a shutdown).
RuntimeRef get_runtime();
// Takes the runtime out of its slot and shuts it down as described by its
// "RUNTIME: " lines on stderr; never throws.
void shutdown_runtime_sync();
// The runtime in the slot, without building one and without waiting: empty
// when the slot is empty or busy (a build or shutdown is running).
RuntimeRef peek_runtime() noexcept;
// True when the calling thread is a worker of any runtime of this process.
bool on_runtime_thread() noexcept;
// The runtime whose worker is the calling thread (empty handle elsewhere).
RuntimeHandle current_runtime_handle() noexcept;

// Runs `hook` with every runtime built from now on (after a shutdown the
// next get_runtime builds a new one), so process-wide tasks can be started
// again there. Called with the runtime slot locked: a hook may spawn on the
// runtime it is given but must not call get_runtime.
void on_runtime_built(std::function<void(const RuntimeRef&)> hook);

// Name of the worker-count environment variable.
inline constexpr const char* kWorkerThreadsEnv = "NORVEL_QEL_RUNTIME_WORKERS";

// Worker count from the environment: a value > 0 by the unsigned rule, or
// nullopt for "use the default".
std::optional<std::uint64_t> worker_count_from_env();

namespace test_hooks {
// Makes the next runtime build fail as if threads could not be started.
void fail_next_runtime_build();
}  // namespace test_hooks

}  // namespace nqw::core
