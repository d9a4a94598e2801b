#pragma once
// A lock for critical sections of a few dozen instructions that many threads
// enter at once, where putting a waiter to sleep would cost more than the
// section itself. Spinners back off to yielding, so a holder that lost its
// CPU gets it back.
#include <atomic>
#include <thread>

namespace nqw::core {

// Busy-wait step: a CPU pause for the first rounds, then a yield.
class Backoff {
public:
    void pause() noexcept {
        if (rounds_ < kSpinRounds) {
            ++rounds_;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }

private:
    static constexpr int kSpinRounds = 64;
    int rounds_ = 0;
};

class SpinLock {
public:
    void lock() noexcept {
        Backoff backoff;
        while (locked_.exchange(true, std::memory_order_acquire))
            while (locked_.load(std::memory_order_relaxed)) backoff.pause();
    }
    bool try_lock() noexcept {
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace nqw::core
