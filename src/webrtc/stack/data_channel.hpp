#pragma once
// A data channel of the stack layer. Messages arriving before a message
// handler is installed are kept and handed to the first one installed, in
// order. Handlers run on the stack's signaling thread, which for a data-only
// factory is its network thread: they must not block, as a slow one holds
// up every connection on that thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::webrtc::stack {

class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    int id() const;
    bool ordered() const;
    DataState ready_state() const;
    // As last seen by this layer (after each send and each stack report);
    // never waits for the stack's thread.
    std::uint64_t buffered_amount() const;
    // Largest message the far end accepts (negotiated through the SDP).
    std::size_t max_message_size() const;
    // What the peer connection's SCTP association carries at once (its
    // congestion window); 0 until the channel opened and the association
    // showed one.
    std::size_t path_window() const;
    // Bytes per second the association delivers (its rate controller's
    // estimate); 0 until a full measuring round.
    std::size_t path_rate() const;

    // Sends one message. A message above max_message_size() fails with
    // ErrorKind::MessageTooLarge and never reaches the stack, so the channel
    // stays open. Resolves once the stack took the message or refused it.
    asio::awaitable<StackStatus> send(Bytes message, bool binary = true);
    // The same from the signaling thread or any thread, without waiting for
    // the result; a failure is reported through on_error.
    void post_send(Bytes message, bool binary = true);
    void close();

    // Installed on an open channel, the handler runs at once (exactly once).
    void on_open(std::function<void()> h);
    void on_close(std::function<void()> h);
    void on_error(std::function<void(std::string)> h);
    void on_message(std::function<void(Bytes, bool binary)> h);
    // The buffered amount changed (dropped) to the given value. Never called
    // from inside a send on the same stack: a change reported during a send is
    // delivered after that send returns.
    void on_buffered_amount_change(std::function<void(std::uint64_t)> h);
    // Called when the buffered amount falls from above the threshold to at or
    // below it (the stack has no such threshold of its own).
    void set_buffered_amount_low_threshold(std::uint64_t bytes);
    void on_buffered_amount_low(std::function<void()> h);

    struct Impl;
    static std::shared_ptr<DataChannel> adopt(std::shared_ptr<Impl> impl);

private:
    DataChannel() = default;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nqw::webrtc::stack
