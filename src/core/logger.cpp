#include "core/logger.hpp"

#include <initializer_list>
#include <mutex>

namespace nqw::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<bool> g_verbose{false};
}  // namespace detail

namespace {
std::mutex g_logger_mutex;
std::shared_ptr<Logger> g_logger;  // set once, kept for the life of the process
std::atomic<Logger*> g_logger_raw{nullptr};

// A call site's __FILE__ relative to the source tree. The compiler sees the
// source root either absolute (a plain build) or relative to the build tree
// (as ccache's base_dir hands paths over); both are given by the build.
std::string_view logger_source_relative(std::string_view file) noexcept {
    for (std::string_view root : {std::string_view(NQW_SOURCE_ROOT), std::string_view(NQW_SOURCE_FROM_BUILD)}) {
        while (!root.empty() && root.back() == '/') root.remove_suffix(1);  // CMake may end a relative path with '/'
        if (!root.empty() && file.size() > root.size() + 1 && file.starts_with(root) && file[root.size()] == '/')
            return file.substr(root.size() + 1);
    }
    return file;
}
}  // namespace

LevelFilter max_level() noexcept { return static_cast<LevelFilter>(detail::g_max_level.load()); }
void set_max_level(LevelFilter filter) noexcept {
    detail::g_max_level.store(static_cast<std::uint8_t>(filter));
}

bool set_logger(std::shared_ptr<Logger> logger) noexcept {
    std::lock_guard lock(g_logger_mutex);
    if (g_logger) return false;
    g_logger = std::move(logger);
    g_logger_raw.store(g_logger.get(), std::memory_order_release);
    return true;
}

void write(Level level, std::string_view target, std::string message, const char* file,
           std::uint32_t line) noexcept {
    Logger* logger = g_logger_raw.load(std::memory_order_acquire);
    if (!logger || !logger->enabled(level)) return;
    try {
        LogMessage rec{level, std::string(target), std::move(message),
                       file ? std::optional<std::string>(logger_source_relative(file)) : std::nullopt,
                       file ? std::optional<std::uint32_t>(line) : std::nullopt};
        logger->log(std::move(rec));
    } catch (...) {
        // Logging never fails its caller.
    }
}

void set_verbose(bool on) noexcept { detail::g_verbose.store(on); }

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

const char* filter_name(LevelFilter filter) noexcept {
    switch (filter) {
        case LevelFilter::Off: return "Off";
        case LevelFilter::Error: return "Error";
        case LevelFilter::Warn: return "Warn";
        case LevelFilter::Info: return "Info";
        case LevelFilter::Debug: return "Debug";
        case LevelFilter::Trace: return "Trace";
    }
    return "Off";
}

}  // namespace nqw::log
