#pragma once
// Turns the receiver's bandwidth estimates for the video track into a coarse
// quality level and keyframe requests. A sustained drop below half of the
// reference lowers the level after 2 s; a sustained rise above 90 % raises
// it after 5 s (with a keyframe request); a collapse requests a keyframe.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace nqw::handlers {

class BweController {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::array<std::uint32_t, 4> QUALITY_LEVELS{100, 75, 50, 33};
    static constexpr std::uint32_t COLLAPSE_LIMIT = 200000;  // bit/s; below is a collapse
    static constexpr double LOW_THRESHOLD = 0.5;
    static constexpr double HIGH_THRESHOLD = 0.9;
    static constexpr std::chrono::seconds DOWN_HOLD{2};
    static constexpr std::chrono::seconds UP_HOLD{5};

    // The owner creates the shared cells and reads them from other tasks.
    BweController(std::shared_ptr<std::atomic<std::uint32_t>> estimate,
                  std::shared_ptr<std::atomic<std::uint32_t>> quality,
                  std::shared_ptr<std::atomic<bool>> keyframe_requested);

    void update(std::uint32_t estimate);
    void update(std::uint32_t estimate, Clock::time_point now);

    // Bitrate as received (floating point) to the controller's input.
    static std::uint32_t to_estimate(double bitrate) noexcept;

    unsigned level() const noexcept { return level_; }

private:
    std::shared_ptr<std::atomic<std::uint32_t>> estimate_;
    std::shared_ptr<std::atomic<std::uint32_t>> quality_;
    std::shared_ptr<std::atomic<bool>> keyframe_requested_;
    std::optional<Clock::time_point> low_since_;
    std::optional<Clock::time_point> high_since_;
    unsigned level_ = 0;
    std::uint32_t last_ = 0;
    std::uint32_t baseline_ = 0;
};

}  // namespace nqw::handlers
