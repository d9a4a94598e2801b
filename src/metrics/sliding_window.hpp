#pragma once
// Short histories of one measurement, bounded by sample count and by age,
// with the statistics the collector derives from them.
#include <chrono>
#include <cstddef>
#include <vector>

#include "core/spin_lock.hpp"

namespace nqw::metrics {

using MonoClock = std::chrono::steady_clock;

struct Sample {
    double value = 0.0;
    MonoClock::time_point timestamp;
};

// Safe to push into and read from many threads at once. Samples leave only
// when a later push evicts them, so statistics read after pushes stop still
// see the last samples.
class SlidingWindow {
public:
    SlidingWindow(std::size_t max_samples, std::chrono::nanoseconds max_age);
    // Guarded by `lock`, which the owner shares among several windows.
    SlidingWindow(std::size_t max_samples, std::chrono::nanoseconds max_age, core::SpinLock& lock);
    SlidingWindow(const SlidingWindow&) = delete;
    SlidingWindow& operator=(const SlidingWindow&) = delete;

    void push(double value);
    // `at` is both the sample's time and the reference its eviction ages by.
    void push(double value, MonoClock::time_point at);

    // Each answers 0.0 on an empty window.
    double mean() const;
    // NaN samples never win; a window of NaNs only answers -infinity.
    double max() const;
    // Change per second from the oldest to the newest sample.
    double rate() const;
    // Lower nearest rank for p in 0..1: the value at floor(p * (n - 1)) of
    // the sorted values (NaNs after every number), 0.0 past the last.
    double percentile(double p) const;

    std::size_t size() const;
    // Samples taken at `from` or later.
    std::size_t count_since(MonoClock::time_point from) const;
    std::size_t max_samples() const noexcept { return max_samples_; }
    std::chrono::nanoseconds max_age() const noexcept { return max_age_; }

private:
    friend class TimeSeries;
    void push_locked(double value, MonoClock::time_point at);
    // Ring of samples, oldest at head_; grows up to max_samples_.
    // Index i (< size) past head_, wrapped without a division.
    std::size_t slot(std::size_t i) const noexcept {
        std::size_t k = head_ + i;
        return k >= ring_.size() ? k - ring_.size() : k;
    }
    const Sample& at(std::size_t i) const { return ring_[slot(i)]; }
    void pop_front();
    void push_back(const Sample& s);

    const std::size_t max_samples_;
    const std::chrono::nanoseconds max_age_;
    // Short sections only: statistics copy out before they sort.
    mutable core::SpinLock own_lock_;
    core::SpinLock& lock_;
    std::vector<Sample> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// One measurement at three resolutions, always fed together under one lock
// (a push is one lock round trip on the data path, not three).
class TimeSeries {
public:
    TimeSeries();
    TimeSeries(const TimeSeries&) = delete;
    TimeSeries& operator=(const TimeSeries&) = delete;

    // The same value and time into the short, medium and long window.
    void push(double value);
    void push(double value, MonoClock::time_point at);

    const SlidingWindow& short_term() const noexcept { return short_term_; }
    const SlidingWindow& medium_term() const noexcept { return medium_term_; }
    const SlidingWindow& long_term() const noexcept { return long_term_; }

private:
    mutable core::SpinLock lock_;
    SlidingWindow short_term_;
    SlidingWindow medium_term_;
    SlidingWindow long_term_;
};

}  // namespace nqw::metrics
