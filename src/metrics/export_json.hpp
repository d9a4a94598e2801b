#pragma once
// The dashboard export: a snapshot as JSON indented by two spaces, every
// record's keys in declaration order and every key always present.
#include <string>

#include "core/result.hpp"
#include "metrics/records.hpp"

namespace nqw::metrics {

// Fails only when a text in the snapshot is not UTF-8.
Result<std::string> write_metrics_export(const MetricsExport& snapshot);

}  // namespace nqw::metrics
