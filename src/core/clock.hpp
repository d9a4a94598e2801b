#pragma once
// One process-wide monotonic time base, so that instants taken by different
// subsystems (activity marks, ICE gathering times) subtract into durations.
#include <cstdint>

namespace nqw::core {

// Milliseconds since the process-wide monotonic base (0 at its first use).
std::uint64_t monotonic_ms() noexcept;

}  // namespace nqw::core
