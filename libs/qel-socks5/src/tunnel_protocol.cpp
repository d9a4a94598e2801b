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

void close_quietly(asio::ip::tcp::socket& s) {
    asio::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

std::string utf8_fault(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        unsigned w = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        bool ok = w != 0 && i + w <= s.size();
        for (unsigned k = 1; ok && k < w; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && w == 3 && ((b == 0xE0 && s[i + 1] < 0xA0) || (b == 0xED && s[i + 1] > 0x9F))) ok = false;
        if (ok && w == 4 && ((b == 0xF0 && s[i + 1] < 0x90) || (b == 0xF4 && s[i + 1] > 0x8F))) ok = false;
        if (!ok) return fmt::format("invalid utf-8 sequence at byte {}", i);
        i += w;
    }
    return {};
}

}  // namespace

SplitStream SplitStream::from(asio::ip::tcp::socket stream) {
    auto s = std::make_shared<asio::ip::tcp::socket>(std::move(stream));
    return SplitStream{s, s};
}

void write_socks5_open_payload(BytesMut& out, std::uint32_t conn_no, std::string_view host,
                               std::uint16_t port) {
    out.reserve_additional(10 + host.size());
    out.put_u32(conn_no);
    out.put_u32(static_cast<std::uint32_t>(host.size()));
    out.append(host);
    out.put_u16(port);
}

Result<TunnelTarget> parse_socks5_target(std::span<const std::uint8_t> p) {
    if (p.size() < 4) return Result<TunnelTarget>::err("SOCKS5 payload missing host length");
    const std::uint32_t host_len = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    const std::size_t have = p.size() - 4;
    if (have < std::uint64_t(host_len) + 2) {
        return Result<TunnelTarget>::err(fmt::format(
            "SOCKS5 payload too short for host and port data (need {} + 2, have {})", host_len,
            have));
    }
    const auto host = p.subspan(4, host_len);
    if (auto fault = utf8_fault(host); !fault.empty()) {
        return Result<TunnelTarget>::err("Invalid UTF-8 in SOCKS host: " + fault);
    }
    const std::size_t at = 4 + host_len;
    TunnelTarget t;
    t.host.assign(reinterpret_cast<const char*>(host.data()), host.size());
    t.port = std::uint16_t((p[at] << 8) | p[at + 1]);
    return t;
}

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

Result<TunnelTarget> PortForwardTunnel::parse_target(std::span<const std::uint8_t>) const {
    return target_;
}

asio::awaitable<Status> PortForwardTunnel::reject(asio::ip::tcp::socket stream) const {
    close_quietly(stream);
    co_return Status{};
}

}  // namespace nqw::socks5
