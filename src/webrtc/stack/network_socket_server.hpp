#pragma once
// The socket server of a network thread. Includes libwebrtc: for the stack
// layer's own files (and its tests) only.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/units/time_delta.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/thread.h"

namespace nqw::webrtc::stack {

// The stack's own socket server, less one wake-up per task a thread posts
// to itself. The thread's loop takes every queued task before it waits, so
// a post made from one of its own tasks is found without a signal; the
// stack's server writes to its wake-up pipe anyway, which costs a write, an
// epoll round and a read on every timer the stack re-arms and every send it
// defers to the end of a task. A post made while the thread is inside Wait
// (from an I/O handler: the stack hands every data-channel message it reads
// on to a task of its own) ends that wait once the round of events it
// handles is done, again without the pipe; the wait would otherwise go back
// to sleep with the task queued.
//
// A network thread also runs its low-precision delayed tasks on a grid of
// its clock. Each tube's ICE checks, the congestion controller's periodic
// tasks and the SCTP timers other than the delayed ack would each wake the
// thread on their own; due on the same grid point they share one wake-up.
// The stack allows a low-precision task up to 17 ms late; high-precision
// ones (the pacer, the delayed ack) keep their exact time.
//
// A network thread on such a server, not started. Made in a file compiled
// as the archive was: the thread and the server it extends have debug
// members (see CMakeLists.txt).
std::unique_ptr<rtc::Thread> make_network_thread();

// The spacing of that grid, in the thread's milliseconds.
inline constexpr std::int64_t kLowPrecisionGridMs = 16;

// The delay that makes a low-precision task posted at `now_ms` with `delay`
// due on the next grid point at or after its own due time. A task due now
// (no delay) or never is left as it is.
::webrtc::TimeDelta grid_aligned_delay(std::int64_t now_ms, ::webrtc::TimeDelta delay);

// Wake-ups of a network thread's server that reached its pipe, and those
// left out as its own thread's; zeros for any other server.
struct WakeUpCounts {
    std::uint64_t signalled = 0, skipped = 0;
};
WakeUpCounts wake_up_counts(rtc::SocketServer* server);

// Tasks queued on `thread`, delayed ones included. Read here, in a file
// compiled as the archive was, where the thread's queues sit where it put them.
std::size_t queued_task_count(rtc::Thread& thread);

}  // namespace nqw::webrtc::stack
