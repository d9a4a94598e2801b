// Metrics and alert methods: copies out of the process-wide collector,
// taken with the interpreter lock held and never touching the runtime.
#include <chrono>
#include <string>

#include "metrics/collector.hpp"
#include "python/py_dict_items.hpp"
#include "python/py_metrics_dicts.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"

namespace nqw::python {
namespace {

constexpr const char* kLiveStatsDoc =
    "get_live_stats($self, /, conversation_id)\n--\n\n"
    "Get live performance statistics for a specific connection\n\n"
    "Returns a dict of the conversation's counters, latencies (whole milliseconds),\n"
    "WebRTC statistics and quality, or None when the conversation is not tracked.";
constexpr const char* kHealthDoc =
    "get_connection_health($self, /, tube_id)\n--\n\n"
    "Get connection health summary for a specific tube\n\n"
    "Returns a dict with quality, rtt_ms, loss, alerts and ICE state, or None when no\n"
    "tracked conversation belongs to the tube.";
constexpr const char* kExportDoc =
    "export_metrics_json($self, /)\n--\n\n"
    "Export all metrics data as JSON string for dashboard consumption";
constexpr const char* kAggregatedDoc =
    "get_aggregated_metrics($self, /)\n--\n\n"
    "Get aggregated system-wide metrics";
constexpr const char* kAlertsDoc =
    "get_active_alerts($self, /)\n--\n\n"
    "Get active performance alerts\n\n"
    "Returns a list of dicts, one per active alert.";
constexpr const char* kSystemStatsDoc =
    "get_system_stats($self, /)\n--\n\n"
    "Get system uptime and basic stats\n\n"
    "Returns uptime_seconds, active_connection_count and active_tube_count.";
constexpr const char* kClearDoc =
    "clear_metrics_connections($self, /)\n--\n\n"
    "Clear all connections from metrics tracking (for testing purposes)\n\n"
    "Active alerts are kept; the aggregate starts afresh.";

py::object live_stats(const std::string& conversation_id) {
    auto m = metrics::METRICS_COLLECTOR()->get_connection_metrics(conversation_id);
    if (!m) return py::none();
    return live_stats_dict(*m, metrics::UtcClock::now());
}

py::object connection_health(const std::string& tube_id) {
    auto m = metrics::METRICS_COLLECTOR()->get_connection_metrics_by_tube(tube_id);
    if (!m) return py::none();
    return connection_health_dict(*m);
}

std::string export_json() {
    auto text = metrics::METRICS_COLLECTOR()->export_metrics_json();
    if (!text) raise_failure("Failed to export metrics: {}", text.message());
    return std::move(*text);
}

py::list active_alerts() {
    auto snapshot = metrics::METRICS_COLLECTOR()->export_snapshot();
    py::list out;
    for (const auto& a : snapshot.alerts) out.append(alert_dict(a));
    return out;
}

py::dict system_stats() {
    const auto& collector = metrics::METRICS_COLLECTOR();
    py::dict d;
    set_py_dict_u64_item(d, "uptime_seconds",
                         static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(collector->uptime()).count()));
    set_py_dict_u64_item(d, "active_connection_count", collector->connection_count());
    set_py_dict_u64_item(d, "active_tube_count", registry::TubeRegistry::instance().tubes().size());
    return d;
}

}  // namespace

void add_metrics_methods(py::class_<PyTubeRegistry>& cls) {
    py::options opts;
    opts.disable_function_signatures();
    cls.def(
        "get_live_stats",
        [](PyTubeRegistry&, const Text& conversation_id) { return live_stats(conversation_id.value); },
        py::arg("conversation_id"), kLiveStatsDoc);
    cls.def(
        "get_connection_health",
        [](PyTubeRegistry&, const Text& tube_id) { return connection_health(tube_id.value); },
        py::arg("tube_id"), kHealthDoc);
    cls.def(
        "export_metrics_json", [](PyTubeRegistry&) { return export_json(); }, kExportDoc);
    cls.def(
        "get_aggregated_metrics",
        [](PyTubeRegistry&) { return aggregated_metrics_dict(metrics::METRICS_COLLECTOR()->get_aggregated_metrics()); },
        kAggregatedDoc);
    cls.def(
        "get_active_alerts", [](PyTubeRegistry&) { return active_alerts(); }, kAlertsDoc);
    cls.def(
        "get_system_stats", [](PyTubeRegistry&) { return system_stats(); }, kSystemStatsDoc);
    cls.def(
        "clear_metrics_connections",
        [](PyTubeRegistry&) { metrics::METRICS_COLLECTOR()->clear_all_connections(); }, kClearDoc);
}

}  // namespace nqw::python
