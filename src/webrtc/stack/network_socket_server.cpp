#include "webrtc/stack/network_socket_server.hpp"

#include <atomic>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace nqw::webrtc::stack {
namespace {

// The flag that keeps the stack's server polling inside one Wait: its
// wake-up pipe's handler clears it, and so does a wake-up from the waiting
// thread itself (below). The server keeps it private; an explicit
// instantiation may name a private member, which hands its address out here.
bool rtc::PhysicalSocketServer::*server_wait_flag();
template <bool rtc::PhysicalSocketServer::*Flag>
struct ServerWaitFlagAccess {
    friend bool rtc::PhysicalSocketServer::*server_wait_flag() { return Flag; }
};
template struct ServerWaitFlagAccess<&rtc::PhysicalSocketServer::fWait_>;

class NetworkSocketServer final : public rtc::PhysicalSocketServer {
public:
    bool Wait(::webrtc::TimeDelta max_wait_duration, bool process_io) override {
        const bool outer = in_wait_;
        in_wait_ = true;
        const bool r = rtc::PhysicalSocketServer::Wait(max_wait_duration, process_io);
        in_wait_ = outer;
        return r;
    }
    void WakeUp() override {
        rtc::Thread* current = rtc::Thread::Current();
        // Only the thread that waits on this server reads `in_wait_`.
        if (current && current->socketserver() == this) {
            // From an I/O handler: the wait returns once this round of
            // events is handled, as the pipe's handler would make it do a
            // round later, after a write, an epoll round and a read.
            if (in_wait_) this->*server_wait_flag() = false;
            skipped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        signalled_.fetch_add(1, std::memory_order_relaxed);
        rtc::PhysicalSocketServer::WakeUp();
    }
    WakeUpCounts counts() const {
        return {signalled_.load(std::memory_order_relaxed), skipped_.load(std::memory_order_relaxed)};
    }

private:
    bool in_wait_ = false;
    std::atomic<std::uint64_t> signalled_{0}, skipped_{0};
};

class NetworkThread final : public rtc::Thread {
public:
    // The base registers a thread with the stack's thread manager; done here,
    // once this class is whole.
    explicit NetworkThread(std::unique_ptr<rtc::SocketServer> server) : rtc::Thread(std::move(server), false) {
        DoInit();
    }
    ~NetworkThread() override { Stop(); }

    void PostDelayedTask(absl::AnyInvocable<void() &&> task, ::webrtc::TimeDelta delay) override {
        // The base queues a delayed task at its clock's millisecond plus the
        // delay, the same reading taken here.
        rtc::Thread::PostDelayedHighPrecisionTask(std::move(task), grid_aligned_delay(rtc::TimeMillis(), delay));
    }
};

}  // namespace

::webrtc::TimeDelta grid_aligned_delay(std::int64_t now_ms, ::webrtc::TimeDelta delay) {
    if (!delay.IsFinite() || delay <= ::webrtc::TimeDelta::Zero()) return delay;
    const std::int64_t due = now_ms + (delay.us() + 999) / 1000;
    // Rounded up, whatever the sign of the reading.
    std::int64_t slot = due / kLowPrecisionGridMs;
    if (slot * kLowPrecisionGridMs < due) ++slot;
    return ::webrtc::TimeDelta::Millis(slot * kLowPrecisionGridMs - now_ms);
}

std::unique_ptr<rtc::Thread> make_network_thread() {
    return std::make_unique<NetworkThread>(std::make_unique<NetworkSocketServer>());
}

std::size_t queued_task_count(rtc::Thread& thread) { return thread.size(); }

WakeUpCounts wake_up_counts(rtc::SocketServer* server) {
    auto* s = dynamic_cast<NetworkSocketServer*>(server);
    return s ? s->counts() : WakeUpCounts{};
}

}  // namespace nqw::webrtc::stack
