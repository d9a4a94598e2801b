#pragma once
// Waiting for a pipe's send buffer to drain without spinning: the pipe wakes
// every waiter on each drop of its buffered amount, and a coarse re-check
// covers a pipe that reports no drops.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

namespace nqw::core {
class Notify;
}

namespace nqw::channel {

class MessagePipe;

inline constexpr std::chrono::milliseconds DRAIN_RECHECK{50};

// A data channel takes every send at once and refuses all past its own
// buffer limit (16 MiB), so a sender waits for the buffered amount to fall
// under this mark first: a stream faster than the link is slowed, not cut.
inline constexpr std::size_t PIPE_SEND_HIGH_WATER = 4u << 20;
// The least a sender keeps buffered on a pipe whose path is known: enough
// that the transport never runs dry between two refills on a fast path.
inline constexpr std::size_t PIPE_SEND_FLOOR = 256u << 10;

// How long the data a sender keeps buffered lasts the path at its delivery
// rate: longer than a refill takes (a hop to another thread, a burst of
// acknowledgements handled at once), so the transport never runs dry.
inline constexpr std::size_t PIPE_SEND_AHEAD_MS = 8;

// The mark for a pipe whose path delivers `path_rate` bytes a second, or,
// while that is unknown (0), carries `path_window` bytes at once (0 too:
// PIPE_SEND_HIGH_WATER). Whatever waits in the transport's buffer waits in
// one line behind every connection's data, so it holds what the path takes
// in a few milliseconds: the window also counts what waits in the link's
// queue, a multiple of that on a long path.
constexpr std::size_t pipe_high_water(std::size_t path_window, std::size_t path_rate = 0) noexcept {
    const std::size_t want = path_rate > 0 ? path_rate / 1000 * PIPE_SEND_AHEAD_MS : path_window;
    if (want == 0) return PIPE_SEND_HIGH_WATER;
    return want < PIPE_SEND_FLOOR ? PIPE_SEND_FLOOR : (want > PIPE_SEND_HIGH_WATER ? PIPE_SEND_HIGH_WATER : want);
}

// The mark for `pipe`'s path as it shows now.
std::size_t pipe_send_mark(const MessagePipe& pipe);

// What the pipe may still buffer for `len` more bytes to stay under `mark`
// (a message past the mark waits for an empty buffer).
constexpr std::size_t pipe_room_for(std::size_t len, std::size_t mark = PIPE_SEND_HIGH_WATER) noexcept {
    return len >= mark ? 0 : mark - len;
}

// The wake-ups of the tasks waiting for one pipe's buffer to drop; held
// weakly, so a waiter that went is simply skipped. Safe from any thread.
class DrainWaiters {
public:
    void add(const std::shared_ptr<core::Notify>& waiter);
    // Called on every drop (and on close): wakes each live waiter once.
    void wake_all();
    std::size_t size();

private:
    std::mutex m_;
    std::vector<std::weak_ptr<core::Notify>> waiters_;
};

// What a drain wait watches. Every handle is shared: the wait owns copies.
struct DrainSource {
    std::function<std::size_t()> buffered;
    std::shared_ptr<DrainWaiters> waiters;       // null: no drop events, re-checks only
    std::shared_ptr<std::atomic<bool>> closing;  // set: nothing more to wait for
};

// True once at most `at_most` bytes are buffered or `closing` is set; false
// when `limit` passed first. Woken by each drop, re-checking at least every
// `recheck`.
asio::awaitable<bool> wait_drained(DrainSource source, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds recheck = DRAIN_RECHECK, std::size_t at_most = 0);

// The same over a message pipe (none: drained).
asio::awaitable<bool> wait_pipe_drained(std::shared_ptr<MessagePipe> pipe, std::shared_ptr<std::atomic<bool>> closing,
                                        std::chrono::milliseconds limit,
                                        std::chrono::milliseconds recheck = DRAIN_RECHECK, std::size_t at_most = 0);

}  // namespace nqw::channel
