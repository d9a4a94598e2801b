// Peer-connection statistics: a fresh stack report of one tube reduced to
// four figures, and the latency-leg document of every tracked conversation.
#include <optional>
#include <string>

#include "metrics/collector.hpp"
#include "metrics/connection_stats_summary.hpp"
#include "metrics/leg_metrics_export.hpp"
#include "python/py_dict_items.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"

namespace nqw::python {
namespace {

constexpr const char* kConnectionStatsDoc =
    "get_connection_stats($self, /, tube_id)\n--\n\n"
    "Get connection statistics for a specific tube\n\n"
    "Asks the tube's peer connection for a fresh statistics report and returns\n"
    "packet_loss_rate, rtt_ms (None while unmeasured), bytes_sent and bytes_received.\n"
    "The same report also refreshes the conversation's metrics.";
constexpr const char* kLegMetricsDoc =
    "export_connection_leg_metrics($self, /)\n--\n\n"
    "Export detailed connection leg metrics for visualization\n\n"
    "Returns a JSON document with one object per tracked conversation under\n"
    "\"connections\" and the system figures under \"system\".";

// What block_on carries back: the figures or the error text raised as is.
struct StatsOutcome {
    metrics::ConnectionStatsSummary summary;
    std::optional<std::string> error;
};

asio::awaitable<StatsOutcome> fetch_connection_stats(std::string tube_id) {
    auto tube = registry::TubeRegistry::instance().get_tube_by_id(tube_id);
    if (!tube) co_return StatsOutcome{{}, "Tube not found: " + tube_id};
    auto pc = tube->peer_connection();
    if (!pc || !pc->peer_connection())
        co_return StatsOutcome{{}, std::string("Failed to get stats: No peer connection available for stats")};
    auto op = pc->peer_connection()->get_stats_report();
    auto report = co_await std::move(op);
    auto summary = metrics::summarize_connection_stats(report);
    if (tube->conversation_id) metrics::METRICS_COLLECTOR()->update_webrtc_stats(*tube->conversation_id, report);
    co_return StatsOutcome{summary, std::nullopt};
}

asio::awaitable<Result<std::string>> leg_metrics() {
    co_return metrics::write_leg_metrics(metrics::METRICS_COLLECTOR()->export_snapshot());
}

py::dict connection_stats(const std::string& tube_id) {
    auto outcome = run_blocking(fetch_connection_stats(tube_id));
    if (outcome.error) throw std::runtime_error(*outcome.error);
    const auto& s = outcome.summary;
    py::dict d;
    set_py_dict_float_item(d, "packet_loss_rate", s.packet_loss_rate);
    if (s.rtt_ms)
        set_py_dict_float_item(d, "rtt_ms", *s.rtt_ms);
    else
        set_py_dict_none_item(d, "rtt_ms");
    set_py_dict_u64_item(d, "bytes_sent", s.bytes_sent);
    set_py_dict_u64_item(d, "bytes_received", s.bytes_received);
    return d;
}

}  // namespace

void add_stats_methods(py::class_<PyTubeRegistry>& cls) {
    py::options opts;
    opts.disable_function_signatures();
    cls.def(
        "export_connection_leg_metrics",
        [](PyTubeRegistry&) {
            auto text = run_blocking(leg_metrics());
            if (!text) raise_failure("Failed to execute metrics export: {}", text.message());
            return std::move(*text);
        },
        kLegMetricsDoc);
    cls.def(
        "get_connection_stats",
        [](PyTubeRegistry&, const Text& tube_id) { return connection_stats(tube_id.value); },
        py::arg("tube_id"), kConnectionStatsDoc);
}

}  // namespace nqw::python
