#pragma once
// The process-wide router circuit breaker: after repeated failed router calls
// every call fails fast until a cooldown from the last failure has passed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace nqw::router {

class RouterCircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;

    // Fails fast while open and cooling down; closes (count kept) once the
    // cooldown has passed.
    Status gate(std::string_view path, Clock::time_point now = Clock::now());
    // A counted failure: transport, status or reply.
    void record_failure(std::string_view path, std::string_view error, Clock::time_point now = Clock::now());
    void record_success(std::string_view path);

    std::uint64_t consecutive_failures() const noexcept { return failures_.load(); }
    bool is_open() const noexcept { return open_.load(); }
    void reset() noexcept;

private:
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<bool> open_{false};
    std::mutex last_failure_mutex_;
    std::optional<Clock::time_point> last_failure_;
};

RouterCircuitBreaker& router_circuit_breaker();

}  // namespace nqw::router
