#pragma once
// Conversion of host values to JSON, the bridges between blocking Python
// calls and the runtime, and small helpers for touching Python safely from
// runtime threads.
#include <pybind11/pybind11.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/block_on.hpp"
#include "core/logger.hpp"
#include "core/runtime.hpp"

namespace nqw::python {

namespace py = pybind11;

inline constexpr std::string_view kUtilsTarget = "norvel_qel_webrtc::python::utils";

using Settings = std::unordered_map<std::string, nlohmann::json>;

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxJsonDepth = 256;

// Any Python object -> JSON value. Python's own errors propagate as
// py::error_already_set; this layer's own as std::runtime_error.
nlohmann::json py_any_to_json_value(py::handle obj);
// A settings dictionary -> map from setting name to JSON value.
Settings py_dict_to_settings(py::handle obj);

// "TypeError: message" for the current Python error.
std::string python_error_text(const py::error_already_set& e);

// The pending Python error, taken off the interpreter (nothing is pending
// afterwards) and normalised; its references are dropped with it. Only with
// the interpreter lock held.
class FetchedPythonError {
public:
    FetchedPythonError();
    ~FetchedPythonError();
    FetchedPythonError(const FetchedPythonError&) = delete;
    FetchedPythonError& operator=(const FetchedPythonError&) = delete;
    bool matches(PyObject* exception_type) const noexcept {
        return type_ && PyErr_GivenExceptionMatches(type_, exception_type);
    }
    // "ValueError: text"; an error raised while formatting is cleared.
    std::string text() const;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// "ValueError: text" for the pending Python error, which is cleared.
std::string take_python_error();

// False once the interpreter is gone or shutting down: runtime threads must
// then not take the interpreter lock.
bool python_usable() noexcept;

// Takes the interpreter lock on any thread, runtime workers included. Uses
// the interpreter's own per-thread state bookkeeping, which nests correctly
// with a release inside (a host callback calling back into the module).
class GilGuard {
public:
    GilGuard() : state_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(state_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// The interpreter lock for runtime threads. Once the interpreter starts to
// exit, no section is entered any more (`entered()` is false): a thread that
// took the lock during finalisation would be ended by Python mid-callback.
class PythonSection {
public:
    PythonSection();
    ~PythonSection();
    PythonSection(const PythonSection&) = delete;
    PythonSection& operator=(const PythonSection&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    bool entered_ = false;
    PyGILState_STATE state_{};
};

// Registers (once, with the interpreter lock held) the exit hook that closes
// Python sections and waits, bounded, for the ones running to leave. Called
// before the first task that calls into Python is started.
void ensure_exit_guard();

// A Python object that may be dropped on any thread: its reference is
// released under the interpreter lock (or leaked once Python is gone).
class GilSafeObject {
public:
    GilSafeObject() = default;
    explicit GilSafeObject(py::object o) : obj_(o.release().ptr()) {}
    GilSafeObject(GilSafeObject&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    GilSafeObject& operator=(GilSafeObject&&) = delete;
    GilSafeObject(const GilSafeObject&) = delete;
    ~GilSafeObject();
    // Borrowed; only with the interpreter lock held.
    py::handle get() const noexcept { return obj_; }

private:
    PyObject* obj_ = nullptr;
};

// Drives `work` on the runtime with the interpreter lock released, no time
// limit. Refuses (std::runtime_error) on a runtime worker thread.
template <class T>
T block_on_runtime(core::RuntimeRef rt, asio::awaitable<T> work) {
    py::gil_scoped_release release;
    return core::block_on(std::move(rt), std::move(work));
}

inline constexpr std::chrono::seconds kCallbackSafeLimit{10};

// For calls a host callback may make while it runs on a runtime thread: there
// the work is spawned and awaited for at most 10 s; on an ordinary thread it
// behaves like block_on_runtime.
template <class T>
T safe_python_async_execute(asio::awaitable<T> work) {
    py::gil_scoped_release release;
    if (!core::on_runtime_thread())
        return core::block_on(core::get_runtime(), std::move(work));
    auto ex = core::current_runtime_handle().executor();
    try {
        if (!ex) throw core::TaskAbandoned();
        return core::spawn_and_wait(*ex, std::move(work), kCallbackSafeLimit);
    } catch (const core::WaitTimedOut&) {
        NQW_WARN(kUtilsTarget,
                 "safe_python_async_execute: TIMEOUT after 10s waiting for async task. This may "
                 "indicate a deadlock when sending from within a Python callback. Check if "
                 "send_handler_data is being called from within handle_events callback.");
        throw std::runtime_error(
            "Async task timed out after 10s - possible deadlock in callback context");
    } catch (const core::TaskAbandoned&) {
        NQW_ERROR(kUtilsTarget, "safe_python_async_execute: Task channel disconnected unexpectedly");
        throw std::runtime_error("Async task failed: task panicked or was cancelled");
    }
}

// Body of PyTubeRegistry.shutdown_runtime: the shutdown with the lock released.
void shutdown_runtime_without_gil();

}  // namespace nqw::python
