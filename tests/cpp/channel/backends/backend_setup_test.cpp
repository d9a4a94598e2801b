#include "channel/backends/backend_setup.hpp"

#include <asio/read.hpp>

#include "outbound_fixture.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;

namespace {

struct SetupRig {
    test::IoPool& pool;
    test::SocketPair pair;
    std::shared_ptr<test::RecordingSender> sender = std::make_shared<test::RecordingSender>();
    test::RecordingSender control;
    std::vector<std::string> errors;
    OutboundContext ctx;
    SetupHooks hooks;

    SetupRig(test::IoPool& p, ActiveProtocol proto) : pool(p), pair(test::make_socket_pair(p.io())) {
        ctx.channel_id = "setup";
        ctx.conversation_id = "conv";
        ctx.conn_no = 8;
        ctx.protocol = proto;
        ctx.pool = std::make_shared<core::BufferPool>();
        ctx.close_reason = std::make_shared<CloseReasonCell>();
        ctx.close_message = std::make_shared<TextCell>();
        ctx.exit = std::make_shared<core::Latch>();
        hooks.event_sender = [s = sender] { return s; };
        hooks.send_control = [this](Bytes b) { return control.send(std::move(b)); };
        hooks.record_error = [this](std::string_view l) { errors.emplace_back(l); };
    }
    Result<Conn> run() { return pool.run(setup_outbound_task(pool.ex(), pair.a, ctx, hooks)); }
};

std::string ins(std::string_view op, std::vector<std::string> args = {}) {
    return proto::encode_instruction(proto::OwnedInstruction{std::string(op), std::move(args)}).to_string();
}

}  // namespace

TEST(SetupOutbound, PortForwardRunsBothWaysAndShutsDown) {
    test::IoPool pool;
    SetupRig rig(pool, ActiveProtocol::PortForward);
    auto conn = rig.run();
    ASSERT_TRUE(conn.ok()) << conn.message();
    conn->data_tx.send(BackendMessage::make_data(Bytes::copy_from(std::string_view("to backend"))));
    std::string got(10, '\0');
    asio::read(*rig.pair.b, asio::buffer(got));
    EXPECT_EQ(got, "to backend");
    asio::write(*rig.pair.b, asio::buffer(std::string_view("to peer")));
    ASSERT_TRUE(rig.sender->wait_for([](auto& s) { return s.data() == "to peer"; }));
    pool.run(graceful_shutdown(*conn, "setup", 8));
    EXPECT_FALSE(conn->backend_task || conn->to_webrtc_task);
    EXPECT_EQ(test::read_until_eof(*rig.pair.b), "");
}

TEST(SetupOutbound, DatabaseProxyBytesAfterReadyComeFirst) {
    test::IoPool pool;
    SetupRig rig(pool, ActiveProtocol::DatabaseProxy);
    rig.hooks.handshake = db_proxy_handshake_fn("setup", "conv", 8, "mysql", {{"username", "u"}});
    std::thread proxy([&] {
        char buf[256];
        rig.pair.b->read_some(asio::buffer(buf));  // select
        asio::write(*rig.pair.b, asio::buffer(ins("args", {"username"})));
        rig.pair.b->read_some(asio::buffer(buf));  // connect
        asio::write(*rig.pair.b, asio::buffer(ins("ready", {"s1"}) + "GREETING"));
        asio::write(*rig.pair.b, asio::buffer(std::string_view("-MORE")));
    });
    auto conn = rig.run();
    proxy.join();
    ASSERT_TRUE(conn.ok()) << conn.message();
    ASSERT_TRUE(rig.sender->wait_for([](auto& s) { return s.data() == "GREETING-MORE"; })) << rig.sender->data();
    conn->cancel_token.cancel();
    pool.run(graceful_shutdown(*conn, "setup", 8));
}

TEST(SetupOutbound, HandshakeFailuresAreAnsweredWithCloseConnection) {
    test::IoPool pool;
    struct Case {
        const char* name;
        ActiveProtocol proto;
        HandshakeFn fn;
        CloseConnectionReason reason;
        std::string message;  // sent; cut to 1024 bytes
        bool exit_set;
        bool control_fails;
        const char* error_label;
    };
    HandshakeFn never = [](asio::ip::tcp::socket& r, BackendStream&) -> asio::awaitable<Result<Bytes>> {
        char b[4];
        co_await r.async_read_some(asio::buffer(b), asio::use_awaitable);  // guacd stays silent
        co_return Bytes();
    };
    std::string long_error(2000, 'e');
    HandshakeFn fails = [long_error](asio::ip::tcp::socket&, BackendStream&) -> asio::awaitable<Result<Bytes>> {
        co_return Result<Bytes>::err(long_error);
    };
    std::vector<Case> cases = {
        {"guacd timeout", ActiveProtocol::Guacd, never, CloseConnectionReason::GuacdError, "Guacd handshake timed out", true, false, ""},
        {"db timeout", ActiveProtocol::DatabaseProxy, never, CloseConnectionReason::ProxyError, "DatabaseProxy handshake timed out", false,
         false, ""},
        {"guacd error", ActiveProtocol::Guacd, fails, CloseConnectionReason::GuacdError, long_error.substr(0, 1024), true, false, ""},
        {"closing channel", ActiveProtocol::DatabaseProxy, fails, CloseConnectionReason::ProxyError, "", false, true,
         "db_proxy_handshake_error_send_failed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRig rig(pool, c.proto);
        rig.hooks.handshake = c.fn;
        rig.hooks.handshake_timeout = 200ms;
        if (c.control_fails) rig.control.fail_with("Channel is closing", ErrorKind::Closed);
        auto conn = rig.run();
        ASSERT_FALSE(conn.ok());
        EXPECT_EQ(rig.ctx.exit->is_set(), c.exit_set);
        if (c.control_fails) {
            EXPECT_EQ(rig.errors, std::vector<std::string>{c.error_label});
            continue;
        }
        auto frames = rig.control.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type(), 102);
        EXPECT_EQ(frames[0].reason(), c.reason);
        EXPECT_EQ(frames[0].close_message(), c.message);
        EXPECT_TRUE(rig.sender->messages().empty());  // no task was started
    }
}
