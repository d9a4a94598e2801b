#pragma once
// The tasks behind one admitted local client of a server-mode channel: the
// tunnel handshake (SOCKS5 or port forward) or the raw generic path, the
// OpenConnection towards the far end, and the reader that carries the
// client's bytes to it. What they need of their channel comes in through
// LocalConnContext; none of them holds the channel itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/backends/backend_to_peer.hpp"
#include "channel/message_pipe.hpp"
#include "channel/backends/conn.hpp"
#include "core/buffer_pool.hpp"
#include "core/result.hpp"
#include "qel_socks5/tunnel_protocol.hpp"

namespace nqw::channel {

// First read size of a local client; bulk transfers grow it (ReadSizer).
inline constexpr std::size_t kLocalReadSize = 8192;

struct LocalConnContext {
    asio::any_io_executor executor;
    std::string channel_id;
    std::string conversation_id;
    // OpenConnection goes straight to the pipe, outside the byte budget.
    std::shared_ptr<MessagePipe> pipe;
    std::shared_ptr<std::atomic<bool>> pipe_closing;
    core::BufferPool pool;
    // Data frames and SendEOF.
    std::shared_ptr<FrameSender> sender;
    // Metrics of the data frames sent: bytes and the time the send took, or
    // the failed send's error type. Either may be empty.
    std::function<void(std::size_t, std::chrono::nanoseconds)> record_sent;
    std::function<void(std::string_view)> record_error;
    // Puts the connection into the channel's map; called before the far end
    // hears of it, so that its answer always finds the connection.
    std::function<void(std::uint32_t, std::shared_ptr<Conn>)> register_conn;
    // Takes the connection out again and ends it without telling the far
    // end (its OpenConnection never went out).
    std::function<void(std::uint32_t)> discard_conn;
    // Closes the connection through the channel's close path with a reason
    // (both directions ended, or the local client failed).
    std::function<void(std::uint32_t, CloseConnectionReason)> close_conn;
    // A client that stalls in the middle of its handshake is dropped.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
};

// SOCKS5 and port-forward clients: handshake, OpenConnection with the
// handshake's payload, then the reader.
asio::awaitable<void> tunnel_connection_task(asio::ip::tcp::socket socket, std::uint32_t conn_no,
                                             std::shared_ptr<const socks5::TunnelProtocol> tunnel,
                                             std::shared_ptr<LocalConnContext> ctx);

// Guacd and database-proxy clients: OpenConnection with the number only,
// then the raw stream.
asio::awaitable<void> generic_server_connection_task(asio::ip::tcp::socket socket, std::uint32_t conn_no,
                                                     ActiveProtocol protocol, std::shared_ptr<LocalConnContext> ctx);

}  // namespace nqw::channel
