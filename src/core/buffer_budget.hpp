#pragma once
// Bytes held in memory on their way to a consumer that may be slow or stalled
// (a backend that does not read, a local client, the host's handler), counted
// per holder against its own cap and against one process-wide budget.
//
// The wire has no flow-control message and the SCTP receive window is one per
// association, shared by every channel of a tube: holding back delivery for
// one consumer would stop them all. So a holder that falls too far behind is
// let go instead: past its cap it is refused the charge, and when the budget
// is spent the largest holder is evicted through the callback it set.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace nqw::core {

class ByteAccount;

class BufferBudget {
public:
    // 0: no limit.
    explicit BufferBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // The process's budget, sized once from its setting.
    static BufferBudget& process();

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

private:
    friend class ByteAccount;
    // Adds `n`; when that passes the limit, evicts the largest holder not
    // already evicted, unless the bytes of holders already evicted (and not
    // yet freed) cover the excess.
    void take(std::uint64_t n);
    void give_back(std::uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
    void enrol(ByteAccount* a);
    void leave(ByteAccount* a) noexcept;
    void evict_if_over();

    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
    std::mutex m_;
    ByteAccount* first_ = nullptr;  // under m_: every live account, linked through its own fields
};

// One holder's bytes. Thread-safe; the evictor runs on the thread whose
// charge spent the budget, outside every lock, at most once.
class ByteAccount {
public:
    enum class Charge { Taken, OverCap };

    // `cap` 0: no cap of its own.
    ByteAccount(BufferBudget& budget, std::uint64_t cap);
    ~ByteAccount();
    ByteAccount(const ByteAccount&) = delete;
    ByteAccount& operator=(const ByteAccount&) = delete;

    // What to do when the budget evicts this holder.
    void set_evictor(std::function<void(std::uint64_t held)> evict);
    bool has_evictor() const noexcept { return has_evictor_.load(std::memory_order_acquire); }
    // Counts `n` more bytes held, unless that would pass the cap.
    Charge charge(std::uint64_t n);
    // `n` bytes were handed on; never below zero (bytes the consumer was given
    // that were never charged, such as a keep-alive, are not counted).
    void release(std::uint64_t n) noexcept;

    std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    std::uint64_t cap() const noexcept { return cap_; }
    bool evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }

private:
    friend class BufferBudget;
    BufferBudget& budget_;
    const std::uint64_t cap_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<bool> evicted_{false};
    std::atomic<bool> has_evictor_{false};
    std::mutex evict_m_;
    std::function<void(std::uint64_t)> evict_;  // under evict_m_
    ByteAccount* prev_ = nullptr;  // under budget_.m_
    ByteAccount* next_ = nullptr;  // under budget_.m_
};

// Bytes held for as long as this lives (an item waiting in a queue).
class ByteCharge {
public:
    ByteCharge() = default;
    ByteCharge(std::shared_ptr<ByteAccount> account, std::uint64_t bytes)
        : account_(std::move(account)), bytes_(bytes) {}
    ByteCharge(ByteCharge&& o) noexcept : account_(std::move(o.account_)), bytes_(std::exchange(o.bytes_, 0)) {}
    ByteCharge& operator=(ByteCharge&& o) noexcept {
        if (this != &o) {
            reset();
            account_ = std::move(o.account_);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ByteCharge(const ByteCharge&) = delete;
    ByteCharge& operator=(const ByteCharge&) = delete;
    ~ByteCharge() { reset(); }

    void reset() noexcept {
        if (account_) account_->release(bytes_);
        account_.reset();
        bytes_ = 0;
    }

private:
    std::shared_ptr<ByteAccount> account_;
    std::uint64_t bytes_ = 0;
};

}  // namespace nqw::core
