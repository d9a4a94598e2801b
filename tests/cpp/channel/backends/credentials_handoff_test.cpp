/*
 * Runs stage_credentials_handoff against loopback HTTP servers and watches the "url" entry of the
 * connection parameters. On success the credentials pair in that URL gives way to a token issued
 * by the server. In the other cases here the URL must stay as it was, which most tests check
 * against a copy taken before the call, and a log line names the reason once staging has been
 * tried. The coroutine takes the parameters by reference and runs to its end inside pool.run, so
 * each result can be checked straight afterwards.
 */
#include "channel/connect_as/credentials_handoff.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "channel/connect_as/credentials_url.hpp"
#include "channel/connect_as/handoff.hpp"
#include "http_fixture.hpp"
#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;
using nqw::log::Level;

namespace {
// The credentials pair sits between a=1 and b=2, so a test can see that its neighbours survive in
// order. The default value contains an escape, so decoding it on the way to the server would show
// up in the posted body.
GuacdParams params_for(const std::string& origin, const std::string& value = "V%2B1") {
    return {{"url", origin + "/app/x?a=1&credentials=" + value + "&b=2"}, {"norveldb_url_auth_key", "k"}};
}
}  // namespace

// https is accepted for a remote host and the scheme ignores case, while plain http passes only
// for loopback: 127.x.x.x, localhost or [::1]. The 127.0.0.1.evil.example row shows that comparing
// the start of the host text would not be enough.
TEST(Handoff, OriginPolicy) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://db.example/api/auth/handoff", true},
        {"HTTPS://db.example/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1.2.3/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:9/x", true},
        {"http://db.example/x", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"http://user@10.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"no-scheme", false},
    };
    for (auto& c : cases) EXPECT_EQ(handoff_url_allowed(c.url), c.ok) << c.url;
}

TEST(Handoff, TokenReplacesTheCredentials) {
    auto& logs = test::logger();
    test::IoPool pool;
    test::LoopbackHttpServer server(201, R"({"token": "t/1 ~"})");
    auto params = params_for(server.origin());
    pool.run(stage_credentials_handoff(params, "ho-ok", "conv"));
    // The token is escaped for the query: "t/1 ~" becomes t%2F1%20~, with the tilde kept. The
    // handoff pair comes first, followed by the remaining pairs in their old order.
    EXPECT_EQ(params["url"], server.origin() + "/app/x?handoff=t%2F1%20~&a=1&b=2");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(reqs[0].head.rfind("POST /api/auth/handoff HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"credentials", "V%2B1"}}));  // verbatim
    EXPECT_TRUE(logs.any("NorvelDB credentials staged via handoff (channel_id: ho-ok, conversation_id: conv)", Level::Debug));
    // The token must not appear in the log, even though the success line is written.
    EXPECT_EQ(logs.count("t/1"), 0u);
}

// Statuses 404 and 405 mean an older server and log at Info; the other failures log at Warn. A 302
// is reported as a status, not followed. The rows with 200 get as far as reading the token, so 201
// is not the only status accepted, and an empty, non-string or unparsable token counts as none.
TEST(Handoff, FallbacksKeepTheUrl) {
    auto& logs = test::logger();
    test::IoPool pool;
    struct Case {
        const char* id;
        int status;
        const char* body;
        Level level;
        std::string line;
    } cases[] = {
        {"ho-404", 404, "", Level::Info, "NorvelDB build does not support handoff (404); using ?credentials= URL"},
        {"ho-405", 405, "", Level::Info, "NorvelDB build does not support handoff (405); using ?credentials= URL"},
        {"ho-500", 500, "", Level::Warn, "NorvelDB handoff staging returned HTTP 500; using ?credentials= URL"},
        {"ho-302", 302, "", Level::Warn, "NorvelDB handoff staging returned HTTP 302; using ?credentials= URL"},
        {"ho-empty", 201, R"({"token": ""})", Level::Warn, "NorvelDB handoff staging response carried no token; using ?credentials= URL"},
        {"ho-num", 200, R"({"token": 5})", Level::Warn, "NorvelDB handoff staging response carried no token; using ?credentials= URL"},
        {"ho-junk", 200, "<html>", Level::Warn, "NorvelDB handoff staging response carried no token; using ?credentials= URL"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        test::LoopbackHttpServer server(c.status, c.body);
        auto params = params_for(server.origin());
        auto before = params;
        pool.run(stage_credentials_handoff(params, c.id, "conv"));
        EXPECT_EQ(params, before);
        EXPECT_TRUE(logs.any(c.line + " (channel_id: " + c.id + ", conversation_id: conv)", c.level)) << logs.dump();
    }
}

TEST(Handoff, NotAttemptedWithoutItsInputs) {
    test::IoPool pool;
    test::LoopbackHttpServer server(201, R"({"token": "t"})");
    std::vector<GuacdParams> cases = {
        {{"url", server.origin() + "/app?credentials=V"}},                              // no key parameter
        {{"url", server.origin() + "/app?x=1"}, {"norveldb_url_auth_key", "k"}},        // no credentials pair
        {{"url", "127.0.0.1?credentials=V"}, {"norveldb_url_auth_key", "k"}},           // no staging URL
        {{"norveldb_url_auth_key", "k"}},                                              // no url
    };
    for (auto& p : cases) {
        auto before = p;
        pool.run(stage_credentials_handoff(p, "ho-skip", "conv"));
        EXPECT_EQ(p, before);
    }
    // The first two rows point at this server, so an attempted handoff would have been recorded
    // here.
    EXPECT_TRUE(server.requests().empty());
}

TEST(Handoff, PlainHttpToAnotherHostIsRefused) {
    auto& logs = test::logger();
    test::IoPool pool;
    // The .invalid domain is reserved and never resolves. The expected log names the (request)
    // stage, unlike the (connect) stage that a refused connection gives.
    GuacdParams p = {{"url", "http://db.invalid/app?credentials=V"}, {"norveldb_url_auth_key", "k"}};
    auto before = p;
    pool.run(stage_credentials_handoff(p, "ho-clear", "conv"));
    EXPECT_EQ(p, before);
    EXPECT_TRUE(logs.any("NorvelDB handoff staging failed (request); using ?credentials= URL (channel_id: ho-clear", Level::Warn));
}

TEST(Handoff, ConnectFailureAndTimeout) {
    auto& logs = test::logger();
    // With one worker, a handoff that blocked its thread would also stop the ticker further down.
    test::IoPool pool(1);
    // A port with nothing listening.
    unsigned short dead;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this scope,
        // so a later connection to that port is refused.
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        dead = a.local_endpoint().port();
    }
    auto p = params_for("http://127.0.0.1:" + std::to_string(dead));
    pool.run(stage_credentials_handoff(p, "ho-refused", "conv"));
    EXPECT_TRUE(logs.any("NorvelDB handoff staging failed (connect); using ?credentials= URL (channel_id: ho-refused", Level::Warn));

    // A server that answers too late; the single worker keeps running other work meanwhile.
    test::LoopbackHttpServer slow(201, R"({"token": "late"})", 3s);
    auto q = params_for(slow.origin());
    auto before = q;
    // Atomic because the pool's thread increments it while the test's thread reads it.
    std::atomic<int> ticks{0};
    auto ticker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    auto t0 = std::chrono::steady_clock::now();
    // The closure is a temporary, but it lives until the end of this full expression, so its
    // captures stay valid for the whole run.
    pool.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The && operator waits for both sides. The handoff gives up after 500ms and the ticker
        // needs at least 20 x 10ms = 200ms, so running together they take about half a second.
        co_await (stage_credentials_handoff(q, "ho-slow", "conv", 500ms) && ticker());
    }());
    // The bound lies between the 500ms timeout and the server's 3s delay, so passing proves that
    // the late answer was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(ticks.load(), 20);
    EXPECT_EQ(q, before);
    EXPECT_TRUE(logs.any("NorvelDB handoff staging failed (timeout); using ?credentials= URL (channel_id: ho-slow", Level::Warn));
}
