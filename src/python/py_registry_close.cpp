// Ending tubes: one, a list, all of them, and the shared runtime itself.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core/close_reason.hpp"
#include "core/logger.hpp"
#include "metrics/collector.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"

namespace nqw::python {

namespace {
constexpr const char* kCloseTubeDoc =
    "close_tube($self, tube_id, reason=None)\n--\n\n"
    "Close an entire tube\n\n"
    "Safe to call from inside a signal or handler callback (waits at most 10 s there).\n\n"
    "Args:\n"
    "    tube_id: The tube to close\n"
    "    reason: Optional close reason code (see PyCloseConnectionReason.value()); codes\n"
    "        without a reason of their own close with Unknown";
constexpr const char* kCleanupAllDoc =
    "cleanup_all($self)\n--\n\n"
    "Clean up all tubes and resources in the registry\n\n"
    "Closes every tube, one after another, with the reason Normal; a failed close is logged\n"
    "and the others are still closed. The runtime is kept for reuse.";
constexpr const char* kCleanupTubesDoc =
    "cleanup_tubes($self, tube_ids)\n--\n\n"
    "Clean up specific tubes by ID\n\n"
    "Args:\n"
    "    tube_ids: A list of tube IDs, closed one after another with the reason Normal";
constexpr const char* kDelDoc =
    "__del__($self)\n--\n\n"
    "Python destructor - safety net cleanup\n\n"
    "Closes every tube unless cleanup_all() or cleanup_tubes() ran on this instance. Python\n"
    "does not call it when the instance is released: only an explicit call closes tubes.";
constexpr const char* kForceCleanupDoc =
    "do_force_cleanup($self)\n--\n\n"
    "Internal Force cleanup for __del__ - more permissive error handling";
constexpr const char* kShutdownDoc =
    "shutdown_runtime($self)\n--\n\n"
    "Shutdown the runtime - useful for clean process termination.\n\n"
    "Tasks still running on the runtime are stopped; the next call that needs the runtime\n"
    "builds a new one.";

std::vector<std::string> all_tube_ids() {
    std::vector<std::string> ids;
    for (auto& [id, tube] : registry::TubeRegistry::instance().tubes().snapshot()) ids.push_back(id);
    return ids;
}

// Closes `ids` one after another; a failure is logged with `failure_line`.
asio::awaitable<void> close_each(std::vector<std::string> ids, CloseConnectionReason reason,
                                 std::string_view failure_line) {
    auto& reg = registry::TubeRegistry::instance();
    for (auto& id : ids) {
        auto st = co_await reg.close_tube_via_actor(id, reason);
        if (!st) NQW_ERROR(kBindingTarget, fmt::runtime(failure_line), st.message(), id);
    }
}

asio::awaitable<void> force_cleanup() {
    auto ids = all_tube_ids();
    NQW_WARN(kBindingTarget, "Force cleanup in __del__ - {} tubes to close (conversation_id: -)", ids.size());
    co_await close_each(std::move(ids), CloseConnectionReason::Unknown,
                        "Failed to close tube during force cleanup: {} (tube_id: {}, conversation_id: -)");
    NQW_DEBUG(kBindingTarget, "Force cleanup complete (actor handles all cleanup, conversation_id: -)");
    NQW_DEBUG(kBindingTarget, "Shutting down METRICS_COLLECTOR background tasks in __del__ (conversation_id: -)");
    metrics::METRICS_COLLECTOR()->shutdown();
}

void run_force_cleanup() {
    run_blocking(force_cleanup());
    NQW_DEBUG(kBindingTarget, "Force cleanup complete in __del__ (runtime kept alive, conversation_id: -)");
}

void close_tube(PyTubeRegistry&, const Text& tube_id, std::optional<U16> reason) {
    std::optional<CloseConnectionReason> r;
    if (reason) r = close_reason_or_unknown(*reason);
    auto op = [](std::string id, std::optional<CloseConnectionReason> r) -> asio::awaitable<Status> {
        co_return co_await registry::TubeRegistry::instance().close_tube_via_actor(std::move(id), r);
    };
    auto st = run_callback_safe(op(tube_id.value, r));
    if (!st) throw std::runtime_error(fmt::format("Native layer: Failed to close tube {}: {}", tube_id.value, st.message()));
}

void cleanup_all(PyTubeRegistry& self) {
    self.explicit_cleanup_done.exchange(true);
    auto op = []() -> asio::awaitable<void> {
        auto ids = all_tube_ids();
        NQW_DEBUG(kBindingTarget, "Starting explicit cleanup of all tubes (tube_count: {}, conversation_id: -)",
                  ids.size());
        co_await close_each(std::move(ids), CloseConnectionReason::Normal,
                            "Failed to close tube during cleanup: {} (tube_id: {}, conversation_id: -)");
        NQW_DEBUG(kBindingTarget, "Registry cleanup complete (actor handles all cleanup, conversation_id: -)");
    };
    run_blocking(op());
    NQW_DEBUG(kBindingTarget, "Registry cleanup complete (runtime kept alive for reuse, conversation_id: -)");
}

void cleanup_tubes(PyTubeRegistry& self, const std::vector<Text>& tube_ids) {
    self.explicit_cleanup_done.exchange(true);
    std::vector<std::string> ids;
    ids.reserve(tube_ids.size());
    for (const auto& t : tube_ids) ids.push_back(t.value);
    auto op = [](std::vector<std::string> ids) -> asio::awaitable<void> {
        NQW_DEBUG(kBindingTarget, "Starting cleanup of specific tubes (tube_count: {}, conversation_id: -)",
                  ids.size());
        co_await close_each(std::move(ids), CloseConnectionReason::Normal,
                            "Failed to close tube during selective cleanup: {} (tube_id: {}, conversation_id: -)");
    };
    run_blocking(op(std::move(ids)));
}

void del(PyTubeRegistry& self) {
    if (self.explicit_cleanup_done.load()) {
        NQW_DEBUG(kBindingTarget, "PyTubeRegistry.__del__ called after explicit cleanup - OK (conversation_id: -)");
        return;
    }
    NQW_WARN(kBindingTarget,
             "PyTubeRegistry.__del__ called without explicit cleanup! Consider using cleanup_all() explicitly or "
             "using a context manager. (conversation_id: -)");
    try {
        run_force_cleanup();
    } catch (const std::exception& e) {
        NQW_DEBUG(kBindingTarget, "Force cleanup in __del__ failed: {} (conversation_id: -)", e.what());
    }
}

void shutdown_runtime(PyTubeRegistry&) {
    NQW_DEBUG(kBindingTarget, "Python requested runtime shutdown (conversation_id: -)");
    shutdown_runtime_without_gil();
}
}  // namespace

void add_close_methods(py::class_<PyTubeRegistry>& c) {
    c.def("cleanup_all", &cleanup_all, kCleanupAllDoc);
    c.def("cleanup_tubes", &cleanup_tubes, py::arg("tube_ids"), kCleanupTubesDoc);
    c.def("__del__", &del, kDelDoc);
    c.def("do_force_cleanup", [](PyTubeRegistry&) { run_force_cleanup(); }, kForceCleanupDoc);
    c.def("shutdown_runtime", &shutdown_runtime, kShutdownDoc);
    c.def("close_tube", &close_tube, py::arg("tube_id"), py::arg("reason") = py::none(), kCloseTubeDoc);
}

}  // namespace nqw::python
