#include "webrtc/stack/network_socket_server.hpp"

#include <atomic>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

namespace nqw::webrtc::stack {
namespace {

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
        if (current && current->socketserver() == this && !in_wait_) {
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

}  // namespace

std::unique_ptr<rtc::Thread> make_network_thread() {
    return std::make_unique<rtc::Thread>(std::make_unique<NetworkSocketServer>());
}

WakeUpCounts wake_up_counts(rtc::SocketServer* server) {
    auto* s = dynamic_cast<NetworkSocketServer*>(server);
    return s ? s->counts() : WakeUpCounts{};
}

}  // namespace nqw::webrtc::stack
