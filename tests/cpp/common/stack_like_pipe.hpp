#pragma once
// A pipe with a send buffer like the stack's data channel: every send lands
// in the buffer at once, whatever it holds; one that would take the buffer
// past 16 MiB is refused. The buffer drains only when the test says so, and
// the drop is reported as the stack reports it (handler and drain waiters).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "channel/message_pipe.hpp"
#include "channel/pipe_drain.hpp"

namespace nqw::test {

class StackLikePipe : public channel::MessagePipe {
public:
    static constexpr std::size_t kLimit = 16u << 20;

    std::string label() const override { return "conv-a"; }
    channel::PipeState ready_state() const override { return channel::PipeState::Open; }
    std::size_t buffered_amount() const override { return buffered_.load(); }
    std::size_t max_message_size() const override { return 262144; }
    std::size_t path_window() const override { return path_window_.load(); }
    std::size_t path_rate() const override { return path_rate_.load(); }
    asio::awaitable<Status> send(Bytes message) override {
        std::lock_guard lock(m_);
        if (buffered_.load() + message.size() > kLimit) {
            ++refused_;
            co_return Status::err("Failed to send data: send buffer full");
        }
        buffered_ += message.size();
        peak_ = std::max(peak_, buffered_.load());
        for (auto b : message.span()) check_ = check_ * 31 + b;
        firsts_.push_back(message.size() ? char(message.span()[0]) : '\0');
        delivered_ += message.size();
        co_return Status{};
    }
    void close() override {}
    void on_open(std::function<void()>) override {}
    void on_close(std::function<void()>) override {}
    void on_error(std::function<void(std::string)>) override {}
    void on_message(std::function<void(Bytes)>) override {}
    void on_buffered_amount_change(std::function<void(std::size_t)> h) override {
        std::lock_guard lock(m_);
        changed_ = std::move(h);
    }
    std::shared_ptr<channel::DrainWaiters> drain_waiters() const override { return waiters_; }

    // Everything buffered leaves.
    void drain() {
        std::function<void(std::size_t)> h;
        {
            std::lock_guard lock(m_);
            buffered_ = 0;
            h = changed_;
        }
        if (h) h(0);
        waiters_->wake_all();
    }
    void set_path_window(std::size_t bytes) { path_window_ = bytes; }
    void set_path_rate(std::size_t bytes_per_second) { path_rate_ = bytes_per_second; }
    // The first byte of every message taken, in order.
    std::string firsts() {
        std::lock_guard lock(m_);
        return firsts_;
    }
    // Someone waits on the drain waiters for the buffer to drop.
    bool waited_on() const { return waiters_->size() > 0; }
    std::size_t delivered() {
        std::lock_guard lock(m_);
        return delivered_;
    }
    std::uint64_t checksum() {
        std::lock_guard lock(m_);
        return check_;
    }
    std::size_t peak() {
        std::lock_guard lock(m_);
        return peak_;
    }
    int refused() {
        std::lock_guard lock(m_);
        return refused_;
    }

private:
    std::mutex m_;
    std::atomic<std::size_t> buffered_{0};
    std::atomic<std::size_t> path_window_{0};
    std::atomic<std::size_t> path_rate_{0};
    std::string firsts_;
    std::size_t peak_ = 0, delivered_ = 0;
    std::uint64_t check_ = 0;
    int refused_ = 0;
    std::function<void(std::size_t)> changed_;
    std::shared_ptr<channel::DrainWaiters> waiters_ = std::make_shared<channel::DrainWaiters>();
};

}  // namespace nqw::test
