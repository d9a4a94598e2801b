#pragma once
// Two message pipes joined in memory: what one sends, the other receives, in
// order, on the executor given at construction. Lets two channels talk
// without a data channel under them.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "channel/message_pipe.hpp"
#include "channel/pipe_drain.hpp"

namespace nqw::channel {

class MemoryPipe final : public MessagePipe, public std::enable_shared_from_this<MemoryPipe> {
public:
    MemoryPipe(asio::any_io_executor ex, std::string label, std::size_t max_message_size);

    // Joins two fresh pipes; both start Connecting (or Open when `open`).
    static std::pair<std::shared_ptr<MemoryPipe>, std::shared_ptr<MemoryPipe>> make_pair(
        asio::any_io_executor ex, std::string label = "memory", bool open = true,
        std::size_t max_message_size = 262144);

    std::string label() const override { return label_; }
    PipeState ready_state() const override { return state_.load(); }
    std::size_t buffered_amount() const override;
    std::size_t max_message_size() const override { return max_message_size_; }
    asio::awaitable<Status> send(Bytes message) override;
    // Closes both ends; each fires its close handler once.
    void close() override;

    void on_open(std::function<void()> h) override;
    void on_close(std::function<void()> h) override;
    void on_error(std::function<void(std::string)> h) override;
    void on_message(std::function<void(Bytes)> h) override;
    void on_buffered_amount_change(std::function<void(std::size_t)> h) override;
    std::shared_ptr<DrainWaiters> drain_waiters() const override { return drain_; }

    // Test controls.
    void open();                                   // both ends to Open, open handlers fire
    void fail_next_sends(int count) { fail_sends_ = count; }
    void inject_error(std::string text);           // fires this end's error handler
    // Counts as buffered; lowering it is a drop.
    void set_extra_buffered(std::size_t n);
    std::size_t messages_sent() const { return sent_; }
    std::size_t largest_sent() const { return largest_; }

private:
    void deliver(Bytes message);   // on the peer, from the sender's strand
    void close_local();

    std::string label_;
    std::size_t max_message_size_;
    asio::strand<asio::any_io_executor> strand_;
    std::weak_ptr<MemoryPipe> peer_;
    std::atomic<PipeState> state_{PipeState::Connecting};
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> extra_buffered_{0};
    std::atomic<int> fail_sends_{0};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> largest_{0};

    mutable std::mutex m_;
    std::function<void()> open_h_, close_h_;
    std::function<void(std::string)> error_h_;
    std::function<void(Bytes)> message_h_;
    std::function<void(std::size_t)> buffered_h_;
    std::shared_ptr<DrainWaiters> drain_ = std::make_shared<DrainWaiters>();
};

}  // namespace nqw::channel
