#pragma once
// Takes clients off listening sockets' backlogs on a thread of its own.
// The accept loop runs on the shared runtime, behind whatever else is queued
// there: under a burst of opens it gets a turn only every few milliseconds,
// the backlog of 128 fills meanwhile, and the kernel drops the SYNs of the
// clients after it, which resend them only a second later. One thread
// serves every pump in the process: it sleeps in poll() while nobody
// connects and accepts as soon as somebody does. Each pump holds at most
// `held_max` accepted clients its loop has not taken yet, in arrival order,
// and leaves the rest in its backlog. The thread starts with the first pump
// and ends with the last.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace nqw::channel {

class AcceptPump {
public:
    // A client's descriptor, or the error an accept failed with.
    struct Accepted {
        int fd = -1;
        std::error_code error;
    };

    // Watches `listen_fd`, which must be non-blocking and stay open until
    // the pump has gone. Throws std::system_error when no thread or wake-up
    // descriptor can be made. `ex` runs the coroutine that waits in `wait`.
    AcceptPump(int listen_fd, std::size_t held_max, const asio::any_io_executor& ex);
    // Returns once the thread no longer touches the listener; closes the
    // clients nobody took.
    ~AcceptPump();
    AcceptPump(const AcceptPump&) = delete;
    AcceptPump& operator=(const AcceptPump&) = delete;

    // The oldest client or error not taken yet, if there is one.
    std::optional<Accepted> try_take();
    // Completes once something may be there to take; throws
    // operation_aborted when cancelled.
    asio::awaitable<void> wait();

private:
    struct Listener;
    class Thread;

    // The thread wakes the loop by writing this counter, which the loop's
    // read takes back. Not a Notify: that would post to the runtime from
    // the thread and wait there on the scheduler's lock, for milliseconds
    // under load, while the backlog fills.
    asio::posix::stream_descriptor ready_;
    std::uint64_t ready_count_ = 0;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Thread> thread_;
};

}  // namespace nqw::channel
