#pragma once
// Run-once flag whose failure is sticky: if the guarded step throws, every
// later pass fails at once instead of retrying.
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace nqw::core {

class OnceGuard {
public:
    enum class State { NotRun, Running, Done, Failed };

    // Runs `step` on the first call; later callers wait while it runs and
    // then return (Done) or throw (Failed).
    template <class F>
    void run(F&& step) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return state_ != State::Running; });
        if (state_ == State::Done) return;
        if (state_ == State::Failed)
            throw std::runtime_error("One-time initialisation failed earlier in this process");
        state_ = State::Running;
        lock.unlock();
        try {
            step();
        } catch (...) {
            lock.lock();
            state_ = State::Failed;
            cv_.notify_all();
            throw;
        }
        lock.lock();
        state_ = State::Done;
        cv_.notify_all();
    }

    State state() const {
        std::lock_guard lock(m_);
        return state_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    State state_ = State::NotRun;
};

}  // namespace nqw::core
