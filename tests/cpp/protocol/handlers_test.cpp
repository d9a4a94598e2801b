#include <gtest/gtest.h>

#include "drelm_handlers/bwe_controller.hpp"
#include "drelm_handlers/handler_error.hpp"

namespace nqw::handlers {
namespace {

using namespace std::chrono_literals;

// A controller on a simulated clock.
struct Bwe {
    std::shared_ptr<std::atomic<std::uint32_t>> estimate = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> quality = std::make_shared<std::atomic<std::uint32_t>>(100);
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    BweController ctl{estimate, quality, keyframe};
    BweController::Clock::time_point now = BweController::Clock::time_point{} + 1000s;

    void at(std::chrono::milliseconds after, std::uint32_t e) {
        now += after;
        ctl.update(e, now);
    }
    // Same estimate every `step` for `total`.
    void hold(std::uint32_t e, std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
        for (auto t = 0ms; t < total; t += step) at(step, e);
    }
    bool take_keyframe() { return keyframe->exchange(false); }
};

TEST(BweController, DropForTwoSecondsLowersOneStepThenRecovers) {
    Bwe b;
    b.at(0ms, 1000000);
    b.at(100ms, 400000);  // low hold begins, reference frozen at 1,000,000
    b.hold(400000, 1900ms);
    EXPECT_EQ(b.quality->load(), 100u);
    b.at(100ms, 400000);  // 2 s since the hold began
    EXPECT_EQ(b.quality->load(), 75u);
    EXPECT_EQ(b.ctl.level(), 1u);
    EXPECT_FALSE(b.take_keyframe());
    // Reference is now the previous estimate: 400,000 > 0.9 x 400,000 starts a high hold.
    b.at(100ms, 400000);
    b.hold(400000, 4900ms);
    EXPECT_EQ(b.quality->load(), 75u);
    b.at(100ms, 400000);
    EXPECT_EQ(b.quality->load(), 100u);
    EXPECT_TRUE(b.take_keyframe());
    EXPECT_EQ(b.estimate->load(), 400000u);
}

TEST(BweController, SteadyEstimateClimbsOneStepEveryFiveSeconds) {
    // Bring it to level 3 through three 2 s drops to a quarter.
    Bwe d;
    std::uint32_t e = 100000000;
    for (int step = 0; step < 3; ++step) {
        d.at(100ms, e);
        e /= 4;
        d.at(100ms, e);
        d.hold(e, 2000ms);
    }
    EXPECT_EQ(d.quality->load(), 33u);
    d.take_keyframe();
    // A 2 s low hold at level 3 changes nothing.
    d.at(100ms, e / 4);
    d.hold(e / 4, 2100ms);
    EXPECT_EQ(d.quality->load(), 33u);
    // Unchanging estimate: a step up every 5 s, each with a keyframe request, up to 100.
    const std::uint32_t steady = e / 4;
    const std::uint32_t want[] = {50, 75, 100};
    for (std::uint32_t q : want) {
        d.hold(steady, 5100ms);
        EXPECT_EQ(d.quality->load(), q);
        EXPECT_TRUE(d.take_keyframe());
    }
    // At level 0 a completed high hold requests nothing.
    d.hold(steady, 5100ms);
    EXPECT_EQ(d.quality->load(), 100u);
    EXPECT_FALSE(d.take_keyframe());
}

TEST(BweController, CollapseRequestsKeyframeAndCancelsHolds) {
    Bwe b;
    b.at(0ms, 1000000);
    b.at(100ms, 400000);  // low hold running
    b.hold(400000, 1500ms);
    b.at(100ms, 199999);  // collapse
    EXPECT_TRUE(b.take_keyframe());
    EXPECT_EQ(b.quality->load(), 100u);
    // The low hold is gone: 400,000 against reference 199,999 is a rise, not a drop.
    b.hold(400000, 1000ms);
    EXPECT_EQ(b.quality->load(), 100u);
    // 200,000 is not a collapse.
    Bwe c;
    c.at(0ms, 200000);
    EXPECT_FALSE(c.take_keyframe());
    EXPECT_EQ(c.estimate->load(), 200000u);
}

TEST(BweController, EstimateBetweenThresholdsCancelsHighHold) {
    Bwe b;
    b.at(0ms, 1000000);
    b.at(100ms, 500000);       // between: cancels the first high hold
    b.hold(240000, 2100ms);    // below 0.5 x 500,000 for 2 s: down to 75
    ASSERT_EQ(b.quality->load(), 75u);
    b.at(100ms, 1000000);      // above 0.9 x 240,000: high hold, reference frozen at 240,000
    b.hold(1000000, 4000ms);
    b.at(100ms, 216000);       // exactly 0.9 x 240,000 counts as between: cancelled
    b.hold(1000000, 4000ms);   // a new hold, not yet 5 s old
    EXPECT_EQ(b.quality->load(), 75u);
    b.hold(1000000, 1200ms);
    EXPECT_EQ(b.quality->load(), 100u);
}

TEST(BweController, ClockGoingBackwardsKeepsTheHold) {
    Bwe b;
    b.at(0ms, 1000000);
    b.at(100ms, 400000);
    b.now -= 10s;
    b.ctl.update(400000, b.now);
    EXPECT_EQ(b.quality->load(), 100u);
}

TEST(BweController, BitrateConversion) {
    EXPECT_EQ(BweController::to_estimate(-5.0), 0u);
    EXPECT_EQ(BweController::to_estimate(1234.9), 1234u);
    EXPECT_EQ(BweController::to_estimate(1e12), 4294967295u);
}

TEST(HandlerError, DisplayForms) {
    using K = HandlerError::Kind;
    const std::pair<K, const char*> cases[] = {
        {K::ConnectionFailed, "Connection failed: x"},   {K::AuthenticationFailed, "Authentication failed: x"},
        {K::MissingParameter, "Missing parameter: x"},   {K::InvalidParameter, "Invalid parameter: x"},
        {K::ProtocolError, "Protocol error: x"},         {K::ChannelError, "Channel error: x"},
        {K::Timeout, "Timeout: x"},                      {K::UnsupportedOperation, "Unsupported operation: x"},
        {K::SecurityViolation, "Security violation: x"}, {K::Disconnected, "Disconnected: x"},
        {K::RecordingFailed, "Recording failed: x"},
    };
    for (auto [k, text] : cases) EXPECT_EQ(HandlerError(k, "x").to_string(), text);
    const auto io = HandlerError::io(std::make_error_code(std::errc::connection_refused));
    EXPECT_EQ(io.kind(), K::IoError);
    EXPECT_EQ(io.to_string(), "IO error: " + std::make_error_code(std::errc::connection_refused).message());
}

}  // namespace
}  // namespace nqw::handlers
