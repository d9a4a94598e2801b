#pragma once
// Per-tube circuit breaker guarding ICE restarts: failures counted in total
// and per error type open the circuit; after the open period a few test
// calls pass; enough successes close it again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "webrtc/webrtc_errors.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {

struct ErrorTypeThreshold {
    std::uint32_t threshold;
    double timeout_multiplier;
};

struct CircuitBreakerConfig {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::chrono::milliseconds operation_timeout = std::chrono::seconds(10);
    std::vector<std::pair<std::string, ErrorTypeThreshold>> error_type_thresholds = {
        {"IceConnectionFailed", {8, 1.5}},       {"TurnServerConnectionFailed", {5, 1.0}},
        {"AuthenticationFailed", {2, 3.0}},      {"DataChannelFailed", {4, 1.2}},
        {"SignalingFailed", {3, 2.0}},
    };
    std::uint32_t failure_threshold = 5;
    std::uint32_t success_threshold = 3;
    std::uint32_t half_open_max_tests = 3;
};

struct CircuitBreakerStats {
    std::string tube_id;
    std::string state;
    std::map<std::string, std::uint32_t> error_type_counts;
    std::map<std::string, std::uint32_t> error_type_triggered_opens;
    std::map<std::string, std::uint32_t> current_error_type_failures;
    std::uint64_t total_requests = 0, successful_requests = 0, failed_requests = 0;
    std::uint64_t circuit_opens = 0, circuit_closes = 0, timeouts = 0;
};

enum class BreakerRefusal { None, CircuitOpen, HalfOpenLimit };

// Outcome of a guarded call.
template <class T>
struct Guarded {
    enum class Outcome { Succeeded, Failed, TimedOut, Refused } outcome;
    std::optional<T> value;           // Succeeded
    std::string error;                // Failed: the operation's error text
    BreakerRefusal refusal = BreakerRefusal::None;
};

class CircuitBreaker {
public:
    using Clock = std::chrono::steady_clock;

    CircuitBreaker(std::string tube_id, CircuitBreakerConfig config = {},
                   std::function<Clock::time_point()> now = [] { return Clock::now(); });

    void record_success();
    void record_failure(const std::string& message, const std::string& error_type);
    CircuitBreakerStats get_stats() const;
    bool is_closed() const;
    std::string state_text() const;
    // Open period of a circuit opened by this error type.
    std::chrono::milliseconds open_period(const std::string& error_type) const;

    // Admission step of a guarded call (counts the request).
    BreakerRefusal admit();
    void count_timeout() { timeouts_.fetch_add(1); }
    const CircuitBreakerConfig& config() const noexcept { return config_; }

    // Admission, then `op` bounded by operation_timeout, then the outcome is
    // recorded. With `record_value` false a value is not yet a success: the
    // caller records it once the operation's effect is confirmed.
    template <class T>
    asio::awaitable<Guarded<T>> execute(asio::awaitable<Result<T>> op, bool record_value = true) {
        Guarded<T> g{Guarded<T>::Outcome::Refused, std::nullopt, {}, admit()};
        if (g.refusal != BreakerRefusal::None) co_return g;
        auto bounded = with_timeout(std::move(op), config_.operation_timeout);
        std::optional<Result<T>> r = co_await std::move(bounded);
        if (!r) {
            count_timeout();
            record_failure("timeout", "Unknown");
            g.outcome = Guarded<T>::Outcome::TimedOut;
        } else if (r->ok()) {
            if (record_value) record_success();
            g.outcome = Guarded<T>::Outcome::Succeeded;
            g.value = std::move(r->value());
        } else {
            record_failure(quote_debug(r->message()), "Unknown");
            g.outcome = Guarded<T>::Outcome::Failed;
            g.error = r->message();
        }
        co_return g;
    }

private:
    struct Closed {
        std::uint32_t failures = 0;
        std::map<std::string, std::uint32_t> error_type_failures;
    };
    struct Open {
        Clock::time_point opened_at;
        std::string triggered_by;
    };
    struct HalfOpen {
        Clock::time_point since;
        std::string triggered_by;
        std::uint32_t tests = 0;
        std::uint32_t successes = 0;
    };
    using State = std::variant<Closed, Open, HalfOpen>;

    ErrorTypeThreshold threshold_for(const std::string& type) const;
    std::uint64_t elapsed_s(Clock::time_point since) const;
    std::string state_text_locked() const;
    void bump(std::map<std::string, std::uint32_t>& m, const std::string& key);

    std::string tube_id_;
    CircuitBreakerConfig config_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;  // state
    State state_;
    mutable std::mutex maps_mu_;  // the two statistics maps
    std::map<std::string, std::uint32_t> error_type_counts_, error_type_triggered_opens_;
    std::atomic<std::uint64_t> total_requests_{0}, successful_requests_{0}, failed_requests_{0};
    std::atomic<std::uint64_t> circuit_opens_{0}, circuit_closes_{0}, timeouts_{0};
};

}  // namespace nqw::webrtc
