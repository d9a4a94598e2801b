#include "core/channel_logger.hpp"

namespace nqw::log {

ChannelLogger::ChannelLogger(core::MpscSender<LogMessage> tx, LevelFilter filter,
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
