#pragma once
// An io_context running on its own thread, and a bounded wait from the
// test's thread for a coroutine run on it.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/run_awaitable.hpp"

namespace nqw::test {

class IoThread {
public:
    // `limit` bounds run() when the call names no bound of its own.
    explicit IoThread(std::chrono::milliseconds limit)
        : limit_(limit), guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::io_context& io() { return io_; }

    template <class T>
    T run(asio::awaitable<T> a) {
        return run(std::move(a), limit_);
    }
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::milliseconds limit) {
        return run_awaitable(io_, std::move(a), limit, [] { throw std::runtime_error("timed out"); });
    }

private:
    std::chrono::milliseconds limit_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace nqw::test
