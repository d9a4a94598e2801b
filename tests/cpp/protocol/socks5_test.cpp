/*
 * Scripted clients and a real curl process talk over loopback TCP to the SOCKS5 server handshake
 * and to the tunnel protocols. The scripted tests go through run_transcript, which runs the server
 * side as a callable and returns the bytes it sent, to be compared along with the parsed target or
 * error. The state machine and the payload parser are also fed directly, without sockets. Server
 * coroutines store their results in optionals captured by reference, so an optional still empty
 * after the run means the server never finished its step.
 */
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/redirect_error.hpp>

#include "protocol/log_capture.hpp"
#include "protocol/loopback.hpp"
#include "qel_socks5/handshake.hpp"
#include "qel_socks5/tunnel_protocol.hpp"

namespace nqw::socks5 {
namespace {

using Raw = std::vector<std::uint8_t>;
using asio::ip::tcp;

Raw cat(std::initializer_list<Raw> parts) {
    Raw out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Raw text(std::string_view s) { return Raw(s.begin(), s.end()); }

// A client that sends `client_bytes`, half-closes, and records everything the
// server wrote; the server side runs `serve` on the accepted socket.
template <class Serve>
Raw run_transcript(const Raw& client_bytes, Serve serve) {
    asio::io_context ctx;
    auto acceptor = testing::loopback_acceptor(ctx);
    const auto ep = acceptor.local_endpoint();
    Raw written;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        // The socket moves into serve, so it normally closes when that coroutine ends, and this
        // close is what ends the client's read loop. A serve that passes the socket on to
        // something longer-lived has to close it itself.
        co_await serve(std::move(s));
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        tcp::socket c(ctx);
        co_await c.async_connect(ep, asio::use_awaitable);
        asio::error_code ec;
        if (!client_bytes.empty())
            co_await asio::async_write(c, asio::buffer(client_bytes), asio::redirect_error(asio::use_awaitable, ec));
        // The half-close gives the server an end of file while the client can still read. Cases
        // that stop in the middle of a message depend on it: without it the server would wait for
        // more bytes until the deadline. A write error left in ec is overwritten here, because a
        // server may refuse and close early.
        c.shutdown(tcp::socket::shutdown_send, ec);
        std::uint8_t buf[256];
        for (;;) {
            std::size_t n = co_await c.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            // End of file and a reset both end the transcript, and the bytes received so far are
            // kept.
            if (ec) break;
            written.insert(written.end(), buf, buf + n);
        }
    }, asio::detached);
    // EXPECT rather than ASSERT, since ASSERT macros only work in functions that return void.
    EXPECT_TRUE(testing::run_bounded(ctx));
    return written;
}

// One row of the handshake table. Whether target is set decides if the test expects success or the
// text in error; server_writes is compared in both cases.
struct HandshakeCase {
    const char* name;
    Raw client;
    Raw server_writes;
    std::optional<Socks5Target> target;
    std::string error;  // when no target
    friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

// Version 5, one method offered, method 0 (no authentication). The server's matching answer is
// version 5 and the chosen method 0.
const Raw GREET{5, 1, 0};
const Raw METHOD_OK{5, 0};

class Socks5Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Socks5Handshake, Transcript) {
    const auto& c = GetParam();
    std::optional<Result<Socks5Target>> result;
    Raw written = run_transcript(c.client, [&](tcp::socket s) -> asio::awaitable<void> {
        result = co_await socks5_server_handshake(s);
    });
    EXPECT_EQ(written, c.server_writes);
    ASSERT_TRUE(result.has_value());
    if (c.target) {
        ASSERT_TRUE(result->ok()) << result->message();
        EXPECT_EQ(result->value(), *c.target);
    } else {
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->message(), c.error);
    }
}

// A request is version, command, reserved byte, address type, address and a big-endian port: 0x1F,
// 0x90 is 31 x 256 + 144 = 8080. A domain starts with its length, 7 for "db.test". IPv6 comes out
// as eight hex groups without leading zeros or "::" shortening. Refusals carry their code in the
// second reply byte (1, 7 or 8 here) and are sent after the first four request bytes, so those
// rows contain no address. An empty domain or an early close gets no reply beyond the method
// answer.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Handshake,
    ::testing::Values(
        HandshakeCase{"ipv4", cat({GREET, {5, 1, 0, 1, 0x7F, 0, 0, 1, 0x1F, 0x90}}), METHOD_OK,
                      Socks5Target{"127.0.0.1", 8080}, ""},
        HandshakeCase{"domain", cat({{5, 2, 2, 0}, {5, 1, 0, 3, 7}, text("db.test"), {0x01, 0xBB}}),
                      METHOD_OK, Socks5Target{"db.test", 443}, ""},
        HandshakeCase{"ipv6 loopback",
                      cat({GREET, {5, 1, 0, 4}, Raw(15, 0), {1}, {0, 22}}), METHOD_OK,
                      Socks5Target{"0:0:0:0:0:0:0:1", 22}, ""},
        HandshakeCase{"ipv6 groups",
                      cat({GREET, {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x10}, {0, 80}}),
                      METHOD_OK, Socks5Target{"2001:db8:0:0:0:0:abcd:10", 80}, ""},
        HandshakeCase{"no acceptable method", {5, 2, 1, 2}, {5, 0xFF}, std::nullopt,
                      "No supported authentication method"},
        HandshakeCase{"no methods", {5, 0}, {5, 0xFF}, std::nullopt, "No supported authentication method"},
        HandshakeCase{"socks4 greeting", {4, 1, 0}, {5, 0xFF}, std::nullopt, "Invalid SOCKS version: 4"},
        HandshakeCase{"bad request version", cat({GREET, {4, 1, 0, 1}}),
                      cat({METHOD_OK, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}}), std::nullopt,
                      "Invalid SOCKS version in request: 4"},
        HandshakeCase{"bind", cat({GREET, {5, 2, 0, 1}}),
                      cat({METHOD_OK, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}}), std::nullopt,
                      "Unsupported SOCKS command: 2"},
        HandshakeCase{"bad address type", cat({GREET, {5, 1, 0, 9}}),
                      cat({METHOD_OK, {5, 8, 0, 1, 0, 0, 0, 0, 0, 0}}), std::nullopt,
                      "Unsupported address type: 9"},
        HandshakeCase{"empty domain", cat({GREET, {5, 1, 0, 3, 0}}), METHOD_OK, std::nullopt,
                      "SOCKS5 domain name length must be non-zero"},
        HandshakeCase{"closed after greeting", GREET, METHOD_OK, std::nullopt, "End of file"},
        HandshakeCase{"closed inside port", cat({GREET, {5, 1, 0, 1, 1, 2, 3, 4, 0}}), METHOD_OK,
                      std::nullopt, "End of file"},
        HandshakeCase{"closed at once", {}, {}, std::nullopt, "End of file"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique, so "no
        // acceptable method" becomes "no_acceptable_method". Two rows that differ only in
        // punctuation would clash.
        std::string n = info.param.name;
        for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The length of 2 and
// the port are well formed, so only the encoding can cause the failure.
TEST(Socks5HandshakeErrors, InvalidUtf8DomainFailsWithoutReply) {
    std::optional<Result<Socks5Target>> result;
    Raw written = run_transcript(cat({GREET, {5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}}),
                                 [&](tcp::socket s) -> asio::awaitable<void> {
                                     result = co_await socks5_server_handshake(s);
                                 });
    EXPECT_EQ(written, METHOD_OK);
    ASSERT_TRUE(result && !result->ok());
    EXPECT_NE(result->message().find("utf-8"), std::string::npos);
}

TEST(Socks5HandshakeErrors, RefusalsAreLoggedAtErrorLevel) {
    // Drops records left by earlier tests and, if this is the first use, installs the logger
    // before the handshake runs.
    testing::capture_logs().take();
    run_transcript(cat({GREET, {5, 3, 0, 1}}), [&](tcp::socket s) -> asio::awaitable<void> {
        (void)co_await socks5_server_handshake(s);
    });
    auto logs = testing::capture_logs().take();
    auto errors = testing::messages_at(logs, log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unsupported SOCKS command: 3");
    // logs[0] is the first record of any level, not necessarily the error, so a new earlier log
    // line from another target would break this. The size check above guarantees that it exists.
    EXPECT_EQ(logs[0].target, "qel_socks5::handshake");
}

TEST(Socks5StateMachine, AnswersWhatToReadNext) {
    Socks5ServerHandshake hs;
    // The first read covers the version and the method count. The count of 3 in g then makes the
    // next read 3 bytes long.
    EXPECT_EQ(hs.wanted(), 2u);
    const Raw g{5, 3};
    EXPECT_EQ(hs.feed(g).state, Socks5ServerHandshake::State::Reading);
    EXPECT_EQ(hs.wanted(), 3u);
    // Feeding a different count than asked for is refused, not misread.
    const Raw wrong{0};
    EXPECT_EQ(hs.feed(wrong).state, Socks5ServerHandshake::State::Failed);
}

// ---- tunnel protocols ----

TEST(TunnelPayloads, ParseSocks5Target) {
    // The payload is a 4-byte big-endian host length, the host, then a 2-byte port. The good cases
    // also show that trailing bytes are ignored and that an empty host is accepted, unlike in the
    // SOCKS5 handshake.
    const Raw ok = cat({{0, 0, 0, 9}, text("127.0.0.1"), {0x1F, 0x90}});
    const std::pair<Raw, std::optional<TunnelTarget>> good[] = {
        {ok, TunnelTarget{"127.0.0.1", 8080}},
        {cat({ok, {0xEE}}), TunnelTarget{"127.0.0.1", 8080}},
        {{0, 0, 0, 0, 0x01, 0xBB}, TunnelTarget{"", 443}},
    };
    for (const auto& [p, want] : good) {
        auto r = parse_socks5_target(p);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r.value(), *want);
    }
    // "have" counts the bytes after the length field. The largest length guards against overflow:
    // 4294967295 + 2 wraps to 1 in 32 bits, which would pass as fitting in the 2 bytes present.
    const std::pair<Raw, std::string> bad[] = {
        {{0, 0, 9}, "SOCKS5 payload missing host length"},
        {cat({{0, 0, 0, 9}, text("127.0.0.1")}),
         "SOCKS5 payload too short for host and port data (need 9 + 2, have 9)"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 1, 2},
         "SOCKS5 payload too short for host and port data (need 4294967295 + 2, have 2)"},
    };
    for (const auto& [p, want] : bad) {
        auto r = parse_socks5_target(p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), want);
    }
    // 0xFF never occurs in valid UTF-8. rfind with position 0 matches only at the start, so the
    // detail after the prefix is free to vary.
    auto u = parse_socks5_target(Raw{0, 0, 0, 1, 0xFF, 0, 80});
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.message().rfind("Invalid UTF-8 in SOCKS host: ", 0), 0u);
}

TEST(TunnelPayloads, SocksHandshakeBuildsOpenPayload) {
    core::BufferPool pool;
    Socks5Tunnel tunnel;
    std::optional<Result<TunnelHandshake>> r;
    run_transcript(cat({GREET, {5, 1, 0, 1, 0x7F, 0, 0, 1, 0x1F, 0x90}}),
                   [&](tcp::socket s) -> asio::awaitable<void> {
                       r = co_await tunnel.handshake(std::move(s), 7, pool);
                       // The stream lives on in r after this coroutine returns, so it is closed by
                       // hand; otherwise the client would keep reading until the deadline.
                       if (r->ok()) r->value().stream.write_half->close();
                   });
    ASSERT_TRUE(r && r->ok());
    const Raw want = cat({{0, 0, 0, 7, 0, 0, 0, 9}, text("127.0.0.1"), {0x1F, 0x90}});
    EXPECT_EQ(Raw(r->value().open_payload.begin(), r->value().open_payload.end()), want);
    // Both halves point to the same socket, so closing through one closes the other.
    EXPECT_EQ(r->value().stream.read_half, r->value().stream.write_half);
    EXPECT_EQ(tunnel.name(), "socks5");
    const Bytes reply = *tunnel.success_reply();
    EXPECT_EQ(Raw(reply.begin(), reply.end()), (Raw{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // The far side reads the target back from what follows the conn_no.
    auto t = tunnel.parse_target(std::span(want).subspan(4));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value(), (TunnelTarget{"127.0.0.1", 8080}));
}

TEST(TunnelPayloads, PortForwardNeedsNoExchange) {
    core::BufferPool pool;
    PortForwardTunnel tunnel("db.internal.test", 5432);
    std::optional<Result<TunnelHandshake>> r;
    // The client sends bytes that a SOCKS5 handshake would consume; they stay unread.
    run_transcript(text("GET / HTTP/1.0\r\n\r\n"), [&](tcp::socket s) -> asio::awaitable<void> {
        // 258 is 0x0102, so the expected payload 0, 0, 1, 2 also proves the byte order of the
        // connection number.
        r = co_await tunnel.handshake(std::move(s), 258, pool);
        std::uint8_t b[3];
        co_await asio::async_read(*r->value().stream.read_half, asio::buffer(b), asio::use_awaitable);
        EXPECT_EQ(std::string(b, b + 3), "GET");
        // Most of the request is still unread, so this close may reach the client as a reset,
        // which its loop treats like an end of file.
        r->value().stream.write_half->close();
    });
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(Raw(r->value().open_payload.begin(), r->value().open_payload.end()), (Raw{0, 0, 1, 2}));
    // The payload bytes are not used: the target is the host and port given to the constructor.
    EXPECT_EQ(tunnel.parse_target(Raw{1, 2, 3}).value(), (TunnelTarget{"db.internal.test", 5432}));
    EXPECT_FALSE(tunnel.success_reply().has_value());
    EXPECT_EQ(tunnel.name(), "port-forward");
}

TEST(TunnelReject, AnswersByWhatTheClientSpeaks) {
    Socks5Tunnel socks;
    PortForwardTunnel forward("h", 1);
    // A SOCKS5 greeting is refused with "no acceptable method", and other text gets a general
    // failure reply. A client that closes before sending two bytes gets nothing, and neither does
    // a port-forward client. Every row still expects an ok status, so an early close does not
    // count as an error.
    const std::tuple<const char*, const TunnelProtocol*, Raw, Raw> cases[] = {
        {"socks5 client", &socks, {5, 1, 0}, {5, 0xFF}},
        {"plain text", &socks, text("GET / HTTP/1.1\r\n"), {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"closed at once", &socks, {}, {}},
        {"one byte then close", &socks, {5}, {}},
        {"port forward", &forward, {5, 1, 0}, {}},
    };
    for (const auto& [name, proto, client, want] : cases) {
        std::optional<Status> st;
        // proto is copied by an init capture because a structured binding cannot portably be
        // captured by reference in a lambda.
        Raw written = run_transcript(client, [&, proto = proto](tcp::socket s) -> asio::awaitable<void> {
            st = co_await proto->reject(std::move(s));
        });
        EXPECT_EQ(written, want) << name;
        ASSERT_TRUE(st.has_value()) << name;
        EXPECT_TRUE(st->ok()) << name;
    }
}

// ---- a real SOCKS5 client ----

struct CurlCase {
    const char* name;
    const char* proxy_flag;
    const char* url;
    std::string host;
    std::uint16_t port;
    friend void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }
};

class Socks5WithCurl : public ::testing::TestWithParam<CurlCase> {};

TEST_P(Socks5WithCurl, OpenPayloadAndRelayedResponse) {
    const auto& c = GetParam();
    core::BufferPool pool;
    Socks5Tunnel tunnel;
    asio::io_context ctx;
    auto acceptor = testing::loopback_acceptor(ctx);
    const unsigned short proxy_port = acceptor.local_endpoint().port();
    std::optional<Result<TunnelHandshake>> r;
    std::string request;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        r = co_await tunnel.handshake(std::move(s), 7, pool);
        // Returning early leaves the failed result in r, where the checks after the run print its
        // message.
        if (!r->ok()) co_return;
        auto& st = r->value().stream;
        // What the ConnectionOpened handler does, then a stand-in backend.
        auto reply = *tunnel.success_reply();
        co_await asio::async_write(*st.write_half, asio::buffer(reply.data(), reply.size()), asio::use_awaitable);
        asio::streambuf in;
        std::size_t n = co_await asio::async_read_until(*st.read_half, in, "\r\n\r\n", asio::use_awaitable);
        // async_read_until may buffer bytes beyond the blank line; n counts only up to its end, so
        // just the request head is copied.
        request.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        co_await asio::async_write(*st.write_half, asio::buffer(resp), asio::use_awaitable);
        // The half-close marks the end of the response. The loop below then reads until curl
        // closes its side, keeping the server coroutine alive until curl is done.
        st.write_half->shutdown(tcp::socket::shutdown_send);
        std::uint8_t drain[64];
        asio::error_code ec;
        while (!ec) co_await st.read_half->async_read_some(asio::buffer(drain), asio::redirect_error(asio::use_awaitable, ec));
    }, asio::detached);
    // The acceptor is already listening, so curl can connect before the context runs. The empty
    // --noproxy overrides any exclusion list in the environment that would let loopback URLs
    // bypass the proxy. Curl's limit of 10 seconds is shorter than the 15 of run_bounded, so a
    // stuck curl gives up first.
    auto curl = testing::run_command_async(fmt::format(
        "curl -s --noproxy '' --max-time 10 {} 127.0.0.1:{} '{}' 2>/dev/null", c.proxy_flag,
        proxy_port, c.url));
    EXPECT_TRUE(testing::run_bounded(ctx));
    // get() blocks until curl exits, so it must follow run_bounded: this thread is the one that
    // serves curl.
    const auto out = curl.get();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->message();
    BytesMut want;
    write_socks5_open_payload(want, 7, c.host, c.port);
    const auto& got = r->value().open_payload;
    EXPECT_EQ(Raw(got.begin(), got.end()), Raw(want.span().begin(), want.span().end()));
    EXPECT_EQ(got.size(), 4u + 4u + c.host.size() + 2u);
    EXPECT_EQ(request.rfind("GET /path HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(out.output, "hello");
    EXPECT_EQ(out.status, 0);
}

// With --socks5-hostname curl sends the name unresolved, so the made-up host needs no DNS. With
// --socks5 it sends a binary address, which the handshake turns back into text, hence the long
// form expected for [::1].
INSTANTIATE_TEST_SUITE_P(
    Curl, Socks5WithCurl,
    ::testing::Values(
        CurlCase{"hostname", "--socks5-hostname", "http://backend.example.test:8080/path",
                 "backend.example.test", 8080},
        CurlCase{"ipv4", "--socks5", "http://127.0.0.9:5901/path", "127.0.0.9", 5901},
        CurlCase{"ipv6", "--socks5", "http://[::1]:443/path", "0:0:0:0:0:0:0:1", 443}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nqw::socks5
