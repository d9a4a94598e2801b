#pragma once
// One live numbered connection of a channel whose far side is a TCP backend:
// its queue to the backend writer, its cancellation, its state cell and the
// handles of its two tasks, with the bounded teardown that ends it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/buffer_budget.hpp"
#include "core/cancellation_token.hpp"
#include "core/queue.hpp"
#include "core/task_handle.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::channel {

// One item of a connection's queue to its backend writer.
struct BackendMessage {
    enum class Kind : std::uint8_t { Data, Eof };
    Kind kind = Kind::Data;
    Bytes data;  // Data only

    static BackendMessage make_data(Bytes b) { return {Kind::Data, std::move(b)}; }
    static BackendMessage eof() { return {Kind::Eof, {}}; }
    bool is_eof() const noexcept { return kind == Kind::Eof; }
};

using BackendSender = core::QueueTx<BackendMessage>;
using BackendReceiver = core::QueueRx<BackendMessage>;

inline std::pair<BackendSender, BackendReceiver> make_backend_queue() {
    return core::make_queue<BackendMessage>();
}

// Connection state cell values.
inline constexpr std::uint8_t kConnActive = 0;
inline constexpr std::uint8_t kConnClosing = 1;

// A connection's handle on its backend TCP socket. The socket is shared by
// reference count between the reading side and the writer; releasing the
// writer half-closes the send side when that has not happened yet.
class BackendStream {
public:
    using Socket = asio::ip::tcp::socket;

    BackendStream() = default;
    // The writer's stream: no read half.
    static BackendStream writer(std::shared_ptr<Socket> socket);
    // A stream with both halves over one socket.
    static BackendStream both(std::shared_ptr<Socket> socket);

    BackendStream(BackendStream&& o) noexcept;
    BackendStream& operator=(BackendStream&& o) noexcept;
    BackendStream(const BackendStream&) = delete;
    BackendStream& operator=(const BackendStream&) = delete;
    ~BackendStream();

    // Reads some bytes; fails with "Read half is not available" without one.
    // Zero means end of stream.
    asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> into);
    // Writes every byte; a write that moves nothing counts as an error.
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
    // Nothing is buffered here.
    Status flush() { return {}; }
    // Half-close of the send side; "not connected" counts as success.
    Status shutdown_backend_write();

    bool write_open() const noexcept { return write_open_; }
    const std::shared_ptr<Socket>& socket() const noexcept { return write_half_; }

private:
    void release() noexcept;
    std::shared_ptr<Socket> read_half_;
    std::shared_ptr<Socket> write_half_;
    bool write_open_ = false;
};

// A connection's account of the bytes queued toward its socket, capped by
// the connection-buffer setting and charged to the process budget.
std::shared_ptr<core::ByteAccount> make_conn_account();

struct Conn {
    BackendSender data_tx;
    // Charged as bytes are queued on data_tx, released as the writer writes them.
    std::shared_ptr<core::ByteAccount> queued = make_conn_account();
    core::CancellationToken cancel_token;
    std::shared_ptr<std::atomic<std::uint8_t>> state =
        std::make_shared<std::atomic<std::uint8_t>>(kConnActive);
    std::optional<core::TaskHandle> backend_task;
    std::optional<core::TaskHandle> to_webrtc_task;
    // A guacd connection's keep-alive and upload accelerator: they end once
    // the cancel token is set and the queue's senders are gone.
    std::vector<core::TaskHandle> side_tasks;
};

// Peer-to-backend writer: writes each Data chunk in order, half-closes on
// Eof and keeps going, ends when the queue closes or a write fails.
// `queued` (may be null) is released by what each write took;
// `on_eof` (may be empty) runs once, after the first half-close;
// `on_write_error` (may be empty) when a write failed.
asio::awaitable<void> backend_write_task(std::string channel_id, BackendStream stream,
                                         BackendReceiver rx, std::uint32_t conn_no,
                                         std::shared_ptr<core::ByteAccount> queued,
                                         std::function<void()> on_eof = {},
                                         std::function<void()> on_write_error = {});

// What a wait for a socket's next bytes ended with.
enum class Readiness { Ready, Cancelled, TimedOut, Failed };

// Waits until `socket` has bytes (or its end), `cancel` fires, or `limit`
// passes (none: no limit, and no timer). Costs no coroutine and, without a
// limit, no timer, so an idle connection costs nothing while it waits.
// Failed leaves the socket's error in `ec`; an abort of the waiting task
// itself throws operation_aborted.
asio::awaitable<Readiness> wait_readable(asio::ip::tcp::socket& socket, core::CancellationToken& cancel,
                                         std::optional<std::chrono::steady_clock::duration> limit,
                                         std::error_code& ec);

// Bounded teardown of a connection already taken out of its channel's map:
// closes its queue, waits up to 2 s for the writer and 3 s for the outbound
// task (cancelling it first), then 1 s for the side tasks, aborting whichever
// overruns. Never fails.
asio::awaitable<void> graceful_shutdown(Conn& conn, std::string_view channel_id,
                                        std::uint32_t conn_no);

}  // namespace nqw::channel
