#pragma once
// The process-wide logging facade. Call sites use the NQW_LOG_* macros, which
// compare the level first and format nothing when it is filtered out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nqw::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// Off = 0, then the levels: a record passes when 0 < its level <= filter.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogMessage {
    Level level;
    std::string target;
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
};

// The installed logger. Implementations never block and never fail.
class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level) const noexcept = 0;
    virtual void log(LogMessage&& record) noexcept = 0;
    virtual void flush() noexcept {}
};

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
extern std::atomic<bool> g_verbose;
}  // namespace detail

inline bool level_enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
LevelFilter max_level() noexcept;
void set_max_level(LevelFilter filter) noexcept;

// Installs the one logger for the process; false when one is already installed.
bool set_logger(std::shared_ptr<Logger> logger) noexcept;

// Hands one record to the installed logger (dropped when there is none).
void write(Level level, std::string_view target, std::string message, const char* file,
           std::uint32_t line) noexcept;

// Process-wide troubleshooting switch; gates verbose-only call sites.
inline bool is_verbose_logging() noexcept {
    return detail::g_verbose.load(std::memory_order_relaxed);
}
void set_verbose(bool on) noexcept;

const char* level_name(Level level) noexcept;         // "ERROR", "WARN", ...
const char* filter_name(LevelFilter filter) noexcept;  // "Error", "Warn", ...

}  // namespace nqw::log

#define NQW_LOG(level, target, ...)                                                          \
    do {                                                                                    \
        if (::nqw::log::level_enabled(level)) {                                             \
            ::nqw::log::write(level, target, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
        }                                                                                   \
    } while (0)
#define NQW_ERROR(target, ...) NQW_LOG(::nqw::log::Level::Error, target, __VA_ARGS__)
#define NQW_WARN(target, ...) NQW_LOG(::nqw::log::Level::Warn, target, __VA_ARGS__)
#define NQW_INFO(target, ...) NQW_LOG(::nqw::log::Level::Info, target, __VA_ARGS__)
#define NQW_DEBUG(target, ...) NQW_LOG(::nqw::log::Level::Debug, target, __VA_ARGS__)
#define NQW_TRACE(target, ...) NQW_LOG(::nqw::log::Level::Trace, target, __VA_ARGS__)
