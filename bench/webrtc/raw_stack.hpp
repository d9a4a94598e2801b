#pragma once
// The stack driven directly (no layer of ours), for comparison.
#include <cstddef>
#include <cstdint>

namespace nqw::bench {

struct RunResult {
    double setup_ms = 0;
    double mbps = 0;
    double rtt_median_ms = 0;
    bool ok = false;
};

RunResult run_raw(std::uint64_t bulk_bytes, std::size_t message_size, int pings);

}  // namespace nqw::bench
