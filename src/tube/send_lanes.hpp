#pragma once
// The messages a sender has taken in and not yet handed to its pipe, one
// lane per connection, served in turn by bytes (deficit round robin): a
// small request on one connection goes out after at most a quantum of
// another connection's queued bulk, not behind all of it. Each lane keeps
// its own order. A fence goes out after every message queued before it and
// before any queued after it. One owner (the sender's actor); not
// thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "core/bytes.hpp"
#include "core/latch.hpp"

namespace nqw::tube {

// A connection's turn: about one full data-channel message.
inline constexpr std::size_t kSendLaneQuantum = 16384;

struct SendItem {
    Bytes message;
    std::uint32_t conn_no = 0;
    bool fence = false;
    std::size_t weight = 0;                // permits given back once sent
    std::shared_ptr<core::Latch> handed;   // set once the pipe took or refused it
};

class SendLanes {
public:
    explicit SendLanes(std::size_t quantum = kSendLaneQuantum) : quantum_(quantum ? quantum : 1) {}

    void push(SendItem item);
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // The length of the message pop() hands out next; empty: 0.
    std::size_t next_size();
    SendItem pop();  // not empty

private:
    struct Entry {
        std::uint64_t seq = 0;
        SendItem item;
    };
    struct Lane {
        std::deque<Entry> q;
        std::size_t deficit = 0;
    };
    // True: a fence goes next. Otherwise the head of the lane at the front
    // of active_ does (lanes are credited and rotated until one may send).
    bool choose();
    bool fence_due() const;

    std::size_t quantum_;
    std::uint64_t next_seq_ = 0;
    std::size_t count_ = 0;
    std::unordered_map<std::uint32_t, Lane> lanes_;
    std::deque<std::uint32_t> active_;  // lanes with messages, in turn order
    bool turn_credited_ = false;        // the front lane has had its quantum this turn
    std::deque<Entry> fences_;
};

}  // namespace nqw::tube
