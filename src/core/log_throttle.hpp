#pragma once
// Bounds the records of a failure that can repeat once per message (a flood
// from a peer): the first few occurrences are logged as they come, after
// that at most one record per interval, carrying how many went unlogged.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace nqw::core {

class LogThrottle {
public:
    struct Pass {
        bool log = false;              // write this occurrence's record
        std::uint64_t suppressed = 0;  // occurrences left unlogged since the last record written
    };

    explicit LogThrottle(std::uint32_t burst = 5, std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
        : burst_(burst), interval_(interval) {}

    Pass admit() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_);
        if (logged_ < burst_) {
            ++logged_;
            last_ = now;
            return {true, 0};
        }
        if (now - last_ < interval_) {
            ++suppressed_;
            return {};
        }
        last_ = now;
        Pass p{true, suppressed_};
        suppressed_ = 0;
        return p;
    }

private:
    const std::uint32_t burst_;
    const std::chrono::steady_clock::duration interval_;
    std::mutex m_;
    std::uint32_t logged_ = 0;                   // under m_
    std::uint64_t suppressed_ = 0;               // under m_
    std::chrono::steady_clock::time_point last_;  // under m_
};

}  // namespace nqw::core
