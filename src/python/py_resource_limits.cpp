#include "python/py_resource_limits.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "python/py_dict_items.hpp"

namespace nqw::python {
namespace {

// The value under `key`, or nothing; a lookup that raises counts as absent.
py::object lookup(const py::dict& config, const char* key) {
    PyObject* v = PyDict_GetItemWithError(config.ptr(), py::str(key).ptr());
    if (!v) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Python's own index conversion: TypeError for a float or a str,
// OverflowError below 0 or above 2^64 - 1.
std::uint64_t as_u64(const py::object& v) {
    PyObject* index = PyNumber_Index(v.ptr());
    if (!index) throw py::error_already_set();
    unsigned long long n = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::uint64_t>(n);
}

[[noreturn]] void raise_overflow(const char* key, const char* range) {
    PyErr_Format(PyExc_OverflowError, "'%s' must be an integer from %s", key, range);
    throw py::error_already_set();
}

std::uint8_t as_u8(const py::object& v, const char* key) {
    auto n = as_u64(v);
    if (n > 255) raise_overflow(key, "0 to 255");
    return static_cast<std::uint8_t>(n);
}

// Whole seconds; beyond what a duration holds is refused like a negative value.
std::chrono::seconds as_seconds(const py::object& v, const char* key) {
    auto n = as_u64(v);
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max()))
        raise_overflow(key, "0 to 2**63 - 1");
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

bool as_flag(const py::object& v, const char* key) {
    if (!PyBool_Check(v.ptr())) throw py::type_error(std::string("'") + key + "' must be a bool");
    return v.ptr() == Py_True;
}

std::string as_text(const py::object& v, const char* key) {
    if (!PyUnicode_Check(v.ptr())) throw py::type_error(std::string("'") + key + "' must be a str");
    return v.cast<std::string>();
}

template <class F>
void take(const py::dict& config, const char* key, F&& apply) {
    if (auto v = lookup(config, key)) apply(v);
}

}  // namespace

py::dict resource_limits_dict(const core::ResourceLimits& l) {
    auto secs = [](std::optional<std::chrono::seconds> d) -> std::optional<std::uint64_t> {
        if (!d) return std::nullopt;
        return static_cast<std::uint64_t>(d->count());
    };
    py::dict d;
    set_py_dict_u64_item(d, "max_concurrent_sockets", l.max_concurrent_sockets);
    set_py_dict_u64_item(d, "max_interfaces_per_agent", l.max_interfaces_per_agent);
    set_py_dict_u64_item(d, "max_concurrent_ice_agents", l.max_concurrent_ice_agents);
    set_py_dict_u64_item(d, "max_turn_connections_per_server", l.max_turn_connections_per_server);
    set_py_dict_bool_item(d, "socket_reuse_enabled", l.socket_reuse_enabled);
    set_py_dict_u64_item(d, "ice_gather_timeout_seconds", static_cast<std::uint64_t>(l.ice_gather_timeout_seconds.count()));
    set_py_dict_bool_item(d, "enable_mdns_candidates", l.enable_mdns_candidates);
    set_py_dict_optional_u8_item(d, "ice_candidate_pool_size", l.ice_candidate_pool_size);
    set_py_dict_optional_str_item(d, "ice_transport_policy", l.ice_transport_policy);
    set_py_dict_str_item(d, "bundle_policy", l.bundle_policy);
    set_py_dict_str_item(d, "rtcp_mux_policy", l.rtcp_mux_policy);
    set_py_dict_optional_u64_item(d, "ice_connection_receiving_timeout_seconds",
                                  secs(l.ice_connection_receiving_timeout_seconds));
    set_py_dict_optional_u64_item(d, "ice_backup_candidate_pair_ping_interval_seconds",
                                  secs(l.ice_backup_candidate_pair_ping_interval_seconds));
    return d;
}

core::ResourceLimits apply_resource_limits(core::ResourceLimits l, const py::dict& c) {
    take(c, "max_concurrent_sockets", [&](const py::object& v) { l.max_concurrent_sockets = as_u64(v); });
    take(c, "max_interfaces_per_agent", [&](const py::object& v) { l.max_interfaces_per_agent = as_u64(v); });
    take(c, "max_concurrent_ice_agents", [&](const py::object& v) { l.max_concurrent_ice_agents = as_u64(v); });
    take(c, "max_turn_connections_per_server",
         [&](const py::object& v) { l.max_turn_connections_per_server = as_u64(v); });
    take(c, "socket_reuse_enabled",
         [&](const py::object& v) { l.socket_reuse_enabled = as_flag(v, "socket_reuse_enabled"); });
    take(c, "ice_gather_timeout_seconds", [&](const py::object& v) { l.ice_gather_timeout_seconds = as_seconds(v, "ice_gather_timeout_seconds"); });
    take(c, "enable_mdns_candidates",
         [&](const py::object& v) { l.enable_mdns_candidates = as_flag(v, "enable_mdns_candidates"); });
    take(c, "ice_candidate_pool_size",
         [&](const py::object& v) { l.ice_candidate_pool_size = as_u8(v, "ice_candidate_pool_size"); });
    take(c, "ice_transport_policy",
         [&](const py::object& v) { l.ice_transport_policy = as_text(v, "ice_transport_policy"); });
    take(c, "bundle_policy", [&](const py::object& v) { l.bundle_policy = as_text(v, "bundle_policy"); });
    take(c, "rtcp_mux_policy", [&](const py::object& v) { l.rtcp_mux_policy = as_text(v, "rtcp_mux_policy"); });
    take(c, "ice_connection_receiving_timeout_seconds",
         [&](const py::object& v) { 
        l.ice_connection_receiving_timeout_seconds = as_seconds(v, "ice_connection_receiving_timeout_seconds");
    });
    take(c, "ice_backup_candidate_pair_ping_interval_seconds",
         [&](const py::object& v) { 
        l.ice_backup_candidate_pair_ping_interval_seconds =
            as_seconds(v, "ice_backup_candidate_pair_ping_interval_seconds");
    });
    return l;
}

}  // namespace nqw::python
