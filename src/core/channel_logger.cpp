#include "core/channel_logger.hpp"

namespace nqw::log {

ChannelLogger::ChannelLogger(core::QueueTx<LogMessage> tx, LevelFilter filter,
                             std::shared_ptr<std::atomic<bool>> consumer_alive)
    : tx_(std::move(tx)), filter_(filter), consumer_alive_(std::move(consumer_alive)) {}

bool ChannelLogger::enabled(Level level) const noexcept {
    return filter_ != LevelFilter::Off &&
           static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter_);
}

void ChannelLogger::log(LogMessage&& record) noexcept {
    if (!enabled(record.level)) return;
    if (consumer_alive_ && !consumer_alive_->load(std::memory_order_acquire)) return;
    try {
        tx_.send(std::move(record));  // a closed queue drops it silently
    } catch (...) {
    }
}

LevelFilter filter_from_python_level(std::int64_t level) noexcept {
    switch (level) {
        case 10: return LevelFilter::Debug;
        case 20: return LevelFilter::Info;
        case 30: return LevelFilter::Warn;
        case 40:
        case 50: return LevelFilter::Error;
        default: return LevelFilter::Trace;
    }
}

int python_level_of(Level level) noexcept {
    switch (level) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug:
        case Level::Trace: return 10;
    }
    return 10;
}

std::string python_logger_name(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            out.push_back('.');
            ++i;
        } else {
            out.push_back(target[i]);
        }
    }
    return out;
}

}  // namespace nqw::log

#include "core/config.hpp"

namespace nqw::log {

void log_configuration_dump() {
    if (!level_enabled(Level::Debug)) return;
    namespace c = nqw::config;
    constexpr std::string_view t = "norvel_qel_webrtc::logger";
    auto d = [](c::Duration x) { return c::format_duration(x); };
    NQW_DEBUG(t, "=== Gateway WebRTC Configuration (Verbose Mode) ===");
    NQW_DEBUG(t, "Backend flush timeout: {}", d(c::backend_flush_timeout()));
    NQW_DEBUG(t, "Max flush failures: {}", c::max_flush_failures());
    NQW_DEBUG(t, "Channel shutdown grace: {}", d(c::channel_shutdown_grace()));
    NQW_DEBUG(t, "Data channel close timeout: {}", d(c::data_channel_close_timeout()));
    NQW_DEBUG(t, "Peer connection close timeout: {}", d(c::peer_connection_close_timeout()));
    NQW_DEBUG(t, "Disconnect to EOF delay: {}", d(c::disconnect_to_eof_delay()));
    NQW_DEBUG(t, "ICE gather timeout: {}", d(c::ice_gather_timeout()));
    NQW_DEBUG(t, "ICE restart answer timeout: {}", d(c::ice_restart_answer_timeout()));
    NQW_DEBUG(t, "ICE disconnected wait: {}", d(c::ice_disconnected_wait()));
    NQW_DEBUG(t, "Activity timeout: {}", d(c::activity_timeout()));
    NQW_DEBUG(t, "Stale tube sweep interval: {}", d(c::stale_tube_sweep_interval()));
    NQW_DEBUG(t, "Max concurrent creates: {}", c::max_concurrent_creates());
    NQW_DEBUG(t, "Router HTTP timeout: {}", d(c::router_http_timeout()));
    NQW_DEBUG(t, "Tube creation timeout: {}", d(c::tube_creation_timeout()));
    NQW_DEBUG(t, "Router circuit breaker threshold: {}", c::router_circuit_breaker_threshold());
    NQW_DEBUG(t, "Router circuit breaker cooldown: {}", d(c::router_circuit_breaker_cooldown()));
    NQW_DEBUG(t, "Include WebRTC logs: {}", c::include_webrtc_logs());
    NQW_DEBUG(t, "=============================================");
}

}  // namespace nqw::log
