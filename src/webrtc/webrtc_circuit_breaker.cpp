#include "webrtc/webrtc_circuit_breaker.hpp"

#include "core/logger.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kWebrtcCircuitBreakerTarget = "norvel_qel_webrtc::webrtc_circuit_breaker";
}

CircuitBreaker::CircuitBreaker(std::string tube_id, CircuitBreakerConfig config,
                               std::function<Clock::time_point()> now)
    : tube_id_(std::move(tube_id)), config_(std::move(config)), now_(std::move(now)), state_(Closed{}) {
    NQW_DEBUG(kWebrtcCircuitBreakerTarget, "Creating circuit breaker for tube {} with config: failure_threshold={}, timeout={}s", tube_id_,
              config_.failure_threshold, std::chrono::duration_cast<std::chrono::seconds>(config_.timeout).count());
}

ErrorTypeThreshold CircuitBreaker::threshold_for(const std::string& type) const {
    for (const auto& [name, t] : config_.error_type_thresholds)
        if (name == type) return t;
    return {config_.failure_threshold, 1.0};
}

std::chrono::milliseconds CircuitBreaker::open_period(const std::string& type) const {
    double secs = std::chrono::duration<double>(config_.timeout).count() * threshold_for(type).timeout_multiplier;
    return std::chrono::milliseconds(static_cast<long long>(secs * 1000.0));
}

std::uint64_t CircuitBreaker::elapsed_s(Clock::time_point since) const {
    auto d = now_() - since;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void CircuitBreaker::bump(std::map<std::string, std::uint32_t>& m, const std::string& key) {
    std::lock_guard lk(maps_mu_);
    ++m[key];
}

static long long whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

BreakerRefusal CircuitBreaker::admit() {
    total_requests_.fetch_add(1);
    std::lock_guard lk(mu_);
    if (std::holds_alternative<Closed>(state_)) return BreakerRefusal::None;
    if (auto* h = std::get_if<HalfOpen>(&state_)) {
        if (h->tests < config_.half_open_max_tests) {
            ++h->tests;
            return BreakerRefusal::None;
        }
        return BreakerRefusal::HalfOpenLimit;
    }
    auto& o = std::get<Open>(state_);
    auto since = now_() - o.opened_at;
    if (since.count() < 0) since = Clock::duration::zero();
    if (since >= open_period(o.triggered_by)) {
        NQW_INFO(kWebrtcCircuitBreakerTarget, "Circuit breaker transitioning to half-open for tube {} (triggered by: {})", tube_id_,
                 o.triggered_by);
        std::string trig = o.triggered_by;
        state_ = HalfOpen{now_(), std::move(trig), 0, 0};
        return BreakerRefusal::None;
    }
    return BreakerRefusal::CircuitOpen;
}

void CircuitBreaker::record_failure(const std::string& message, const std::string& type) {
    failed_requests_.fetch_add(1);
    bump(error_type_counts_, type);
    std::lock_guard lk(mu_);
    if (std::holds_alternative<Open>(state_)) return;
    if (auto* c = std::get_if<Closed>(&state_)) {
        ++c->failures;
        auto& count = c->error_type_failures[type];
        ++count;
        auto th = threshold_for(type).threshold;
        NQW_DEBUG(kWebrtcCircuitBreakerTarget, "Error type '{}' count: {} (threshold: {}, total failures: {}) for tube {}", type, count, th,
                  c->failures, tube_id_);
        if (count < th && c->failures < config_.failure_threshold) return;
        NQW_ERROR(kWebrtcCircuitBreakerTarget,
                  "Circuit breaker OPENED for tube {} after {} total failures, {} '{}' errors (last_error: {}). "
                  "Timeout adjusted to {}s",
                  tube_id_, c->failures, count, type, message, whole_seconds(open_period(type)));
        state_ = Open{now_(), type};
        circuit_opens_.fetch_add(1);
        bump(error_type_triggered_opens_, type);
        return;
    }
    auto& h = std::get<HalfOpen>(state_);
    std::string trig = h.triggered_by;
    NQW_ERROR(kWebrtcCircuitBreakerTarget, "Circuit breaker RE-OPENED for tube {} after failed test (error_type: {}, error: {}). Timeout: {}s",
              tube_id_, trig, message, whole_seconds(open_period(trig)));
    state_ = Open{now_(), trig};
    circuit_opens_.fetch_add(1);
    bump(error_type_triggered_opens_, trig);
}

void CircuitBreaker::record_success() {
    successful_requests_.fetch_add(1);
    std::lock_guard lk(mu_);
    if (auto* c = std::get_if<Closed>(&state_)) {
        c->failures = 0;
        c->error_type_failures.clear();
    } else if (std::holds_alternative<Open>(state_)) {
        NQW_WARN(kWebrtcCircuitBreakerTarget, "Unexpected success in open circuit state for tube {}", tube_id_);
    } else {
        auto& h = std::get<HalfOpen>(state_);
        ++h.successes;
        if (h.successes >= config_.success_threshold) {
            NQW_INFO(kWebrtcCircuitBreakerTarget, "Circuit breaker closed for tube {} after {} successful tests", tube_id_, h.successes);
            state_ = Closed{};
            circuit_closes_.fetch_add(1);
        }
    }
}

std::string CircuitBreaker::state_text_locked() const {
    if (auto* c = std::get_if<Closed>(&state_)) return fmt::format("Closed (failures: {})", c->failures);
    if (auto* o = std::get_if<Open>(&state_))
        return fmt::format("Open ({}s ago, triggered by: {})", elapsed_s(o->opened_at), o->triggered_by);
    const auto& h = std::get<HalfOpen>(state_);
    return fmt::format("Half-Open (testing for: {}s, triggered by: {}, tests: {}, successes: {})", elapsed_s(h.since),
                       h.triggered_by, h.tests, h.successes);
}

std::string CircuitBreaker::state_text() const {
    std::lock_guard lk(mu_);
    return state_text_locked();
}

bool CircuitBreaker::is_closed() const {
    std::lock_guard lk(mu_);
    return std::holds_alternative<Closed>(state_);
}

CircuitBreakerStats CircuitBreaker::get_stats() const {
    CircuitBreakerStats s;
    s.tube_id = tube_id_;
    {
        std::lock_guard lk(maps_mu_);
        s.error_type_counts = error_type_counts_;
        s.error_type_triggered_opens = error_type_triggered_opens_;
    }
    {
        std::lock_guard lk(mu_);
        s.state = state_text_locked();
        if (auto* c = std::get_if<Closed>(&state_)) s.current_error_type_failures = c->error_type_failures;
    }
    s.total_requests = total_requests_.load();
    s.successful_requests = successful_requests_.load();
    s.failed_requests = failed_requests_.load();
    s.circuit_opens = circuit_opens_.load();
    s.circuit_closes = circuit_closes_.load();
    s.timeouts = timeouts_.load();
    return s;
}

}  // namespace nqw::webrtc
