// Resource and capacity methods: the process-wide resource manager's limits
// and counters, its TURN pool clean-up, and the registry's creation load.
#include <chrono>
#include <cstdint>

#include "core/resource_manager.hpp"
#include "python/py_capacity_dict.hpp"
#include "python/py_dict_items.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "python/py_resource_limits.hpp"
#include "registry/tube_registry.hpp"

namespace nqw::python {
namespace {

constexpr const char* kCheckCapacityDoc =
    "check_capacity($self, /)\n--\n\n"
    "Check registry capacity for backpressure coordination\n\n"
    "Returns can_accept_more, the registry's creation counters, load_percentage and\n"
    "suggested_delay_ms (how long to back off before the next create_tube). The\n"
    "answer comes after any tube creation already under way.";
constexpr const char* kConfigureLimitsDoc =
    "configure_resource_limits($self, /, config)\n--\n\n"
    "Configure resource management limits\n\n"
    "config is a dict holding any of the limit names that get_resource_status()\n"
    "shows under \"current_limits\"; other keys are ignored. Returns the limits now in\n"
    "force. A value of the wrong type raises TypeError or OverflowError and changes\n"
    "nothing. Permit counts fixed at start-up do not change.";
constexpr const char* kResourceStatusDoc =
    "get_resource_status($self, /)\n--\n\n"
    "Get current resource management status and statistics";
constexpr const char* kCleanupTurnDoc =
    "cleanup_stale_turn_connections($self, /)\n--\n\n"
    "Clean up stale TURN connections from the connection pool";

asio::awaitable<Result<registry::RegistryMetrics>> registry_metrics() {
    auto op = registry::TubeRegistry::instance().get_metrics();
    co_return co_await std::move(op);
}

py::dict check_capacity() {
    // The actor answers only after the creation it is running; other Python
    // threads must not freeze meanwhile.
    auto m = run_blocking(registry_metrics());
    return capacity_dict(value_or_raise(std::move(m), "Failed to get registry metrics: {}"));
}

py::dict resource_status() {
    auto& rm = core::ResourceManager::instance();
    const auto s = rm.stats();
    const auto limits = rm.read_limits();
    py::dict d;
    set_py_dict_u64_item(d, "sockets_allocated", s.sockets_allocated);
    set_py_dict_u64_item(d, "sockets_released", s.sockets_released);
    set_py_dict_u64_item(d, "ice_agents_created", s.ice_agents_created);
    set_py_dict_u64_item(d, "ice_agents_destroyed", s.ice_agents_destroyed);
    set_py_dict_u64_item(d, "turn_connections_pooled", s.turn_connections_pooled);
    set_py_dict_u64_item(d, "turn_connections_reused", s.turn_connections_reused);
    set_py_dict_u64_item(d, "resource_exhaustion_errors", s.resource_exhaustion_errors);
    if (s.last_exhaustion_timestamp) {
        auto since_epoch = s.last_exhaustion_timestamp->time_since_epoch();
        if (since_epoch.count() < 0) throw std::runtime_error("Failed to convert timestamp");
        set_py_dict_float_item(d, "last_exhaustion_timestamp",
                               std::chrono::duration<double>(since_epoch).count());
    } else {
        set_py_dict_none_item(d, "last_exhaustion_timestamp");
    }
    set_py_dict_object_item(d, "current_limits", resource_limits_dict(limits));
    return d;
}

}  // namespace

namespace {

std::uint64_t suggested_delay_ms(std::uint64_t load_percentage) {
    if (load_percentage <= 50) return 0;
    if (load_percentage <= 75) return 100;
    if (load_percentage <= 90) return 500;
    if (load_percentage <= 99) return 2000;
    return 5000;
}

}  // namespace

py::dict capacity_dict(const registry::RegistryMetrics& m) {
    const std::uint64_t load = m.max_concurrent == 0 ? 0 : m.active_creates * 100 / m.max_concurrent;
    const std::uint64_t delay = m.max_concurrent == 0 ? 0 : suggested_delay_ms(load);
    auto avg = std::chrono::duration_cast<std::chrono::milliseconds>(m.avg_create_time).count();
    py::dict d;
    set_py_dict_bool_item(d, "can_accept_more", m.active_creates < m.max_concurrent);
    set_py_dict_u64_item(d, "active_creates", m.active_creates);
    set_py_dict_u64_item(d, "max_concurrent", m.max_concurrent);
    set_py_dict_u64_item(d, "queue_depth", m.queue_depth);
    set_py_dict_u64_item(d, "avg_create_time_ms", static_cast<std::uint64_t>(avg < 0 ? 0 : avg));
    set_py_dict_u64_item(d, "total_creates", m.total_creates);
    set_py_dict_u64_item(d, "total_failures", m.total_failures);
    set_py_dict_u64_item(d, "load_percentage", load);
    set_py_dict_u64_item(d, "suggested_delay_ms", delay);
    return d;
}

void add_capacity_methods(py::class_<PyTubeRegistry>& cls) {
    py::options opts;
    opts.disable_function_signatures();
    cls.def(
        "check_capacity", [](PyTubeRegistry&) { return check_capacity(); }, kCheckCapacityDoc);
    cls.def(
        "configure_resource_limits",
        [](PyTubeRegistry&, const py::dict& config) {
            auto& rm = core::ResourceManager::instance();
            auto updated = apply_resource_limits(rm.read_limits(), config);
            rm.update_limits(updated);
            return resource_limits_dict(updated);
        },
        py::arg("config"), kConfigureLimitsDoc);
    cls.def(
        "get_resource_status", [](PyTubeRegistry&) { return resource_status(); }, kResourceStatusDoc);
    cls.def(
        "cleanup_stale_turn_connections",
        [](PyTubeRegistry&) { core::ResourceManager::instance().cleanup_stale_turn_connections(); }, kCleanupTurnDoc);
}

}  // namespace nqw::python
