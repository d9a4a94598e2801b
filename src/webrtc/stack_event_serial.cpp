#include "webrtc/stack_event_serial.hpp"

#include <exception>

#include "core/asio_frame_warning.hpp"
#include "core/logger.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::webrtc {
namespace {
constexpr const char* kStackEventSerialTarget = "norvel_qel_webrtc::webrtc_core";
}  // namespace

StackEventSerial::StackEventSerial(asio::any_io_executor ex, std::string tube_id, std::size_t capacity)
    : tube_id_(std::move(tube_id)),
      capacity_(capacity),
      s_(std::make_shared<Shared>(ex)),
      strand_(asio::make_strand(ex)) {
    task_.emplace(core::TaskHandle::spawn(strand_, drain(s_, tube_id_)));
}

StackEventSerial::~StackEventSerial() {
    // Not closed: the task still ends on its own once the queue is empty.
    {
        std::lock_guard lk(s_->m);
        s_->stopped = true;
    }
    s_->wake.notify();
}

void StackEventSerial::post(Kind kind, Job job) {
    bool dropped = false;
    {
        std::lock_guard lk(s_->m);
        if (s_->stopped) return;
        s_->queue.emplace_back(kind, std::move(job));
        if (s_->queue.size() > capacity_) {
            // A stalled handler must not let the queue grow: the oldest
            // candidate goes; state changes are few and all kept.
            for (auto it = s_->queue.begin(); it != s_->queue.end(); ++it) {
                if (it->first != Kind::Candidate) continue;
                s_->queue.erase(it);
                dropped = true;
                break;
            }
        }
    }
    if (dropped)
        NQW_WARN(kStackEventSerialTarget, "Stack event queue full, dropped the oldest ICE candidate (tube_id: {}, capacity: {})",
                 tube_id_, capacity_);
    s_->wake.notify();
}

asio::awaitable<void> StackEventSerial::drain(std::shared_ptr<Shared> s, std::string tube_id) {
    for (;;) {
        std::optional<Job> job;
        {
            std::lock_guard lk(s->m);
            if (!s->queue.empty()) {
                job = std::move(s->queue.front().second);
                s->queue.pop_front();
            } else if (s->stopped) {
                co_return;
            }
        }
        if (!job) {
            auto wait = s->wake.wait();
            co_await std::move(wait);
            continue;
        }
        std::string failure;
        try {
            auto run = (*job)();
            co_await std::move(run);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // One failed handler must not stop the ones behind it.
        if (!failure.empty())
            NQW_ERROR(kStackEventSerialTarget, "Stack event handler failed (tube_id: {}, error: {})", tube_id, failure);
    }
}

asio::awaitable<void> StackEventSerial::close(std::chrono::steady_clock::duration limit) {
    {
        std::lock_guard lk(s_->m);
        s_->stopped = true;
    }
    s_->wake.notify();
    if (strand_.running_in_this_thread()) co_return;
    std::optional<core::TaskHandle> task;
    {
        std::lock_guard lk(task_mu_);
        task = std::move(task_);
        task_.reset();
    }
    if (!task) co_return;
    auto join = task->join_for(limit);
    auto r = co_await std::move(join);
    if (r.outcome == core::TaskHandle::Outcome::TimedOut) {
        NQW_WARN(kStackEventSerialTarget, "Stack event handler still running at close, aborting it (tube_id: {})", tube_id_);
        task->abort();
    } else if (r.outcome == core::TaskHandle::Outcome::Failed) {
        NQW_ERROR(kStackEventSerialTarget, "Stack event task failed (tube_id: {}, error: {})", tube_id_, r.error);
    }
}

}  // namespace nqw::webrtc

NQW_ASIO_FRAME_WARNING_RESTORE
