#pragma once
// A task somebody may join: bounded join, abort, and the failure text of a
// task that threw or was aborted. It runs on a strand of its own.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "core/latch.hpp"

namespace nqw::core {

// Handle of a spawned task: bounded join, abort, and the failure text of a
// task that threw or was aborted. Its owner keeps it and joins it on its
// close path; a task nobody joins is started with spawn_logged instead.
class [[nodiscard]] TaskHandle {
public:
    enum class Outcome { Completed, Failed, TimedOut };
    struct JoinResult {
        Outcome outcome;
        std::string error;  // for Failed
    };

    // Runs `task` on a strand of `ex`.
    static TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

    bool is_finished() const;
    // Waits for the task for at most `limit`; never throws for the task's sake.
    asio::awaitable<JoinResult> join_for(std::chrono::steady_clock::duration limit);
    // Requests terminal cancellation at the task's current suspension point.
    void abort();

private:
    struct State {
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        Latch done;
        std::mutex m;
        bool finished = false;
        std::optional<std::string> error;
        explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    };
    std::shared_ptr<State> s_;
};

}  // namespace nqw::core
