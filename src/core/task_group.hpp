#pragma once
// The tasks one owner starts beside its own work and must see end: the owner
// closes the group on its close path, which stops and joins them, so none
// runs on after it. A task's failure is logged when it happens, with the
// owner it belonged to.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/task_handle.hpp"

namespace nqw::core {

class TaskGroup {
public:
    // `owner` names the owner in every record, e.g. "channel_id: x".
    TaskGroup(std::string_view target, std::string_view owner);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` on a strand of its own and keeps its handle; once the
    // group is closed the task is dropped unstarted and false returned.
    bool spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view what);
    // Stops every task at its current wait and waits at most `limit` for
    // them all; the group takes no task after that.
    asio::awaitable<void> close(std::chrono::steady_clock::duration limit);
    // Stops every task without waiting (for an owner that ends without its
    // close path having run).
    void abort();
    // Tasks started and not yet seen to end.
    std::size_t running() const;

    struct Shared {
        std::string target;
        std::string owner;
        Latch closing;
    };

private:
    void prune_locked();

    std::shared_ptr<Shared> shared_;
    mutable std::mutex m_;
    bool closed_ = false;             // under m_
    std::vector<TaskHandle> tasks_;  // under m_
};

}  // namespace nqw::core
