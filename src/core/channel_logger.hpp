#pragma once
// The installed logger: turns each record into a LogMessage on one unbounded
// queue, drained by a single consumer task that hands records to the host.
// Never blocks, never fails, takes no lock but the queue's.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/logger.hpp"
#include "core/queue.hpp"

namespace nqw::log {

class ChannelLogger : public Logger {
public:
    // `consumer_alive` is false while no task drains the queue; records are
    // then discarded rather than piling up.
    ChannelLogger(core::QueueTx<LogMessage> tx, LevelFilter filter,
                  std::shared_ptr<std::atomic<bool>> consumer_alive);

    bool enabled(Level level) const noexcept override;
    void log(LogMessage&& record) noexcept override;
    LevelFilter filter() const noexcept { return filter_; }

private:
    core::QueueTx<LogMessage> tx_;
    LevelFilter filter_;
    std::shared_ptr<std::atomic<bool>> consumer_alive_;
};

// Python logging level number -> filter: 10 Debug, 20 Info, 30 Warn, 40 and
// 50 Error, any other value Trace.
LevelFilter filter_from_python_level(std::int64_t level) noexcept;
// Record level -> Python logging level: 40, 30, 20, 10, 10.
int python_level_of(Level level) noexcept;
// "a::b::c" -> "a.b.c"
std::string python_logger_name(std::string_view target);

}  // namespace nqw::log

namespace nqw::log {
// The nineteen debug records of the verbose configuration dump; each value
// read from the environment now. Nothing is built below the Debug level.
void log_configuration_dump();
}  // namespace nqw::log
