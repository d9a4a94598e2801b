#pragma once
// One process-wide monotonic time base, so that instants taken by different
// subsystems (activity marks, candidate arrival) subtract into durations;
// and the wall clock in milliseconds, for instants the host is shown.
#include <cstdint>

namespace nqw::core {

// Milliseconds since the process-wide monotonic base (0 at its first use).
std::uint64_t monotonic_ms() noexcept;

// Milliseconds since the Unix epoch, with the sub-millisecond part (0 when
// the clock reads earlier than 1970).
double unix_ms_now() noexcept;

}  // namespace nqw::core
