#include <gtest/gtest.h>

#include "test_support.hpp"
#include "webrtc/webrtc_circuit_breaker.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;

class Breaker : public ::testing::Test {
protected:
    CircuitBreaker::Clock::time_point now = CircuitBreaker::Clock::now();
    CircuitBreaker cb{"t1", CircuitBreakerConfig{}, [this] { return now; }};

    void fail(const std::string& type, int n = 1) {
        for (int i = 0; i < n; ++i) cb.record_failure("boom", type);
    }
};

TEST_F(Breaker, OpensAtTheThresholdOfTheTypeOrTheTotal) {
    struct Case {
        std::vector<std::string> failures;
        bool open;
        std::string triggered_by;
    };
    const Case cases[] = {
        {{"Other", "Other", "Other", "Other"}, false, ""},
        {{"Other", "Other", "Other", "Other", "Other"}, true, "Other"},
        {{"AuthenticationFailed", "AuthenticationFailed"}, true, "AuthenticationFailed"},
        {{"IceConnectionFailed", "IceConnectionFailed", "IceConnectionFailed", "IceConnectionFailed", "SignalingFailed"},
         true, "SignalingFailed"},
    };
    for (const auto& c : cases) {
        CircuitBreaker b("t1", CircuitBreakerConfig{}, [this] { return now; });
        for (const auto& f : c.failures) b.record_failure("boom", f);
        EXPECT_EQ(b.is_closed(), !c.open);
        if (c.open) {
            EXPECT_EQ(b.state_text(), "Open (0s ago, triggered by: " + c.triggered_by + ")");
        }
    }
}

TEST_F(Breaker, OpenPeriodsFollowTheMultipliers) {
    EXPECT_EQ(cb.open_period("IceConnectionFailed"), 45s);
    EXPECT_EQ(cb.open_period("AuthenticationFailed"), 90s);
    EXPECT_EQ(cb.open_period("DataChannelFailed"), 36s);
    EXPECT_EQ(cb.open_period("Unknown"), 30s);
}

TEST_F(Breaker, SuccessWhileClosedResetsTheCounts) {
    fail("Unknown", 4);
    cb.record_success();
    fail("Unknown", 4);
    EXPECT_TRUE(cb.is_closed());
    EXPECT_EQ(cb.get_stats().current_error_type_failures.at("Unknown"), 4u);
}

TEST_F(Breaker, HalfOpenAdmitsLimitedTestsAndClosesAfterSuccesses) {
    fail("Unknown", 5);
    EXPECT_EQ(cb.admit(), BreakerRefusal::CircuitOpen);
    EXPECT_EQ(cb.get_stats().total_requests, 1u);
    now += 30s;
    EXPECT_EQ(cb.admit(), BreakerRefusal::None);  // moves to half-open, not a test
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cb.admit(), BreakerRefusal::None);
    EXPECT_EQ(cb.admit(), BreakerRefusal::HalfOpenLimit);
    cb.record_success();
    cb.record_success();
    EXPECT_EQ(cb.admit(), BreakerRefusal::HalfOpenLimit);  // successes do not lower the tests
    cb.record_success();
    EXPECT_TRUE(cb.is_closed());
    EXPECT_EQ(cb.get_stats().circuit_closes, 1u);
}

TEST_F(Breaker, FailedTestReopensWithTheFirstTrigger) {
    fail("AuthenticationFailed", 2);
    now += 90s;
    EXPECT_EQ(cb.admit(), BreakerRefusal::None);
    cb.record_failure("again", "Other");
    auto s = cb.get_stats();
    EXPECT_EQ(s.state, "Open (0s ago, triggered by: AuthenticationFailed)");
    EXPECT_EQ(s.circuit_opens, 2u);
    EXPECT_EQ(s.error_type_triggered_opens.at("AuthenticationFailed"), 2u);
    EXPECT_EQ(s.error_type_counts.at("Other"), 1u);
    EXPECT_TRUE(s.current_error_type_failures.empty());
}

TEST_F(Breaker, SuccessWhileOpenChangesNothing) {
    fail("Unknown", 5);
    now += 10s;
    cb.record_success();
    EXPECT_EQ(cb.state_text(), "Open (10s ago, triggered by: Unknown)");
}

TEST(BreakerExecute, RecordsOutcomesAndTimeouts) {
    test::IoThread io;
    CircuitBreakerConfig cfg;
    cfg.operation_timeout = 50ms;
    CircuitBreaker cb("t1", cfg);
    auto ok = []() -> asio::awaitable<Result<int>> { co_return 7; };
    auto bad = []() -> asio::awaitable<Result<int>> { co_return Result<int>::err("nope"); };
    auto slow = []() -> asio::awaitable<Result<int>> {
        co_await test::sleep_for(2s);
        co_return 1;
    };
    auto g1 = io.run(cb.execute(ok()));
    EXPECT_EQ(g1.outcome, Guarded<int>::Outcome::Succeeded);
    EXPECT_EQ(*g1.value, 7);
    auto g2 = io.run(cb.execute(bad()));
    EXPECT_EQ(g2.outcome, Guarded<int>::Outcome::Failed);
    EXPECT_EQ(g2.error, "nope");
    auto g3 = io.run(cb.execute(slow()));
    EXPECT_EQ(g3.outcome, Guarded<int>::Outcome::TimedOut);
    auto s = cb.get_stats();
    EXPECT_EQ(s.total_requests, 3u);
    EXPECT_EQ(s.successful_requests, 1u);
    EXPECT_EQ(s.failed_requests, 2u);
    EXPECT_EQ(s.timeouts, 1u);
    EXPECT_EQ(s.error_type_counts.at("Unknown"), 2u);
}

}  // namespace
}  // namespace nqw::webrtc
