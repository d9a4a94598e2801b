#pragma once
// The compact latency-leg document for visualisation: per tracked
// conversation its legs, candidate counts and link figures, plus a few
// system figures. Members sort by key; non-finite figures are left out.
#include <string>

#include "core/result.hpp"
#include "metrics/records.hpp"

namespace nqw::metrics {

// Indented by two spaces; fails only on text that is not UTF-8.
Result<std::string> write_leg_metrics(const MetricsExport& snapshot);

}  // namespace nqw::metrics
