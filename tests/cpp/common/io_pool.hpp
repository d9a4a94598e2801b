#pragma once
// A small multi-threaded io_context for the duration of a test.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "common/run_awaitable.hpp"

namespace nqw::test {

class IoPool {
public:
    explicit IoPool(std::size_t threads = 3) : guard_(asio::make_work_guard(io_)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~IoPool() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }
    asio::any_io_executor ex() { return io_.get_executor(); }

    // Runs `a` on a strand and waits for its value, at most `limit`.
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return run_awaitable(asio::make_strand(io_), std::move(a), limit, [] {
            ADD_FAILURE() << "coroutine did not finish in time";
            std::abort();
        });
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace nqw::test
