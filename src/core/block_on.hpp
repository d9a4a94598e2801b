#pragma once
// Waiting on the runtime from a thread that is not one of its workers.
#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/runtime.hpp"

namespace nqw::core {

// A worker must never block on its own runtime: that can starve the tasks
// it waits for.
struct BlockInsideRuntime : std::runtime_error {
    BlockInsideRuntime()
        : std::runtime_error(
              "Cannot block on the runtime from within a runtime thread: this thread is "
              "already driving asynchronous tasks") {}
};
// The bounded wait ran out; the task goes on and its late result is dropped.
struct WaitTimedOut : std::runtime_error {
    WaitTimedOut() : std::runtime_error("timed out waiting for the task") {}
};
// The task ended without a result (dropped with its runtime).
struct TaskAbandoned : std::runtime_error {
    TaskAbandoned() : std::runtime_error("task ended without a result") {}
};

namespace detail {
template <class T>
T take_result(std::future<T>& f) {
    try {
        return f.get();
    } catch (const std::future_error& e) {
        if (e.code() == std::future_errc::broken_promise) throw TaskAbandoned();
        throw;
    }
}
}  // namespace detail

// Asio's future completion needs a default-constructible result; an
// optional around it makes any movable result work.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
    auto v = co_await std::move(work);
    co_return std::optional<T>(std::move(v));
}

// Runs `work` on `rt` and waits for it without a time limit. The work's own
// exception is rethrown here. Refuses to run on a worker thread.
template <class T>
T block_on(RuntimeRef rt, asio::awaitable<T> work) {
    if (on_runtime_thread()) throw BlockInsideRuntime();
    if constexpr (std::is_void_v<T>) {
        std::future<void> f = asio::co_spawn(rt->executor(), std::move(work), asio::use_future);
        rt.reset();
        detail::take_result(f);
    } else {
        std::future<std::optional<T>> f =
            asio::co_spawn(rt->executor(), as_optional(std::move(work)), asio::use_future);
        rt.reset();
        return std::move(*detail::take_result(f));
    }
}

namespace detail {
// Continues on another thread of the runtime first: a new task starts inline
// on the spawning worker, and the wake-ups it hands to other tasks are
// deferred to that worker's own queue, which a caller blocked in a wait
// never drains.
template <class T>
asio::awaitable<T> start_elsewhere(asio::awaitable<T> work) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await std::move(work);
}
}  // namespace detail

// Spawns `work` on the runtime behind `ex` and waits at most `limit` for its
// result. The task is never cancelled from here. Callable on a worker of that
// runtime: the work then runs on the others.
template <class T, class Rep, class Period>
T spawn_and_wait(asio::any_io_executor ex, asio::awaitable<T> work,
                 std::chrono::duration<Rep, Period> limit) {
    std::future<T> f = asio::co_spawn(ex, detail::start_elsewhere(std::move(work)), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw WaitTimedOut();
    return detail::take_result(f);
}

}  // namespace nqw::core
