/*
 * Runs the handoff POST against local peers and checks three things: which URLs it accepts, which
 * outcome each kind of answer or failure turns into, and that the awaitable form leaves its
 * executor free. The first path segment of each URL picks how the peer behaves, and the blob
 * passed to the call comes back inside the token. A failure shows in the outcome as a kind plus an
 * error_kind text, so the tests compare values and expect no exception.
 */
#include "channel/connect_as/handoff.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_peer.hpp"

namespace nqw::channel {
namespace {

using Kind = HandoffOutcome::Kind;

TEST(HandoffUrlPolicy, PlainHttpOnlyToLoopback) {
    EXPECT_TRUE(handoff_url_allowed("https://db.example.com/api/auth/handoff"));
    EXPECT_TRUE(handoff_url_allowed("http://127.0.0.1:8080/api/auth/handoff"));
    // The whole 127 block is loopback, so the check can't be a comparison with one address.
    EXPECT_TRUE(handoff_url_allowed("http://127.9.9.9/api/auth/handoff"));
    EXPECT_TRUE(handoff_url_allowed("http://[::1]:81/api/auth/handoff"));
    EXPECT_TRUE(handoff_url_allowed("http://localhost/api/auth/handoff"));
    EXPECT_FALSE(handoff_url_allowed("http://db.example.com/api/auth/handoff"));
    EXPECT_FALSE(handoff_url_allowed("http://10.0.0.1/api/auth/handoff"));
    EXPECT_FALSE(handoff_url_allowed("ftp://127.0.0.1/api/auth/handoff"));
    EXPECT_FALSE(handoff_url_allowed("not a url"));
    // The request applies the same policy itself: a refused URL comes back as "request", distinct
    // from "connect" and "timeout" below.
    auto refused = post_handoff("http://db.example.com/api/auth/handoff", "c", {});
    EXPECT_EQ(refused.kind, Kind::RequestError);
    EXPECT_EQ(refused.error_kind, "request");
}

TEST(HandoffRequest, AnswersOfAPlainLoopbackServer) {
    test::HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    struct Case {
        const char* mode;
        Kind kind;
        long status;
        const char* token;
    };
    // The status is kept even when no token came: an empty 201 gives NoToken with 201, while a 404
    // gives HttpStatus.
    const Case cases[] = {
        {"ok", Kind::Token, 200, "tok abc%2Fdef"},
        {"empty", Kind::NoToken, 201, ""},
        {"garbage", Kind::NoToken, 200, ""},
        {"gone", Kind::HttpStatus, 404, ""},
        {"nomethod", Kind::HttpStatus, 405, ""},
        {"boom", Kind::HttpStatus, 500, ""},
        {"redirect", Kind::HttpStatus, 302, ""},  // never followed
    };
    for (const auto& c : cases) {
        // The blob holds an escaped slash and must return still escaped, "tok abc%2Fdef": decoding
        // or escaping it again on the way would change the token.
        auto r = post_handoff(peer.origin() + "/" + c.mode + "/api/auth/handoff", "abc%2Fdef", {});
        EXPECT_EQ(r.kind, c.kind) << c.mode << " " << r.detail;
        EXPECT_EQ(r.status, c.status) << c.mode;
        EXPECT_EQ(r.token, c.token) << c.mode;
    }
}

TEST(HandoffRequest, TimeoutAndConnectErrors) {
    test::HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    HandoffOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    auto slow = post_handoff(peer.origin() + "/slow/api/auth/handoff", "c", quick);
    EXPECT_EQ(slow.kind, Kind::RequestError);
    EXPECT_EQ(slow.error_kind, "timeout");

    // A port that was just free: nothing listens there.
    int closed_port;
    {
        // Lends only its port number: the closing brace destroys this peer before the request is
        // made.
        test::HttpPeer gone;
        closed_port = gone.port();
    }
    auto refused = post_handoff("http://127.0.0.1:" + std::to_string(closed_port) + "/api/auth/handoff", "c", {});
    EXPECT_EQ(refused.kind, Kind::RequestError);
    EXPECT_EQ(refused.error_kind, "connect");
}

TEST(HandoffRequest, HttpsNeedsATrustedCertificate) {
    test::TestCa ca;
    ASSERT_TRUE(ca.ok);
    test::HttpPeer peer(ca.cert, ca.key);
    ASSERT_GT(peer.port(), 0);
    const std::string url = peer.origin("https") + "/ok/api/auth/handoff";

    HandoffOptions trusted;
    trusted.ca_file = ca.ca;
    auto good = post_handoff(url, "blob", trusted);
    EXPECT_EQ(good.kind, Kind::Token) << good.detail;
    EXPECT_EQ(good.token, "tok blob");

    // Same URL and server, but without the test CA in the options, so the certificate can't be
    // verified and the request fails.
    auto untrusted = post_handoff(url, "blob", {});
    EXPECT_EQ(untrusted.kind, Kind::RequestError);
    EXPECT_EQ(untrusted.error_kind, "request");

    // Same server, but reached by a name the certificate does not carry.
    auto wrong_name = post_handoff("https://localhost:" + std::to_string(peer.port()) + "/ok/api/auth/handoff",
                                   "blob", trusted);
    EXPECT_EQ(wrong_name.kind, Kind::RequestError);
}

TEST(HandoffRequest, AsyncFormLeavesTheExecutorFree) {
    test::HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    asio::io_context io;  // one thread: a blocking request would stop the ticks
    int ticks = 0;
    // A plain bool is enough, as both coroutines run on the one thread inside run_for.
    bool done = false;
    HandoffOutcome outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        HandoffOptions o;
        o.timeout = std::chrono::milliseconds(2000);
        outcome = co_await post_handoff_async(peer.origin() + "/slow/api/auth/handoff", "c", o);
        done = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // At most 100 waits of 20 ms, about the 2000 ms the request takes to time out.
        for (int i = 0; i < 100 && !done; ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
        }
    }, asio::detached);
    // Returns as soon as both coroutines end; five seconds is only the cap.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);
    EXPECT_EQ(outcome.error_kind, "timeout");
    // About 100 ticks fit in the timeout, so 20 leaves slack for a slow machine, while a request
    // blocking the thread would leave hardly any.
    EXPECT_GT(ticks, 20);
}

}  // namespace
}  // namespace nqw::channel
