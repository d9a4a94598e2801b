#include "router/router_breaker.hpp"

#include "core/config.hpp"
#include "core/logger.hpp"
#include "router/router_settings.hpp"

namespace nqw::router {

Status RouterCircuitBreaker::gate(std::string_view path, Clock::time_point now) {
    if (!open_.load()) return {};
    std::optional<Clock::time_point> last;
    {
        std::lock_guard lock(last_failure_mutex_);
        last = last_failure_;
    }
    if (!last) return {};
    auto elapsed = now > *last ? std::chrono::duration_cast<config::Duration>(now - *last) : config::Duration{0};
    auto cooldown = config::router_circuit_breaker_cooldown();
    if (elapsed < cooldown) {
        auto remaining = config::format_duration(cooldown - elapsed);
        NQW_WARN(kLogTarget, "Router circuit breaker OPEN - failing fast (cooldown remaining: {}, path: {})", remaining,
                 path);
        return Status::err(fmt::format("VRouter Error: Router circuit breaker open - failing fast (cooldown: {} remaining)",
                                       remaining));
    }
    NQW_INFO(kLogTarget, "Router circuit breaker closing - cooldown expired ({}), retrying (path: {})",
             config::format_duration(cooldown), path);
    open_.store(false);
    return {};
}

void RouterCircuitBreaker::record_failure(std::string_view path, std::string_view error, Clock::time_point now) {
    std::uint64_t count = failures_.fetch_add(1) + 1;
    {
        std::lock_guard lock(last_failure_mutex_);
        last_failure_ = now;
    }
    std::uint64_t threshold = config::router_circuit_breaker_threshold();
    if (count < threshold) {
        NQW_WARN(kLogTarget, "Router request failed ({}/{} failures before circuit breaker, path: {}, error: {})", count,
                 threshold, path, error);
        return;
    }
    open_.store(true);
    NQW_ERROR(kLogTarget, "Router circuit breaker OPENED after {} consecutive failures (threshold: {}, path: {}, error: {})",
              count, threshold, path, error);
}

void RouterCircuitBreaker::record_success(std::string_view path) {
    std::uint64_t previous = failures_.exchange(0);
    if (previous > 0)
        NQW_INFO(kLogTarget, "Router request succeeded after {} failures - circuit breaker reset (path: {})", previous,
                 path);
    open_.store(false);
}

void RouterCircuitBreaker::reset() noexcept {
    failures_.store(0);
    open_.store(false);
    std::lock_guard lock(last_failure_mutex_);
    last_failure_.reset();
}

RouterCircuitBreaker& router_circuit_breaker() {
    static auto* breaker = new RouterCircuitBreaker();  // never destroyed: tasks may report during exit
    return *breaker;
}

}  // namespace nqw::router
