#include "python/logger_task.hpp"

#include <pybind11/stl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/channel_logger.hpp"
#include "core/config.hpp"
#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "python/utils.hpp"

namespace nqw::python {

namespace {
constexpr std::string_view kLoggerTarget = "norvel_qel_webrtc::logger";
constexpr std::string_view kTaskTarget = "norvel_qel_webrtc::python::logger_task";

std::atomic<bool> LOGGER_INITIALIZED{false};

// The queue outlives any one runtime: a task started on a rebuilt runtime
// drains what the previous one left. At most one task runs at a time.
struct LoggerQueue {
    std::shared_ptr<core::QueueRx<log::LogMessage>> rx;
    std::shared_ptr<std::atomic<bool>> consumer_alive = std::make_shared<std::atomic<bool>>(false);
    std::mutex start_mutex;
};
LoggerQueue* g_queue = nullptr;  // set once by the first initialize_logger, never freed

void start_logger_task(const core::RuntimeRef& rt);

// Marks the consumer gone when the task's frame ends (also when it is
// dropped with its runtime), then tries to resume on the current runtime.
struct AliveToken {
    std::shared_ptr<std::atomic<bool>> alive;
    ~AliveToken() {
        alive->store(false, std::memory_order_release);
        if (auto rt = core::peek_runtime()) start_logger_task(rt);
    }
};

void stderr_line(const std::string& s) {
    std::fprintf(stderr, "%s\n", s.c_str());
    std::fflush(stderr);
}

void forward_to_python(const log::LogMessage& m) {
    PythonSection gil;
    if (!gil.entered()) return;
    py::module_ logging;
    try {
        logging = py::module_::import("logging");
    } catch (py::error_already_set& e) {
        stderr_line("Logger task: Failed to import Python logging module: " + python_error_text(e));
        return;
    }
    std::string name = log::python_logger_name(m.target);
    py::object logger;
    try {
        logger = logging.attr("getLogger")(name);
    } catch (py::error_already_set& e) {
        stderr_line(fmt::format("Logger task: Failed to get Python logger for '{}': {}", name,
                                python_error_text(e)));
        return;
    }
    std::string text = (m.file && m.line) ? fmt::format("{} ({}:{})", m.message, *m.file, *m.line)
                                          : m.message;
    try {
        logger.attr("log")(log::python_level_of(m.level), text);
    } catch (py::error_already_set& e) {
        stderr_line(fmt::format("Logger task: Failed to log to Python (level={}, target={}): {}",
                                log::level_name(m.level), m.target, python_error_text(e)));
    }
}

asio::awaitable<void> logger_task(std::shared_ptr<core::QueueRx<log::LogMessage>> rx,
                                  std::shared_ptr<std::atomic<bool>> alive) {
    AliveToken token{alive};
    NQW_DEBUG(kTaskTarget, "Logger task started: forwarding module log records to Python logging");
    std::uint64_t count = 0;
    while (auto m = co_await rx->recv()) {
        ++count;
        if (!python_usable()) continue;
        try {
            forward_to_python(*m);
        } catch (...) {
            // Costs only this record.
        }
    }
    NQW_DEBUG(kTaskTarget, "Logger task terminated after processing {} log records", count);
}

void start_logger_task(const core::RuntimeRef& rt) {
    if (!g_queue || !rt) return;
    std::lock_guard lock(g_queue->start_mutex);
    if (g_queue->consumer_alive->load(std::memory_order_acquire)) return;
    g_queue->consumer_alive->store(true, std::memory_order_release);
    rt->spawn(logger_task(g_queue->rx, g_queue->consumer_alive));
}

const char* on_off(bool v) { return v ? "enabled" : "disabled"; }

void webrtc_logs_warning() {
    NQW_WARN(kLoggerTarget,
             "WebRTC library logging ENABLED - expect 1000+ logs/sec from ICE, DTLS, SCTP and "
             "data channel internals");
}
}  // namespace

void initialize_logger(const std::string& logger_name, std::optional<bool> verbose,
                       std::int32_t level) {
    bool webrtc_logs = config::include_webrtc_logs();
    bool v = verbose.value_or(false);
    if (LOGGER_INITIALIZED.exchange(true)) {
        // Forwarding ends with the runtime the task ran on: resume it first.
        if (g_queue && !g_queue->consumer_alive->load()) {
            core::RuntimeRef rt;
            {
                py::gil_scoped_release release;
                rt = core::get_runtime();
            }
            start_logger_task(rt);
        }
        log::set_verbose(v);
        NQW_DEBUG(kLoggerTarget, "Verbose logging {}", on_off(v));
        if (webrtc_logs && log::level_enabled(log::Level::Warn)) webrtc_logs_warning();
        NQW_DEBUG(kLoggerTarget,
                  "Logger already initialized for '{}', updated verbose={}, webrtc_logs={}",
                  logger_name, v, webrtc_logs);
        return;
    }
    log::LevelFilter filter = log::filter_from_python_level(level);
    auto [tx, rx] = core::make_queue<log::LogMessage>();
    auto* q = new LoggerQueue;
    q->rx = std::make_shared<core::QueueRx<log::LogMessage>>(std::move(rx));
    auto logger = std::make_shared<log::ChannelLogger>(std::move(tx), filter, q->consumer_alive);
    if (!log::set_logger(logger)) {
        delete q;
        throw std::runtime_error(
            "Failed to set global logger: attempted to set a logger after the logging system "
            "was already initialized");
    }
    g_queue = q;
    log::set_max_level(filter);
    ensure_exit_guard();
    core::on_runtime_built([](const core::RuntimeRef& rt) { start_logger_task(rt); });
    core::RuntimeRef rt;
    {
        py::gil_scoped_release release;
        rt = core::get_runtime();
    }
    start_logger_task(rt);
    NQW_DEBUG(kLoggerTarget, "Channel-based logger initialized for '{}' with level {}", logger_name,
              log::filter_name(filter));
    log::set_verbose(v);
    NQW_DEBUG(kLoggerTarget, "Verbose logging {}", on_off(v));
    if (webrtc_logs && log::level_enabled(log::Level::Warn)) webrtc_logs_warning();
    if (v) log::log_configuration_dump();
}

void set_verbose_logging(bool enabled) {
    log::set_verbose(enabled);
    NQW_DEBUG(kLoggerTarget, "Verbose logging {}", on_off(enabled));
}

py::cpp_function make_initialize_logger(py::handle module) {
    return py::cpp_function(
        &initialize_logger, py::name("initialize_logger"), py::scope(module),
        py::arg("logger_name"), py::arg("verbose").noconvert() = py::none(),
        py::arg("level") = 20,
        "initialize_logger(logger_name, verbose=None, level=20)\n--\n\n"
        "Route the module's log records into Python's logging.\n\n"
        "logger_name: name used in the module's own messages about this set-up.\n"
        "verbose: True turns on troubleshooting detail; None or False turns it off.\n"
        "level: Python logging level for the records to forward (10 debug, 20 info,\n"
        "    30 warning, 40/50 error, anything else everything). Only the first call\n"
        "    sets it; later calls update verbose only.");
}

py::cpp_function make_set_verbose_logging(py::handle module) {
    return py::cpp_function(&set_verbose_logging, py::name("set_verbose_logging"),
                            py::scope(module), py::arg("enabled").noconvert(),
                            "set_verbose_logging(enabled)\n--\n\n"
                            "Set verbose logging flag (callable from Python)");
}

}  // namespace nqw::python
