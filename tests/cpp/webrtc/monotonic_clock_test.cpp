#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {
namespace {

// Activity marks and ICE gathering times from here are subtracted from
// times taken elsewhere in the process, so both must count from one base.
TEST(MonotonicClock, OneBaseWithTheCore) {
    const std::uint64_t first = monotonic_ms();
    // Let this module's reading age before the core's clock is first read.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         monotonic_ms() < first + 20 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    const std::uint64_t core_now = core::monotonic_ms();
    EXPECT_GE(core_now, first + 20);
    EXPECT_LE(core_now, monotonic_ms());
}

}  // namespace
}  // namespace nqw::webrtc
