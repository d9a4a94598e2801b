#pragma once
// Small helpers of the WebRTC tests: an io_context on its own thread and a
// bounded wait for a coroutine's result.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/io_thread.hpp"
#include "core/bytes.hpp"
#include "core/logger.hpp"
#include "common/thread_names.hpp"
#include "common/wait_until.hpp"

namespace nqw::webrtc::test {

// run() waits at most 20 s unless told otherwise.
struct IoThread : nqw::test::IoThread {
    IoThread() : nqw::test::IoThread(std::chrono::seconds(20)) {}
};

// Every log record of the test binary at debug level and above; the one
// logger a process can have, installed on first use.
class LogRecords : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lk(mu_);
        records_.push_back(std::move(r));
    }
    std::vector<log::LogMessage> records() const {
        std::lock_guard lk(mu_);
        return records_;
    }
    static LogRecords& get() {
        static std::shared_ptr<LogRecords> inst = [] {
            auto l = std::make_shared<LogRecords>();
            log::set_logger(l);
            log::set_max_level(log::LevelFilter::Debug);
            return l;
        }();
        return *inst;
    }

private:
    mutable std::mutex mu_;
    std::vector<log::LogMessage> records_;
};

// Messages a handler received, as text, in arrival order.
struct Inbox {
    std::mutex mu;
    std::vector<std::string> messages;
    void push(const Bytes& b) {
        std::lock_guard lk(mu);
        messages.push_back(b.to_string());
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return messages.size();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mu);
        return messages;
    }
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Negotiation over real sockets is slow under a sanitizer: a longer bound.
template <class P>
bool wait_until(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return nqw::test::wait_until(std::forward<P>(pred), limit);
}

using nqw::test::threads_named;

}  // namespace nqw::webrtc::test
