#pragma once
// Server side of a SOCKS5 (RFC 1928) greeting and CONNECT request: no
// authentication, CONNECT only, and no success reply (that is sent once the
// far end has opened the destination). The exchange is a byte-level state
// machine, driven over a socket by socks5_server_handshake.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace nqw::socks5 {

inline constexpr std::uint8_t SOCKS_VERSION = 5;
inline constexpr std::uint8_t REP_SUCCESS = 0x00;
inline constexpr std::uint8_t REP_GENERAL_FAILURE = 0x01;
inline constexpr std::uint8_t REP_COMMAND_NOT_SUPPORTED = 0x07;
inline constexpr std::uint8_t REP_ADDRESS_TYPE_NOT_SUPPORTED = 0x08;

struct Socks5Target {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Socks5Target&, const Socks5Target&) = default;
};

// The 10-byte reply: 05 REP 00 01 00 00 00 00 00 00.
std::vector<std::uint8_t> socks5_reply(std::uint8_t rep);

// Sans-I/O exchange: read exactly wanted() bytes, hand them to feed(), write
// what it answers, until it is done or failed.
class Socks5ServerHandshake {
public:
    enum class State { Reading, Done, Failed };

    struct Step {
        std::vector<std::uint8_t> to_write;  // write before looking at the state
        State state = State::Reading;
    };

    std::size_t wanted() const noexcept { return wanted_; }
    Step feed(std::span<const std::uint8_t> bytes);

    State state() const noexcept { return state_; }
    const std::string& error() const noexcept { return error_; }
    const Socks5Target& target() const noexcept { return target_; }

private:
    enum class Phase { Greeting, Methods, Request, Ipv4, DomainLen, Domain, Ipv6, Port };
    Step fail(std::string message, std::vector<std::uint8_t> reply = {});
    Step need(Phase phase, std::size_t n);

    Phase phase_ = Phase::Greeting;
    State state_ = State::Reading;
    std::size_t wanted_ = 2;
    std::string error_;
    Socks5Target target_;
};

// Runs the exchange on `stream`; the destination, or an error with the
// message. Writes the method selection and the three refusal replies only.
asio::awaitable<Result<Socks5Target>> socks5_server_handshake(asio::ip::tcp::socket& stream);

// Writes the 10-byte reply with `rep`.
asio::awaitable<Status> write_socks5_reply(asio::ip::tcp::socket& stream, std::uint8_t rep);

}  // namespace nqw::socks5
