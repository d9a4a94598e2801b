/*
 * Tests the bounded sample window and the series that feeds three of them. Samples are pushed with
 * explicit instants measured from one shared t0, so ageing is exact and needs no sleeping; a few
 * tests push without an instant and depend on finishing quickly. The tests cover the statistics,
 * NaN handling, eviction by count and by age, and use from several threads. Eviction happens while
 * pushing, so reading a statistic does not shrink a window.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/sliding_window.hpp"

namespace nqw::metrics {
namespace {

using namespace std::chrono_literals;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const MonoClock::time_point t0 = MonoClock::now();

// All values share one instant, so age removes nothing and only the count bound could.
void fill(SlidingWindow& w, const std::vector<double>& values) {
    for (double v : values) w.push(v, t0);
}

TEST(SlidingWindow, EmptyAnswersZeroToEveryStatistic) {
    SlidingWindow w(100, 1s);
    EXPECT_EQ(w.mean(), 0.0);
    EXPECT_EQ(w.max(), 0.0);
    EXPECT_EQ(w.rate(), 0.0);
    EXPECT_EQ(w.percentile(0.5), 0.0);
}

// A rate needs two samples at different times, so a single one gives 0.
TEST(SlidingWindow, OneSampleIsEveryStatisticButRate) {
    SlidingWindow w(100, 1s);
    w.push(7.5, t0);
    EXPECT_EQ(w.mean(), 7.5);
    EXPECT_EQ(w.max(), 7.5);
    EXPECT_EQ(w.rate(), 0.0);
    for (double p : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(w.percentile(p), 7.5) << p;
}

// The index is p * (n - 1) rounded down. With ten samples, 0.95 * 9 = 8.55 gives index 8, the
// value 9. Negative and NaN arguments fall to index 0, while an index beyond the last sample
// answers 0 instead of being clamped.
TEST(SlidingWindow, PercentileIsTheLowerNearestRank) {
    SlidingWindow w(100, 1s);
    fill(w, {7, 3, 10, 1, 5, 9, 2, 8, 4, 6});  // 1..10, unsorted
    struct Case {
        double p;
        double want;
    };
    for (auto c : std::vector<Case>{{0.0, 1.0},
                                    {0.5, 5.0},  // floor(4.5) = 4
                                    {0.95, 9.0},
                                    {0.99, 9.0},  // floor(8.91) = 8
                                    {1.0, 10.0},
                                    {1.05, 10.0},  // index 9
                                    {1.2, 0.0},    // index 10, past the last
                                    {-0.5, 1.0},
                                    {kNaN, 1.0},
                                    {1e300, 0.0}})
        EXPECT_EQ(w.percentile(c.p), c.want) << "p = " << c.p;
}

// In the first row the order is 1, 2, 3, NaN, and a third of the way is index 1, the value 2. With
// nothing but NaNs the maximum is negative infinity, because no sample beats it.
TEST(SlidingWindow, NaNNeverWins) {
    struct Case {
        std::vector<double> values;
        double max;
        double p0, p_third;  // percentile 0.0 and 1/3
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& c : std::vector<Case>{
             {{3, kNaN, 1, 2}, 3.0, 1.0, 2.0},  // NaNs rank after every number
             {{kNaN, 5, kNaN, 4}, 5.0, 4.0, 5.0},
             {{kNaN, kNaN}, -inf, kNaN, kNaN},  // only NaNs: nothing to win over
         }) {
        SlidingWindow w(100, 1s);
        fill(w, c.values);
        EXPECT_EQ(w.max(), c.max);
        // NaN does not equal itself, so an expected NaN needs a comparison of its own.
        auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
        EXPECT_PRED2(same, w.percentile(0.0), c.p0);
        EXPECT_PRED2(same, w.percentile(1.0 / 3.0), c.p_third);
    }
}

// A plain less-than is not a valid sort order once NaNs are present, and sorting with it is
// undefined. A full window with many NaNs exercises the ordering used instead.
TEST(SlidingWindow, NaNsMixedIntoAFullWindowSortSafely) {
    SlidingWindow w(1440, 60s);
    for (int i = 0; i < 1440; ++i) w.push(i % 7 == 0 ? kNaN : double((i * 7919) % 1000), t0);
    // 206 NaNs rank last; the numbers before them stay in order.
    double prev = -1;
    for (int k = 0; k <= 20; ++k) {
        // 1440 - 206 leaves 1234 numbers at indexes 0 to 1233. The factor 1233 / 1439 scales the
        // steps so that the highest stays within them.
        double v = w.percentile(k / 20.0 * (1233.0 / 1439.0));
        ASSERT_FALSE(std::isnan(v)) << k;
        EXPECT_GE(v, prev);
        prev = v;
    }
    EXPECT_TRUE(std::isnan(w.percentile(1.0)));
}

// Newest minus oldest, divided by the seconds between them: (30 - 10) / 2 = 10, and a falling
// value gives a negative rate, (10 - 30) / 4 = -5. When no time has passed the answer is 0, which
// avoids dividing by zero.
TEST(SlidingWindow, RateIsChangePerSecondBetweenOldestAndNewest) {
    struct Case {
        std::vector<std::pair<double, std::chrono::milliseconds>> samples;
        double want;
    };
    for (const auto& c : std::vector<Case>{
             {{{10.0, 0ms}, {30.0, 2000ms}}, 10.0},
             {{{10.0, 0ms}, {99.0, 500ms}, {30.0, 2000ms}}, 10.0},  // the middle is ignored
             {{{10.0, 0ms}, {30.0, 0ms}}, 0.0},                     // same timestamp
             {{{5.0, 0ms}, {5.0, 300ms}, {5.0, 900ms}}, 0.0},
             {{{30.0, 0ms}, {10.0, 4000ms}}, -5.0},
         }) {
        // Ten seconds is longer than the widest row, so the oldest sample is still there when the
        // rate is read.
        SlidingWindow w(100, 10s);
        for (auto [v, at] : c.samples) w.push(v, t0 + at);
        EXPECT_DOUBLE_EQ(w.rate(), c.want);
    }
}

// The 101st push drops the oldest sample, 1, leaving 2 to 101.
TEST(SlidingWindow, CountBoundKeepsTheNewest) {
    SlidingWindow w(100, 1s);
    for (int i = 1; i <= 101; ++i) w.push(double(i), t0);
    EXPECT_EQ(w.size(), 100u);
    EXPECT_EQ(w.percentile(0.0), 2.0);  // the first sample left
    EXPECT_EQ(w.max(), 101.0);
}

TEST(SlidingWindow, AgeEvictionRunsOnPushOnly) {
    SlidingWindow w(100, 1s);
    w.push(1.0, t0);
    w.push(2.0, t0 + 500ms);
    // Exactly max_age old stays.
    w.push(3.0, t0 + 1000ms);
    EXPECT_EQ(w.size(), 3u);
    // Statistics read later still see every sample, however old.
    EXPECT_EQ(w.mean(), 2.0);
    // A push after a long pause empties the window first.
    w.push(9.0, t0 + 5000ms);
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(w.mean(), 9.0);
}

TEST(SlidingWindow, EvictionAgesFromTheNewPushAndStopsAtTheFirstYoungSample) {
    SlidingWindow w(100, 1s);
    w.push(1.0, t0);
    w.push(2.0, t0 + 800ms);
    w.push(3.0, t0 + 1500ms);  // evicts 1.0 (1.5 s old), keeps 2.0 (0.7 s)
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.percentile(0.0), 2.0);
    // A sample stamped before the newest counts as age zero.
    w.push(4.0, t0);
    // Measured from t0, the two samples already held lie in the future, so neither is evicted and
    // three remain.
    EXPECT_EQ(w.size(), 3u);
}

// 4 * 5000 pushes far exceed the bound of 1440, so pushing, evicting and sorting for percentiles
// overlap. The final size holds as long as the run stays well inside the 60 s age limit.
TEST(SlidingWindow, ManyThreadsPushAndReadAtOnce) {
    SlidingWindow w(1440, 60s);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&w] {
            for (int i = 0; i < 5000; ++i) {
                w.push(double(i % 10));
                if (i % 100 == 0) (void)w.percentile(0.95);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(w.size(), 1440u);
    EXPECT_EQ(w.max(), 9.0);
}

// Both pushes are stamped as they happen and have to fall within one second, or the short window
// would already have dropped the first.
TEST(TimeSeries, OnePushReachesAllThreeWindows) {
    TimeSeries s;
    s.push(4.0);
    s.push(42.0);
    // Pointers are used so that the windows are inspected in place and not copied into the list.
    for (const SlidingWindow* w : {&s.short_term(), &s.medium_term(), &s.long_term()}) {
        EXPECT_EQ(w->size(), 2u);
        EXPECT_EQ(w->max(), 42.0);
    }
    EXPECT_EQ(s.short_term().max_samples(), 100u);
    EXPECT_EQ(s.medium_term().max_samples(), 360u);
    EXPECT_EQ(s.long_term().max_samples(), 1440u);
    EXPECT_EQ(s.short_term().max_age(), 1s);
    EXPECT_EQ(s.medium_term().max_age(), 10s);
    EXPECT_EQ(s.long_term().max_age(), 60s);
}

TEST(TimeSeries, EachWindowKeepsItsOwnBounds) {
    TimeSeries s;
    // The last sample is stamped 4990 ms. One second back from there reaches 3990 ms, which makes
    // 101 samples, and the count bound trims them to 100. The medium window could hold all 5 s by
    // age but stops at 360, and the long one reaches neither limit.
    for (int i = 0; i < 500; ++i) s.push(double(i), t0 + std::chrono::milliseconds(i * 10));  // 5 s of samples
    EXPECT_EQ(s.short_term().size(), 100u);   // 1 s at 10 ms: age and count agree
    EXPECT_EQ(s.medium_term().size(), 360u);  // count bound first
    EXPECT_EQ(s.long_term().size(), 500u);
}

TEST(SlidingWindow, CountSinceAnInstant) {
    SlidingWindow w(100, 1s);
    EXPECT_EQ(w.count_since(t0), 0u);
    for (int i = 0; i < 5; ++i) w.push(1.0, t0 + std::chrono::milliseconds(i * 100));  // 0 .. 400 ms
    EXPECT_EQ(w.count_since(t0), 5u);
    // The samples at 200, 300 and 400 ms count; one millisecond past the last sample, nothing
    // does.
    EXPECT_EQ(w.count_since(t0 + 200ms), 3u);  // the instant itself counts
    EXPECT_EQ(w.count_since(t0 + 401ms), 0u);
}

}  // namespace
}  // namespace nqw::metrics
