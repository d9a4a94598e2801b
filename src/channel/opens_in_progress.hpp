#pragma once
// Connections whose OpenConnection is still being handled beside the run loop
// (the credentials hand-off). The frames the far end sends about one of them
// meanwhile wait here, in arrival order, until its open is answered, so that
// none is handled before the connection exists. The bytes held count against
// the connection buffer cap, as the connection's own queue will.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/buffer_budget.hpp"
#include "core/bytes.hpp"

namespace nqw::channel {

class OpensInProgress {
public:
    // One held frame: a data payload, or a whole control frame payload
    // (type code first) about the connection.
    struct Held {
        bool control = false;
        Bytes payload;
        core::ByteCharge charge;
    };
    enum class Hold {
        NotOpening,  // nothing held: handle the frame as usual
        Held,
        OverCap,     // not held: this frame would pass the cap; the open is withdrawn
        Dropped,     // the open is withdrawn: the frame goes nowhere
    };
    struct HoldResult {
        Hold kind = Hold::NotOpening;
        std::shared_ptr<core::ByteAccount> account;  // OverCap: the account that refused
    };
    // Why an open must not be answered: the far end closed it first (its
    // CloseConnection payload, handled once the open is done), or the bytes
    // held for it passed the cap (the far end was told then).
    struct Withdrawal {
        std::optional<Bytes> far_close;
        bool over_cap = false;
    };

    // False when `conn_no` is already being opened.
    bool begin(std::uint32_t conn_no);
    bool contains(std::uint32_t conn_no) const;
    bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

    HoldResult hold_data(std::uint32_t conn_no, Bytes& payload);
    HoldResult hold_control(std::uint32_t conn_no, Bytes& payload);
    // The far end's CloseConnection: before the answer it withdraws the open
    // (what was held is let go); after it, it waits in line like any frame.
    Hold hold_close(std::uint32_t conn_no, Bytes& payload);
    // Whether the open was withdrawn so far (it may still be later).
    bool withdrawn(std::uint32_t conn_no) const;
    // The open is about to be answered: from here on a close waits in line.
    // Returns the withdrawal instead when there was one.
    std::optional<Withdrawal> answer(std::uint32_t conn_no);
    // The next held frame; with none left the connection stops being opened
    // (atomically, so no frame slips past one still held).
    std::optional<Held> next_or_end(std::uint32_t conn_no);

private:
    struct Entry {
        std::shared_ptr<core::ByteAccount> account;
        std::deque<Held> held;
        bool answered = false;
        std::optional<Withdrawal> withdrawal;
    };
    HoldResult hold(std::uint32_t conn_no, Bytes& payload, bool control);

    mutable std::mutex m_;
    std::map<std::uint32_t, Entry> entries_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace nqw::channel
