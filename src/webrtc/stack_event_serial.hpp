#pragma once
// The one path every callback the stack raises for a peer connection takes
// into the runtime: a bounded queue drained by one task, so the handlers run
// one after another in the stack's order even when they wait.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "core/notify.hpp"
#include "core/task_handle.hpp"

namespace nqw::webrtc {

class StackEventSerial {
public:
    // Candidates may be dropped when the queue is full; state changes never.
    enum class Kind { State, Candidate };
    using Job = std::function<asio::awaitable<void>()>;
    static constexpr std::size_t kCapacity = 1024;

    StackEventSerial(asio::any_io_executor ex, std::string tube_id, std::size_t capacity = kCapacity);
    ~StackEventSerial();
    StackEventSerial(const StackEventSerial&) = delete;
    StackEventSerial& operator=(const StackEventSerial&) = delete;

    // From any thread; ignored once closed. The job is kept until the
    // coroutine it returned has ended, so a coroutine lambda may capture.
    void post(Kind kind, Job job);
    // Takes no more jobs, lets the queued ones run and joins the task,
    // bounded. Called from one of its own jobs it only stops the task,
    // which ends once that job returns.
    asio::awaitable<void> close(std::chrono::steady_clock::duration limit);

private:
    struct Shared {
        explicit Shared(const asio::any_io_executor& ex) : wake(ex) {}
        std::mutex m;  // the fields below
        std::deque<std::pair<Kind, Job>> queue;
        bool stopped = false;
        core::Notify wake;
    };
    static asio::awaitable<void> drain(std::shared_ptr<Shared> s, std::string tube_id);

    const std::string tube_id_;
    const std::size_t capacity_;
    const std::shared_ptr<Shared> s_;
    asio::strand<asio::any_io_executor> strand_;
    std::mutex task_mu_;  // the handle
    std::optional<core::TaskHandle> task_;
};

}  // namespace nqw::webrtc
