#pragma once
// What a channel needs of the transport beneath it: one reliable, ordered
// message pipe (a data channel in production, an in-memory pair in tests).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::channel {

class DrainWaiters;

enum class PipeState { Connecting, Open, Closing, Closed };

// A message up to this size is handed to the next task on the same thread
// at once: it is a keystroke or a request, and its latency is what the far
// end waits for. A larger one is a bulk stream's and waits for a later
// turn, which another thread may take, so the stream's stages overlap.
inline constexpr std::size_t kInlineHandOffMax = 16384;

const char* pipe_state_name(PipeState s) noexcept;  // "Connecting", "Open", "Closing", "Closed"

class MessagePipe {
public:
    virtual ~MessagePipe() = default;

    virtual std::string label() const = 0;
    virtual PipeState ready_state() const = 0;
    // Bytes handed to the transport and not yet sent.
    virtual std::size_t buffered_amount() const = 0;
    // Largest message the far end accepts; a send above it fails that send only.
    virtual std::size_t max_message_size() const = 0;
    // Bytes the path beneath carries at once (its congestion window); 0
    // while unknown.
    virtual std::size_t path_window() const { return 0; }
    // Bytes per second the path delivers; 0 while unknown.
    virtual std::size_t path_rate() const { return 0; }

    // Sends one whole message; resolves once the transport took it or refused it.
    virtual asio::awaitable<Status> send(Bytes message) = 0;
    virtual void close() = 0;

    // Handler slots: installing a handler replaces the previous one. Handlers
    // may run on any thread and must not block.
    virtual void on_open(std::function<void()> handler) = 0;
    virtual void on_close(std::function<void()> handler) = 0;
    virtual void on_error(std::function<void(std::string)> handler) = 0;
    virtual void on_message(std::function<void(Bytes)> handler) = 0;
    // Called whenever buffered_amount() drops (from any thread).
    virtual void on_buffered_amount_change(std::function<void(std::size_t)> handler) = 0;
    // Woken on every drop too, beside the handler slot, so drain waits need
    // not take that slot; none: the pipe reports no drops.
    virtual std::shared_ptr<DrainWaiters> drain_waiters() const { return nullptr; }
};

}  // namespace nqw::channel
