#pragma once
// A value (maybe empty) behind its own mutex, shared by the channel and its
// connection tasks. The channel reads and writes it under the lock;
// connection tasks only try-lock it: a busy cell reads as nothing and a
// store into it is skipped, so a task never waits on the channel.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/close_reason.hpp"

namespace nqw::channel {

template <class T>
class GuardedCell {
public:
    std::optional<T> load() const {
        std::lock_guard lock(m_);
        return v_;
    }
    void store(T v) {
        std::lock_guard lock(m_);
        v_ = std::move(v);
    }
    // Runs `f(std::optional<T>&)` under the lock and returns what it returns.
    template <class F>
    auto update(F&& f) {
        std::lock_guard lock(m_);
        return std::forward<F>(f)(v_);
    }
    // Nothing when busy; the content (maybe empty) otherwise.
    std::optional<std::optional<T>> try_read() const {
        std::unique_lock lock(m_, std::try_to_lock);
        if (!lock) return std::nullopt;
        return v_;
    }
    bool try_store(T v) {
        std::unique_lock lock(m_, std::try_to_lock);
        if (!lock) return false;
        v_ = std::move(v);
        return true;
    }
    // Like update, but skipped (false) when the cell is busy.
    template <class F>
    bool try_update(F&& f) {
        std::unique_lock lock(m_, std::try_to_lock);
        if (!lock) return false;
        std::forward<F>(f)(v_);
        return true;
    }

private:
    mutable std::mutex m_;
    std::optional<T> v_;
};

using CloseReasonCell = GuardedCell<CloseConnectionReason>;
using TextCell = GuardedCell<std::string>;

}  // namespace nqw::channel
