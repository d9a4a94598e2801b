#pragma once
// The one way to start a task nobody joins: every call says where the task
// runs, and an exception that escapes it is logged, never dropped.
#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace nqw::core {

enum class RunsOn {
    Executor,   // the executor given (which may itself be a strand)
    NewStrand,  // a strand of its own on that executor
};

inline constexpr std::string_view kTaskTarget = "norvel_qel_webrtc::runtime";

struct SpawnHooks {
    asio::cancellation_slot slot;   // lets the caller cancel the task (may be unconnected)
    std::function<void()> on_exit;  // runs once the task has ended, however it ended
};

// Logs "<what> failed: <error>" under `target` when `task` throws.
void spawn_logged(const asio::any_io_executor& ex, RunsOn where, asio::awaitable<void> task,
                  std::string_view target = kTaskTarget, std::string_view what = "Task", SpawnHooks hooks = {});

}  // namespace nqw::core
