#pragma once
// How a tunnelling channel learns where a local connection goes: SOCKS5 (the
// local client names it) or port forward (one fixed destination). The
// listening side runs handshake/success_reply/reject, the far side
// parse_target on the OpenConnection payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/buffer_pool.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::socks5 {

// Both halves share the one socket: reads on one, writes on the other.
struct SplitStream {
    std::shared_ptr<asio::ip::tcp::socket> read_half;
    std::shared_ptr<asio::ip::tcp::socket> write_half;
    static SplitStream from(asio::ip::tcp::socket stream);
};

struct TunnelHandshake {
    SplitStream stream;
    Bytes open_payload;  // data of the OpenConnection message
};

struct TunnelTarget {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const TunnelTarget&, const TunnelTarget&) = default;
};

class TunnelProtocol {
public:
    virtual ~TunnelProtocol() = default;
    virtual std::string_view name() const = 0;
    // False for a handshake that reads nothing from the client: it ends at
    // once, so it needs no time limit raced against it.
    virtual bool handshake_reads() const { return true; }
    virtual asio::awaitable<Result<TunnelHandshake>> handshake(asio::ip::tcp::socket stream,
                                                               std::uint32_t conn_no,
                                                               core::BufferPool& pool) const = 0;
    // `payload` is the OpenConnection data after its leading 4-byte conn_no.
    virtual Result<TunnelTarget> parse_target(std::span<const std::uint8_t> payload) const = 0;
    virtual std::optional<Bytes> success_reply() const = 0;
    // Turns a local client away; the stream is closed when it ends.
    virtual asio::awaitable<Status> reject(asio::ip::tcp::socket stream) const = 0;
};

class Socks5Tunnel final : public TunnelProtocol {
public:
    std::string_view name() const override { return "socks5"; }
    asio::awaitable<Result<TunnelHandshake>> handshake(asio::ip::tcp::socket stream,
                                                       std::uint32_t conn_no,
                                                       core::BufferPool& pool) const override;
    Result<TunnelTarget> parse_target(std::span<const std::uint8_t> payload) const override;
    std::optional<Bytes> success_reply() const override;
    asio::awaitable<Status> reject(asio::ip::tcp::socket stream) const override;
};

class PortForwardTunnel final : public TunnelProtocol {
public:
    PortForwardTunnel(std::string host, std::uint16_t port)
        : target_{std::move(host), port} {}
    std::string_view name() const override { return "port-forward"; }
    bool handshake_reads() const override { return false; }
    asio::awaitable<Result<TunnelHandshake>> handshake(asio::ip::tcp::socket stream,
                                                       std::uint32_t conn_no,
                                                       core::BufferPool& pool) const override;
    Result<TunnelTarget> parse_target(std::span<const std::uint8_t> payload) const override;
    std::optional<Bytes> success_reply() const override { return std::nullopt; }
    asio::awaitable<Status> reject(asio::ip::tcp::socket stream) const override;

private:
    TunnelTarget target_;
};

// conn_no u32 | host_len u32 | host | port u16, all big-endian.
void write_socks5_open_payload(BytesMut& out, std::uint32_t conn_no, std::string_view host,
                               std::uint16_t port);
// Reads host_len | host | port; bytes after the port are ignored.
Result<TunnelTarget> parse_socks5_target(std::span<const std::uint8_t> payload);
// Reads 2 bytes; answers 05 FF to a SOCKS5 client, the REP 0x01 reply to
// anything else, nothing to a client that closed. Closes the stream.
asio::awaitable<Status> socks5_reject(asio::ip::tcp::socket stream);

}  // namespace nqw::socks5
