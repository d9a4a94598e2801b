#pragma once
// The ways a PyTubeRegistry method runs its work. Blocking and callback-safe
// calls release the interpreter lock for the whole wait, so the runtime's
// tasks that call into Python keep running while a host thread waits.
#include <pybind11/pybind11.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/block_on.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "python/tube_registry_binding.hpp"
#include "python/utils.hpp"

namespace nqw::python {

// Blocking: the work runs to completion on the shared runtime (built on first
// use) with the lock released; no limit of its own, the operations carry
// theirs. A runtime worker (inside a host callback) cannot wait on the
// runtime it drives, so the call is refused there at once.
template <class T>
T run_blocking(asio::awaitable<T> work) {
    if (core::on_runtime_thread()) throw core::BlockInsideRuntime();
    py::gil_scoped_release release;  // also around get_runtime: a shutdown may hold its slot
    return core::block_on(core::get_runtime(), std::move(work));
}

// Callback-safe: on a runtime worker the work is spawned there and awaited
// for at most 10 s; elsewhere it runs like run_blocking.
template <class T>
T run_callback_safe(asio::awaitable<T> work) {
    return safe_python_async_execute(std::move(work));
}

// Spawning: the task is queued on the shared runtime and the call returns
// before it has run.
inline void run_spawning(asio::awaitable<void> task) {
    core::RuntimeRef rt;
    {
        py::gil_scoped_release release;
        rt = core::get_runtime();
    }
    rt->spawn(std::move(task));
}

// RuntimeError "<template with the cause>".
[[noreturn]] inline void raise_failure(std::string_view what, std::string_view cause) {
    throw std::runtime_error(fmt::format(fmt::runtime(what), cause));
}

// The value of `r`, or RuntimeError built from `what` and its error text.
template <class T>
T value_or_raise(Result<T> r, std::string_view what) {
    if (!r) raise_failure(what, r.message());
    return std::move(*r);
}

inline void check_or_raise(const Status& s, std::string_view what) {
    if (!s) raise_failure(what, s.message());
}

}  // namespace nqw::python
