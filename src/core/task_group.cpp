#include "core/task_group.hpp"

#include <exception>
#include <utility>

#include "core/logger.hpp"

namespace nqw::core {
namespace {

// Runs one member and logs what escapes it; a task the group stopped ends
// by throwing where it waited, which is no failure.
asio::awaitable<void> task_group_member(asio::awaitable<void> task, std::shared_ptr<TaskGroup::Shared> shared,
                                        std::string what) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    std::string why = "unknown error";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
    }
    if (shared->closing.is_set())
        NQW_DEBUG(shared->target, "{} stopped: {} ({})", what, why, shared->owner);
    else
        NQW_ERROR(shared->target, "{} failed: {} ({})", what, why, shared->owner);
}

}  // namespace

TaskGroup::TaskGroup(std::string_view target, std::string_view owner)
    : shared_(std::make_shared<Shared>()) {
    shared_->target = target;
    shared_->owner = owner;
}

void TaskGroup::prune_locked() {
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
}

bool TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view what) {
    std::lock_guard lock(m_);
    if (closed_) {
        NQW_DEBUG(shared_->target, "{} not started: its owner is closing ({})", what, shared_->owner);
        return false;
    }
    prune_locked();
    tasks_.push_back(TaskHandle::spawn(ex, task_group_member(std::move(task), shared_, std::string(what))));
    return true;
}

asio::awaitable<void> TaskGroup::close(std::chrono::steady_clock::duration limit) {
    std::vector<TaskHandle> tasks;
    {
        std::lock_guard lock(m_);
        closed_ = true;
        shared_->closing.set();
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.abort();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t left = 0;
    for (auto& t : tasks) {
        const auto now = std::chrono::steady_clock::now();
        const auto wait = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
        auto join = t.join_for(wait);
        const auto joined = co_await std::move(join);
        if (joined.outcome == TaskHandle::Outcome::TimedOut) ++left;
    }
    if (left)
        NQW_WARN(shared_->target, "{} of {} tasks still running when their owner closed ({})", left, tasks.size(),
                 shared_->owner);
}

void TaskGroup::abort() {
    std::lock_guard lock(m_);
    closed_ = true;
    shared_->closing.set();
    for (auto& t : tasks_) t.abort();
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& t : tasks_)
        if (!t.is_finished()) ++n;
    return n;
}

}  // namespace nqw::core
