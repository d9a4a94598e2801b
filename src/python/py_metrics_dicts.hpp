#pragma once
// The collector's records as the host reads them: durations in whole
// milliseconds, times as RFC 3339 with "+00:00", absent figures left out.
#include <pybind11/pybind11.h>

#include "metrics/records.hpp"

namespace nqw::python {

namespace py = pybind11;

// Whole milliseconds as a float; 12.7 ms reads 12.0.
double whole_millis(metrics::Duration d);

py::dict live_stats_dict(const metrics::ConnectionMetrics& m, metrics::UtcTime now);
py::dict connection_health_dict(const metrics::ConnectionMetrics& m);
py::dict aggregated_metrics_dict(const metrics::AggregatedMetrics& a);
py::dict alert_dict(const metrics::Alert& a);

}  // namespace nqw::python
