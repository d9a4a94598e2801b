#include "core/clock.hpp"

#include <chrono>

namespace nqw::core {

std::uint64_t monotonic_ms() noexcept {
    static const auto base = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - base;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

double unix_ms_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(since).count();
    return ms > 0 ? ms : 0.0;
}

}  // namespace nqw::core
