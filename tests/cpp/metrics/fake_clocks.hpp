/*
 * Keeps a time point behind a mutex, so one thread can advance it while others read it. Two
 * subclasses fix the starting instants, and time stands still between calls to advance.
 */
#pragma once
// Clocks a test moves by hand, for the collector's UTC and monotonic readings.
#include <chrono>
#include <mutex>

#include "metrics/alerts.hpp"
#include "metrics/sliding_window.hpp"

namespace nqw::metrics::test {

template <class TimePoint>
struct FakeClock {
    std::mutex m;
    TimePoint t;
    explicit FakeClock(TimePoint start) : t(start) {}
    TimePoint now() {
        std::lock_guard l(m);
        return t;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard l(m);
        // The cast truncates, so a step finer than the clock's own tick is lost.
        t += std::chrono::duration_cast<typename TimePoint::duration>(d);
    }
};

struct FakeUtc : FakeClock<UtcTime> {
    FakeUtc() : FakeClock(UtcTime(std::chrono::seconds(1'700'000'000))) {}
};
struct FakeMono : FakeClock<MonoClock::time_point> {
    FakeMono() : FakeClock(MonoClock::time_point(std::chrono::hours(1000))) {}
};

}  // namespace nqw::metrics::test
