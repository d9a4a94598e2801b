// Drives the SOCKS5 exchange over a socket: every read takes exactly the
// number of bytes the exchange asks for.
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "qel_socks5/handshake.hpp"

namespace nqw::socks5 {
namespace {
// Longest single read of the exchange (METHODS, or a domain name).
constexpr std::size_t MAX_READ = 255;
}  // namespace

// Read and write errors and protocol failures all come back as an error result. The socket stays
// the caller's and is not closed here.
asio::awaitable<Result<Socks5Target>> socks5_server_handshake(asio::ip::tcp::socket& stream) {
    Socks5ServerHandshake hs;
    std::uint8_t buf[MAX_READ];
    for (;;) {
        asio::error_code ec;
        const std::size_t n = hs.wanted();
        if (n > 0) {
            // Completes only with all n bytes or an error, so a client that hangs up halfway
            // through a message ends the handshake. Variable lengths come from a single byte, so n
            // never exceeds the buffer.
            co_await asio::async_read(stream, asio::buffer(buf, n),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Result<Socks5Target>::err(ec.message());
        }
        Socks5ServerHandshake::Step step = hs.feed(std::span(buf, n));
        // Written before the state is looked at, so that a refusal such as 05 FF goes out before
        // the error is returned. If this write fails, its error is returned instead of the
        // handshake's.
        if (!step.to_write.empty()) {
            co_await asio::async_write(stream, asio::buffer(step.to_write),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Result<Socks5Target>::err(ec.message());
        }
        if (step.state == Socks5ServerHandshake::State::Failed)
            co_return Result<Socks5Target>::err(hs.error());
        if (step.state == Socks5ServerHandshake::State::Done) co_return hs.target();
    }
}

asio::awaitable<Status> write_socks5_reply(asio::ip::tcp::socket& stream, std::uint8_t rep) {
    // Must outlive the write: asio::buffer only refers to these bytes.
    const auto reply = socks5_reply(rep);
    asio::error_code ec;
    co_await asio::async_write(stream, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Status::err(ec.message());
    co_return Status{};
}

}  // namespace nqw::socks5
