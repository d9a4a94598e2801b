#include "core/task_handle.hpp"

#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace nqw::core {

TaskHandle TaskHandle::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    TaskHandle h;
    h.s_ = std::make_shared<State>(asio::make_strand(ex));
    auto s = h.s_;
    auto done = asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                       std::optional<std::string> error;
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::system_error& se) {
                               if (se.code() == asio::error::operation_aborted)
                                   error = "task was cancelled";
                               else
                                   error = se.what();
                           } catch (const std::exception& ex) {
                               error = std::string("task panicked: ") + ex.what();
                           } catch (...) {
                               error = "task panicked";
                           }
                       }
                       {
                           std::lock_guard lock(s->m);
                           s->finished = true;
                           s->error = std::move(error);
                       }
                       s->done.set();
                   });
    asio::post(s->strand, [s, task = std::move(task), done = std::move(done)]() mutable {
        asio::co_spawn(s->strand, std::move(task), std::move(done));
    });
    return h;
}

bool TaskHandle::is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->finished;
}

asio::awaitable<TaskHandle::JoinResult> TaskHandle::join_for(std::chrono::steady_clock::duration limit) {
    if (!s_) co_return JoinResult{Outcome::Completed, {}};
    bool done = co_await s_->done.wait_for(limit);
    if (!done) co_return JoinResult{Outcome::TimedOut, {}};
    std::lock_guard lock(s_->m);
    if (s_->error) co_return JoinResult{Outcome::Failed, *s_->error};
    co_return JoinResult{Outcome::Completed, {}};
}

void TaskHandle::abort() {
    if (!s_) return;
    // The signal belongs to the task's strand: emit it there, and only while
    // the task still runs (its completion also runs on that strand).
    asio::post(s_->strand, [s = s_] {
        {
            std::lock_guard lock(s->m);
            if (s->finished) return;
        }
        s->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace nqw::core
