#include "core/buffer_budget.hpp"

#include "core/config.hpp"

namespace nqw::core {

BufferBudget& BufferBudget::process() {
    static BufferBudget budget(config::buffer_budget_bytes());
    return budget;
}

void BufferBudget::take(std::uint64_t n) {
    const std::uint64_t now = used_.fetch_add(n, std::memory_order_relaxed) + n;
    if (limit_ && now > limit_) evict_if_over();
}

void BufferBudget::enrol(ByteAccount* a) {
    std::lock_guard lock(m_);
    a->next_ = first_;
    if (first_) first_->prev_ = a;
    first_ = a;
}

void BufferBudget::leave(ByteAccount* a) noexcept {
    std::lock_guard lock(m_);
    if (a->prev_) a->prev_->next_ = a->next_;
    else first_ = a->next_;
    if (a->next_) a->next_->prev_ = a->prev_;
}

// Walks every holder, so it runs only while the budget is spent. Holders
// already evicted still hold their bytes until their consumer is torn down;
// counting them keeps one overrun from evicting holder after holder.
void BufferBudget::evict_if_over() {
    std::function<void(std::uint64_t)> evict;
    std::uint64_t held = 0;
    {
        std::lock_guard lock(m_);
        std::uint64_t leaving = 0;
        ByteAccount* largest = nullptr;
        for (ByteAccount* a = first_; a; a = a->next_) {
            const std::uint64_t h = a->held();
            if (a->evicted()) leaving += h;
            else if (h && (!largest || h > largest->held())) largest = a;
        }
        const std::uint64_t used = used_.load(std::memory_order_relaxed);
        if (!largest || used <= limit_ + leaving) return;
        largest->evicted_.store(true, std::memory_order_relaxed);
        held = largest->held();
        std::lock_guard evict_lock(largest->evict_m_);
        evict = largest->evict_;
    }
    if (evict) evict(held);
}

ByteAccount::ByteAccount(BufferBudget& budget, std::uint64_t cap) : budget_(budget), cap_(cap) { budget_.enrol(this); }

ByteAccount::~ByteAccount() {
    budget_.leave(this);
    budget_.give_back(held_.load(std::memory_order_relaxed));
}

void ByteAccount::set_evictor(std::function<void(std::uint64_t)> evict) {
    std::lock_guard lock(evict_m_);
    evict_ = std::move(evict);
    has_evictor_.store(true, std::memory_order_release);
}

ByteAccount::Charge ByteAccount::charge(std::uint64_t n) {
    std::uint64_t cur = held_.load(std::memory_order_relaxed);
    do {
        if (cap_ && cur + n > cap_) return Charge::OverCap;
    } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    budget_.take(n);
    return Charge::Taken;
}

void ByteAccount::release(std::uint64_t n) noexcept {
    std::uint64_t cur = held_.load(std::memory_order_relaxed);
    std::uint64_t take;
    do {
        take = n < cur ? n : cur;
    } while (!held_.compare_exchange_weak(cur, cur - take, std::memory_order_relaxed));
    budget_.give_back(take);
}

}  // namespace nqw::core
