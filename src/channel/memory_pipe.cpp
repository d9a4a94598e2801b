#include "channel/memory_pipe.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace nqw::channel {

MemoryPipe::MemoryPipe(asio::any_io_executor ex, std::string label, std::size_t max_message_size)
    : label_(std::move(label)), max_message_size_(max_message_size), strand_(asio::make_strand(ex)) {}

std::pair<std::shared_ptr<MemoryPipe>, std::shared_ptr<MemoryPipe>> MemoryPipe::make_pair(
    asio::any_io_executor ex, std::string label, bool open, std::size_t max_message_size) {
    auto a = std::make_shared<MemoryPipe>(ex, label, max_message_size);
    auto b = std::make_shared<MemoryPipe>(ex, label, max_message_size);
    a->peer_ = b;
    b->peer_ = a;
    if (open) {
        a->state_ = PipeState::Open;
        b->state_ = PipeState::Open;
    }
    return {a, b};
}

std::size_t MemoryPipe::buffered_amount() const { return in_flight_.load() + extra_buffered_.load(); }

asio::awaitable<Status> MemoryPipe::send(Bytes message) {
    if (state_.load() != PipeState::Open) co_return Status::err("pipe is not open");
    if (fail_sends_.load() > 0) {
        --fail_sends_;
        // Worded as the data channel's refusal, which callers pass on unchanged.
        co_return Status::err("Failed to send data: injected send failure");
    }
    if (message.size() > max_message_size_)
        co_return Status::err("Failed to send data: message larger than the far end accepts");
    auto peer = peer_.lock();
    if (!peer) co_return Status::err("pipe has no far end");
    in_flight_ += message.size();
    ++sent_;
    for (std::size_t cur = largest_.load(); message.size() > cur && !largest_.compare_exchange_weak(cur, message.size());) {
    }
    // One strand per sending end keeps the far end's arrivals in send order.
    // A small message is delivered on this thread when the strand is free; a
    // large one is posted (see kInlineHandOffMax), and so is a send made
    // while this end is delivering (the far end answering inline).
    const std::size_t size = message.size();
    auto delivery = [self = shared_from_this(), peer, message]() mutable {
        self->in_flight_ -= message.size();
        peer->deliver(std::move(message));
        std::function<void(std::size_t)> h;
        {
            std::lock_guard lock(self->m_);
            h = self->buffered_h_;
        }
        if (h) h(self->buffered_amount());
        self->drain_->wake_all();
    };
    if (size > kInlineHandOffMax || strand_.running_in_this_thread())
        asio::post(strand_, std::move(delivery));
    else
        asio::dispatch(strand_, std::move(delivery));
    co_return Status{};
}

void MemoryPipe::set_extra_buffered(std::size_t n) {
    const std::size_t before = extra_buffered_.exchange(n);
    if (n < before) drain_->wake_all();
}

void MemoryPipe::deliver(Bytes message) {
    if (state_.load() != PipeState::Open) return;
    std::function<void(Bytes)> h;
    {
        std::lock_guard lock(m_);
        h = message_h_;
    }
    if (h) h(std::move(message));
}

void MemoryPipe::open() {
    for (auto p : {shared_from_this(), peer_.lock()}) {
        if (!p) continue;
        p->state_ = PipeState::Open;
        asio::post(p->strand_, [p] {
            std::function<void()> h;
            {
                std::lock_guard lock(p->m_);
                h = p->open_h_;
            }
            if (h) h();
        });
    }
}

void MemoryPipe::close_local() {
    PipeState prev = state_.exchange(PipeState::Closed);
    if (prev == PipeState::Closed) return;
    // Behind every delivery already posted on this end's strand.
    asio::post(strand_, [self = shared_from_this()] {
        std::function<void()> h;
        {
            std::lock_guard lock(self->m_);
            h = self->close_h_;
        }
        if (h) h();
    });
}

void MemoryPipe::close() {
    auto peer = peer_.lock();
    close_local();
    if (peer) {
        // The far end closes after what this end already sent reached it.
        asio::post(strand_, [peer] { peer->close_local(); });
    }
}

void MemoryPipe::inject_error(std::string text) {
    asio::post(strand_, [self = shared_from_this(), text = std::move(text)] {
        std::function<void(std::string)> h;
        {
            std::lock_guard lock(self->m_);
            h = self->error_h_;
        }
        if (h) h(text);
    });
}

void MemoryPipe::on_open(std::function<void()> h) {
    std::lock_guard lock(m_);
    open_h_ = std::move(h);
}
void MemoryPipe::on_close(std::function<void()> h) {
    std::lock_guard lock(m_);
    close_h_ = std::move(h);
}
void MemoryPipe::on_error(std::function<void(std::string)> h) {
    std::lock_guard lock(m_);
    error_h_ = std::move(h);
}
void MemoryPipe::on_message(std::function<void(Bytes)> h) {
    std::lock_guard lock(m_);
    message_h_ = std::move(h);
}
void MemoryPipe::on_buffered_amount_change(std::function<void(std::size_t)> h) {
    std::lock_guard lock(m_);
    buffered_h_ = std::move(h);
}

}  // namespace nqw::channel
