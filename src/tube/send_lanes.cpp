#include "tube/send_lanes.hpp"

#include <limits>
#include <utility>

namespace nqw::tube {

void SendLanes::push(SendItem item) {
    Entry e{next_seq_++, std::move(item)};
    ++count_;
    if (e.item.fence) {
        fences_.push_back(std::move(e));
        return;
    }
    const std::uint32_t conn = e.item.conn_no;
    Lane& lane = lanes_[conn];
    if (lane.q.empty()) active_.push_back(conn);
    lane.q.push_back(std::move(e));
}

bool SendLanes::fence_due() const {
    if (fences_.empty()) return false;
    const std::uint64_t at = fences_.front().seq;
    for (std::uint32_t conn : active_) {
        if (lanes_.at(conn).q.front().seq < at) return false;
    }
    return true;
}

bool SendLanes::choose() {
    if (fence_due()) return true;
    const std::uint64_t limit = fences_.empty() ? std::numeric_limits<std::uint64_t>::max() : fences_.front().seq;
    // Ends: some lane holds a message queued before the first fence, and it
    // gains a quantum on each of its turns.
    for (;;) {
        Lane& lane = lanes_.at(active_.front());
        const Entry& head = lane.q.front();
        if (head.seq < limit) {
            if (!turn_credited_) {
                lane.deficit += quantum_;
                turn_credited_ = true;
            }
            if (head.item.message.size() <= lane.deficit) return false;
        }
        active_.push_back(active_.front());
        active_.pop_front();
        turn_credited_ = false;
    }
}

std::size_t SendLanes::next_size() {
    if (empty()) return 0;
    if (choose()) return fences_.front().item.message.size();
    return lanes_.at(active_.front()).q.front().item.message.size();
}

SendItem SendLanes::pop() {
    --count_;
    if (choose()) {
        SendItem out = std::move(fences_.front().item);
        fences_.pop_front();
        return out;
    }
    const std::uint32_t conn = active_.front();
    Lane& lane = lanes_.at(conn);
    SendItem out = std::move(lane.q.front().item);
    lane.q.pop_front();
    lane.deficit -= out.message.size();
    if (lane.q.empty()) {
        lanes_.erase(conn);
        active_.pop_front();
        turn_credited_ = false;
    }
    return out;
}

}  // namespace nqw::tube
