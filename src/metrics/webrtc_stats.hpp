#pragma once
// Pieces of the statistics fold that stand on their own: the quality class
// and the number form of alert details.
#include <optional>
#include <string>

#include "metrics/records.hpp"

namespace nqw::metrics {

// Poor above 5 % loss; then by RTT and jitter: Excellent up to 50 ms and
// 10 ms, Good up to 100 ms and 20 ms, Fair up to 200 ms, else Poor. No RTT
// counts as the largest RTT; a NaN never passes a bound.
ConnectionQuality classify_quality(std::optional<double> rtt_ms, double jitter_ms, double packet_loss_rate);

// Shortest decimal that reads back to `v`, never an exponent or a trailing
// ".0": 250.0 -> "250", 0.075 -> "0.075".
std::string detail_number(double v);

}  // namespace nqw::metrics
