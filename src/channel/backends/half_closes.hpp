#pragma once
// The two directions of one connection. Each end of stream is a half-close:
// the other direction keeps flowing. Once our end of stream has gone to the
// far end and the far end's has reached our socket, in either order, nothing
// can flow any more and the connection is finished: `on_both` runs, once.
#include <atomic>
#include <functional>
#include <utility>

namespace nqw::channel {

class HalfCloses {
public:
    explicit HalfCloses(std::function<void()> on_both) : on_both_(std::move(on_both)) {}
    HalfCloses(const HalfCloses&) = delete;
    HalfCloses& operator=(const HalfCloses&) = delete;

    // Our end of stream was sent to the far end (SendEOF).
    void ours_ended() { end(ours_); }
    // The far end's end of stream reached our socket (its write side shut).
    void theirs_ended() { end(theirs_); }
    bool ours() const noexcept { return ours_.load(); }

private:
    void end(std::atomic<bool>& side) {
        side.store(true);
        // Both sides may end at once on two threads: whichever sees both
        // first runs the close.
        if (ours_.load() && theirs_.load() && !fired_.exchange(true) && on_both_) on_both_();
    }

    // Atomics: the two sides end on different tasks, possibly at once.
    std::atomic<bool> ours_{false};
    std::atomic<bool> theirs_{false};
    std::atomic<bool> fired_{false};
    // Set at construction, only called after.
    std::function<void()> on_both_;
};

}  // namespace nqw::channel
