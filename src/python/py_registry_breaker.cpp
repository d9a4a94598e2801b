// Circuit-breaker methods: read-only views of the breaker that guards a
// tube's ICE restarts.
#include <map>
#include <optional>
#include <string>

#include "python/py_dict_items.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"
#include "webrtc/webrtc_circuit_breaker.hpp"

namespace nqw::python {
namespace {

constexpr const char* kStatsDoc =
    "get_tube_circuit_breaker_stats($self, /, tube_id)\n--\n\n"
    "Get detailed circuit breaker statistics for a specific tube\n\n"
    "Returns the breaker's state text, its request counters and its failure counts\n"
    "per error type.";
constexpr const char* kBreakerHealthDoc =
    "get_tube_circuit_breaker_health($self, /, tube_id)\n--\n\n"
    "Check if a tube's circuit breaker is healthy (closed state)";

// A read of the tube's breaker, or why there is none: a missing tube is
// raised as is, a missing peer connection inside the method's own template.
template <class T>
struct BreakerRead {
    std::optional<T> value;
    std::optional<std::string> missing_tube;
};

template <class T>
asio::awaitable<BreakerRead<T>> read_breaker(std::string tube_id, T (*read)(const webrtc::CircuitBreaker&)) {
    auto tube = registry::TubeRegistry::instance().get_tube_by_id(tube_id);
    if (!tube) co_return BreakerRead<T>{std::nullopt, "Tube not found: " + tube_id};
    auto pc = tube->peer_connection();
    if (!pc) co_return BreakerRead<T>{};
    co_return BreakerRead<T>{read(*pc->circuit_breaker()), std::nullopt};
}

template <class T>
T breaker_value(const Text& tube_id, const char* what, T (*read)(const webrtc::CircuitBreaker&)) {
    auto r = run_blocking(read_breaker<T>(tube_id.value, read));
    if (r.missing_tube) throw std::runtime_error(*r.missing_tube);
    if (!r.value) raise_failure(what, "Peer connection not available");
    return std::move(*r.value);
}

webrtc::CircuitBreakerStats breaker_stats(const webrtc::CircuitBreaker& b) { return b.get_stats(); }
bool breaker_closed(const webrtc::CircuitBreaker& b) { return b.is_closed(); }

py::dict counts_dict(const std::map<std::string, std::uint32_t>& m) {
    py::dict d;
    for (const auto& [k, v] : m) set_py_dict_u32_item(d, k, v);
    return d;
}

py::dict stats_dict(const webrtc::CircuitBreakerStats& s) {
    py::dict d;
    set_py_dict_str_item(d, "tube_id", s.tube_id);
    set_py_dict_str_item(d, "state", s.state);
    set_py_dict_u64_item(d, "total_requests", s.total_requests);
    set_py_dict_u64_item(d, "successful_requests", s.successful_requests);
    set_py_dict_u64_item(d, "failed_requests", s.failed_requests);
    set_py_dict_u64_item(d, "circuit_opens", s.circuit_opens);
    set_py_dict_u64_item(d, "circuit_closes", s.circuit_closes);
    set_py_dict_u64_item(d, "timeouts", s.timeouts);
    set_py_dict_object_item(d, "error_type_counts", counts_dict(s.error_type_counts));
    set_py_dict_object_item(d, "error_type_triggered_opens", counts_dict(s.error_type_triggered_opens));
    set_py_dict_object_item(d, "current_error_type_failures", counts_dict(s.current_error_type_failures));
    return d;
}

}  // namespace

void add_breaker_methods(py::class_<PyTubeRegistry>& cls) {
    py::options opts;
    opts.disable_function_signatures();
    cls.def(
        "get_tube_circuit_breaker_stats",
        [](PyTubeRegistry&, const Text& tube_id) {
            return stats_dict(breaker_value(tube_id, "Failed to get circuit breaker stats: {}", &breaker_stats));
        },
        py::arg("tube_id"), kStatsDoc);
    cls.def(
        "get_tube_circuit_breaker_health",
        [](PyTubeRegistry&, const Text& tube_id) {
            return breaker_value(tube_id, "Failed to get circuit breaker health: {}", &breaker_closed);
        },
        py::arg("tube_id"), kBreakerHealthDoc);
}

}  // namespace nqw::python
