#include "core/clock.hpp"

#include <chrono>

namespace nqw::core {

std::uint64_t monotonic_ms() noexcept {
    static const auto base = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - base;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace nqw::core
