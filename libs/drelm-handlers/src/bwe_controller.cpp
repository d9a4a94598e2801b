/*
 * Each update publishes the raw estimate, then compares it with a reference to start, continue or
 * end a timed low or high run. A run that lasts long enough moves the level one step and publishes
 * the matching quality. Run state lives in plain members, so calls to update() must not overlap;
 * only the shared cells are atomic.
 */
#include "drelm_handlers/bwe_controller.hpp"

#include <cmath>

namespace nqw::handlers {
namespace {

std::uint32_t threshold(std::uint32_t reference, double factor) {
    double v = double(reference) * factor;
    // The negated test also catches NaN, whose conversion to an integer would be undefined.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Whole seconds since `since`; nothing when the clock went backwards.
std::optional<std::chrono::seconds> held_for(BweController::Clock::time_point since,
                                             BweController::Clock::time_point now) {
    if (now < since) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

}  // namespace

BweController::BweController(std::shared_ptr<std::atomic<std::uint32_t>> estimate,
                             std::shared_ptr<std::atomic<std::uint32_t>> quality,
                             std::shared_ptr<std::atomic<bool>> keyframe_requested)
    : estimate_(std::move(estimate)),
      quality_(std::move(quality)),
      keyframe_requested_(std::move(keyframe_requested)) {}

std::uint32_t BweController::to_estimate(double bitrate) noexcept {
    if (!(bitrate > 0)) return 0;  // negative and NaN
    if (bitrate >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(bitrate);
}

void BweController::update(std::uint32_t estimate) { update(estimate, Clock::now()); }

void BweController::update(std::uint32_t estimate, Clock::time_point now) {
    estimate_->store(estimate, std::memory_order_relaxed);

    if (estimate < COLLAPSE_LIMIT) {
        keyframe_requested_->store(true, std::memory_order_relaxed);
        low_since_.reset();
        high_since_.reset();
        // Dropping the baseline makes the next reference the collapsed estimate, or the new
        // estimate itself if that was 0.
        baseline_ = 0;
        last_ = estimate;
        return;
    }

    // During a run the reference stays frozen; otherwise last_ would follow the drop and end it.
    // From 2000000 to 900000, the limit stays 1000000 until the run ends.
    const bool holding = low_since_.has_value() || high_since_.has_value();
    const std::uint32_t reference =
        (baseline_ != 0 && holding) ? baseline_ : (last_ != 0 ? last_ : estimate);
    last_ = estimate;

    if (estimate < threshold(reference, LOW_THRESHOLD)) {
        high_since_.reset();
        if (!low_since_) {
            baseline_ = reference;
            low_since_ = now;
        }
        const auto held = held_for(*low_since_, now);
        if (!held || *held < DOWN_HOLD) return;
        if (level_ < QUALITY_LEVELS.size() - 1) {
            ++level_;
            quality_->store(QUALITY_LEVELS[level_], std::memory_order_relaxed);
        }
        // A further step down needs a new drop below half of the latest estimate, held again for
        // the full time.
        low_since_.reset();
        baseline_ = 0;
        return;
    }

    low_since_.reset();
    if (estimate <= threshold(reference, HIGH_THRESHOLD)) {
        high_since_.reset();
        baseline_ = 0;
        return;
    }

    // A steady estimate also exceeds 90 % of itself, so stability alone climbs back one level per
    // completed run.
    if (!high_since_) {
        baseline_ = reference;
        high_since_ = now;
    }
    const auto held = held_for(*high_since_, now);
    if (!held || *held < UP_HOLD) return;
    if (level_ > 0) {
        --level_;
        quality_->store(QUALITY_LEVELS[level_], std::memory_order_relaxed);
        keyframe_requested_->store(true, std::memory_order_relaxed);
    }
    high_since_.reset();
    baseline_ = 0;
}

}  // namespace nqw::handlers
