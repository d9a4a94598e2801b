/*
 * Turns a client socket into the opening of a tunnel, in one of two ways. Socks5Tunnel learns the
 * target from the client's SOCKS5 handshake and puts it in the open payload, from which
 * parse_target reads it back. PortForwardTunnel sends only the connection number, and its
 * parse_target returns a stored target. Either handshake takes over the socket and passes it on as
 * a SplitStream along with the payload. The SOCKS5 success reply is not part of the handshake:
 * success_reply() supplies it separately.
 */
#include "qel_socks5/tunnel_protocol.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/logger.hpp"
#include "qel_socks5/handshake.hpp"

namespace nqw::socks5 {
namespace {

constexpr const char* LOG_TARGET = "norvel_qel_webrtc::channel::tunnel_protocol";

// The error codes are discarded because the peer may already have disconnected, in which case
// shutdown fails.
void close_quietly(asio::ip::tcp::socket& s) {
    asio::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

}  // namespace

// Both halves share one socket, which is destroyed when the last pointer to it goes.
SplitStream SplitStream::from(asio::ip::tcp::socket stream) {
    auto s = std::make_shared<asio::ip::tcp::socket>(std::move(stream));
    return SplitStream{s, s};
}

// Answers in the form the first byte calls for: 05 FF, no acceptable method, to a SOCKS5 greeting,
// and a general failure reply to anything else. A client that leaves before sending two bytes does
// not count as an error.
asio::awaitable<Status> socks5_reject(asio::ip::tcp::socket stream) {
    std::uint8_t head[2];
    asio::error_code ec;
    co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        close_quietly(stream);
        co_return Status{};
    }
    std::vector<std::uint8_t> answer =
        head[0] == SOCKS_VERSION ? std::vector<std::uint8_t>{SOCKS_VERSION, 0xFF}
                                 : socks5_reply(REP_GENERAL_FAILURE);
    co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    close_quietly(stream);
    // Still the result of the write, since close_quietly keeps its own error code.
    if (ec) co_return Status::err(ec.message());
    co_return Status{};
}

asio::awaitable<Result<TunnelHandshake>> Socks5Tunnel::handshake(asio::ip::tcp::socket stream,
                                                                 std::uint32_t conn_no,
                                                                 core::BufferPool& pool) const {
    auto target = co_await socks5_server_handshake(stream);
    if (!target) {
        close_quietly(stream);
        co_return target.error();
    }
    NQW_DEBUG(LOG_TARGET, "SOCKS5 handshake complete: {}:{} (conn_no: {})", target->host,
              target->port, conn_no);
    BytesMut buf = pool.acquire();
    // The payload must begin with the connection number, so anything left in the pooled buffer has
    // to go first.
    buf.clear();
    write_socks5_open_payload(buf, conn_no, target->host, target->port);
    co_return TunnelHandshake{SplitStream::from(std::move(stream)), buf.freeze()};
}

Result<TunnelTarget> Socks5Tunnel::parse_target(std::span<const std::uint8_t> payload) const {
    return parse_socks5_target(payload);
}

std::optional<Bytes> Socks5Tunnel::success_reply() const {
    return Bytes::copy_from(std::span<const std::uint8_t>(socks5_reply(REP_SUCCESS)));
}

asio::awaitable<Status> Socks5Tunnel::reject(asio::ip::tcp::socket stream) const {
    return socks5_reject(std::move(stream));
}

asio::awaitable<Result<TunnelHandshake>> PortForwardTunnel::handshake(asio::ip::tcp::socket stream,
                                                                      std::uint32_t conn_no,
                                                                      core::BufferPool& pool) const {
    BytesMut buf = pool.acquire();
    buf.clear();
    buf.put_u32(conn_no);
    co_return TunnelHandshake{SplitStream::from(std::move(stream)), buf.freeze()};
}

// The payload is ignored, as the target does not depend on the connection.
Result<TunnelTarget> PortForwardTunnel::parse_target(std::span<const std::uint8_t>) const {
    return target_;
}

// Without a SOCKS exchange there is no refusal to send, so the client just sees the connection
// close.
asio::awaitable<Status> PortForwardTunnel::reject(asio::ip::tcp::socket stream) const {
    close_quietly(stream);
    co_return Status{};
}

}  // namespace nqw::socks5
