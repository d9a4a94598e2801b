#pragma once
// What one SCTP association carries at once (its congestion window, as the
// rate controller last set it) and what it delivers (the controller's
// delivery-rate estimate), read by the data channels over it to size what
// they keep buffered ahead of the stack. No libwebrtc: the association
// writes them on its network thread, anyone reads them.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace nqw::webrtc::stack {

class SctpPathWindow {
public:
    // Bytes; 0 until the association has shown one.
    std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    void set(std::size_t bytes) noexcept { bytes_.store(bytes, std::memory_order_relaxed); }
    // Bytes per second the path delivers; 0 until a full measuring round.
    std::size_t delivery_rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
    void set_delivery_rate(std::size_t bytes_per_second) noexcept {
        rate_.store(bytes_per_second, std::memory_order_relaxed);
    }

private:
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> rate_{0};
};

// A peer connection's hold on its association's figures, attached once the
// association exists (its data channel opened). Safe from any thread.
class SctpPathLink {
public:
    void attach(std::shared_ptr<const SctpPathWindow> window) {
        std::lock_guard lock(m_);
        window_ = std::move(window);
    }
    bool attached() const {
        std::lock_guard lock(m_);
        return window_ != nullptr;
    }
    // 0 until attached and shown.
    std::size_t bytes() const {
        std::lock_guard lock(m_);
        return window_ ? window_->bytes() : 0;
    }
    // 0 until attached and measured.
    std::size_t delivery_rate() const {
        std::lock_guard lock(m_);
        return window_ ? window_->delivery_rate() : 0;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<const SctpPathWindow> window_;
};

}  // namespace nqw::webrtc::stack
