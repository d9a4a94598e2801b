#include "metrics/sliding_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace nqw::metrics {

SlidingWindow::SlidingWindow(std::size_t max_samples, std::chrono::nanoseconds max_age)
    : max_samples_(max_samples), max_age_(max_age), lock_(own_lock_) {}

SlidingWindow::SlidingWindow(std::size_t max_samples, std::chrono::nanoseconds max_age, core::SpinLock& lock)
    : max_samples_(max_samples), max_age_(max_age), lock_(lock) {}

void SlidingWindow::push(double value) { push(value, MonoClock::now()); }

void SlidingWindow::pop_front() {
    head_ = slot(1);
    --count_;
}

void SlidingWindow::push_back(const Sample& s) {
    if (count_ == ring_.size()) {
        // Full ring below the bound: grow, oldest first at index 0.
        std::size_t cap = std::min(std::max<std::size_t>(ring_.size() * 2, 8), max_samples_ + 1);
        std::vector<Sample> grown;
        grown.reserve(cap);
        for (std::size_t i = 0; i < count_; ++i) grown.push_back(at(i));
        grown.resize(cap);
        ring_.swap(grown);
        head_ = 0;
    }
    ring_[slot(count_)] = s;
    ++count_;
}

void SlidingWindow::push(double value, MonoClock::time_point at_time) {
    std::lock_guard lock(lock_);
    push_locked(value, at_time);
}

void SlidingWindow::push_locked(double value, MonoClock::time_point at_time) {
    while (count_ > 0) {
        auto age = at_time - at(0).timestamp;
        if (age.count() < 0) age = MonoClock::duration::zero();
        if (age <= max_age_) break;
        pop_front();
    }
    push_back(Sample{value, at_time});
    while (count_ > max_samples_) pop_front();
}

double SlidingWindow::mean() const {
    std::lock_guard lock(lock_);
    if (count_ == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count_; ++i) sum += at(i).value;
    return sum / static_cast<double>(count_);
}

double SlidingWindow::max() const {
    std::lock_guard lock(lock_);
    if (count_ == 0) return 0.0;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count_; ++i)
        if (at(i).value > best) best = at(i).value;
    return best;
}

double SlidingWindow::rate() const {
    std::lock_guard lock(lock_);
    if (count_ < 2) return 0.0;
    const Sample& oldest = at(0);
    const Sample& newest = at(count_ - 1);
    double elapsed = std::chrono::duration<double>(newest.timestamp - oldest.timestamp).count();
    if (!(elapsed > 0.0)) return 0.0;
    return (newest.value - oldest.value) / elapsed;
}

double SlidingWindow::percentile(double p) const {
    std::vector<double> values;
    {
        std::lock_guard lock(lock_);
        values.reserve(count_);
        for (std::size_t i = 0; i < count_; ++i) values.push_back(at(i).value);
    }
    if (values.empty()) return 0.0;
    // A strict weak order: NaN compares equal to NaN and after every number.
    std::sort(values.begin(), values.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    double rank = std::floor(p * static_cast<double>(values.size() - 1));
    std::size_t index;
    if (!(rank > 0.0))
        index = 0;
    else if (rank >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        index = std::numeric_limits<std::size_t>::max();
    else
        index = static_cast<std::size_t>(rank);
    return index < values.size() ? values[index] : 0.0;
}

std::size_t SlidingWindow::size() const {
    std::lock_guard lock(lock_);
    return count_;
}

std::size_t SlidingWindow::count_since(MonoClock::time_point from) const {
    std::lock_guard lock(lock_);
    // Timestamps grow from the front, so the newer ones form a tail.
    std::size_t n = 0;
    while (n < count_ && at(count_ - 1 - n).timestamp >= from) ++n;
    return n;
}

TimeSeries::TimeSeries()
    : short_term_(100, std::chrono::seconds(1), lock_),
      medium_term_(360, std::chrono::seconds(10), lock_),
      long_term_(1440, std::chrono::seconds(60), lock_) {}

void TimeSeries::push(double value) { push(value, MonoClock::now()); }

void TimeSeries::push(double value, MonoClock::time_point at) {
    std::lock_guard lock(lock_);
    short_term_.push_locked(value, at);
    medium_term_.push_locked(value, at);
    long_term_.push_locked(value, at);
}

}  // namespace nqw::metrics
