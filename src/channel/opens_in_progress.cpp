#include "channel/opens_in_progress.hpp"

#include "channel/backends/conn.hpp"

namespace nqw::channel {

bool OpensInProgress::begin(std::uint32_t conn_no) {
    std::lock_guard lock(m_);
    const bool added = entries_.try_emplace(conn_no, Entry{make_conn_account(), {}, false, std::nullopt}).second;
    if (added) count_.fetch_add(1, std::memory_order_acq_rel);
    return added;
}

bool OpensInProgress::contains(std::uint32_t conn_no) const {
    std::lock_guard lock(m_);
    return entries_.count(conn_no) != 0;
}

OpensInProgress::HoldResult OpensInProgress::hold(std::uint32_t conn_no, Bytes& payload, bool control) {
    std::lock_guard lock(m_);
    auto it = entries_.find(conn_no);
    if (it == entries_.end()) return {};
    Entry& e = it->second;
    if (e.withdrawal) return {Hold::Dropped, nullptr};
    const std::size_t size = payload.size();
    if (e.account->charge(size) == core::ByteAccount::Charge::OverCap) {
        e.held.clear();
        e.withdrawal = Withdrawal{std::nullopt, true};
        return {Hold::OverCap, e.account};
    }
    e.held.push_back(Held{control, std::move(payload), core::ByteCharge(e.account, size)});
    return {Hold::Held, nullptr};
}

OpensInProgress::HoldResult OpensInProgress::hold_data(std::uint32_t conn_no, Bytes& payload) {
    return hold(conn_no, payload, false);
}

OpensInProgress::HoldResult OpensInProgress::hold_control(std::uint32_t conn_no, Bytes& payload) {
    return hold(conn_no, payload, true);
}

OpensInProgress::Hold OpensInProgress::hold_close(std::uint32_t conn_no, Bytes& payload) {
    {
        std::lock_guard lock(m_);
        auto it = entries_.find(conn_no);
        if (it == entries_.end()) return Hold::NotOpening;
        Entry& e = it->second;
        if (e.withdrawal) return Hold::Dropped;
        if (!e.answered) {
            e.held.clear();
            e.withdrawal = Withdrawal{std::move(payload), false};
            return Hold::Held;
        }
    }
    return hold(conn_no, payload, true).kind;
}

bool OpensInProgress::withdrawn(std::uint32_t conn_no) const {
    std::lock_guard lock(m_);
    auto it = entries_.find(conn_no);
    return it != entries_.end() && it->second.withdrawal;
}

std::optional<OpensInProgress::Withdrawal> OpensInProgress::answer(std::uint32_t conn_no) {
    std::lock_guard lock(m_);
    auto it = entries_.find(conn_no);
    if (it == entries_.end()) return std::nullopt;
    it->second.answered = true;
    return std::move(it->second.withdrawal);
}

std::optional<OpensInProgress::Held> OpensInProgress::next_or_end(std::uint32_t conn_no) {
    std::lock_guard lock(m_);
    auto it = entries_.find(conn_no);
    if (it == entries_.end()) return std::nullopt;
    if (!it->second.held.empty() && !it->second.withdrawal) {
        Held h = std::move(it->second.held.front());
        it->second.held.pop_front();
        return h;
    }
    entries_.erase(it);
    count_.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
}

}  // namespace nqw::channel
