// OpenConnection on a database-proxy channel: where the backend is opened
// and what the far end hears back.
#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace nqw::test {
namespace {

SettingsMap db_tunnel(nlohmann::json proxy) {
    SettingsMap s = {{"conversationType", "tunnel"}, {"tunnelType", "database"}, {"databaseType", "postgresql"},
                     {"db_params", {{"database", "app"}}}};
    if (!proxy.is_null()) s["proxy"] = std::move(proxy);
    return s;
}

// A client end with a registered local connection asks a database-proxy
// gateway for it; the backend is opened at the proxy and data flows.
TEST(DatabaseProxyOpen, PairOpensTheProxyAndCarriesData) {
    Runtime rt;
    auto [a_pipe, b_pipe] = MemoryPipe::make_pair(rt.io.get_executor(), "chan");
    ChannelUnderTest client(rt, {{"conversationType", "tunnel"}}, /*server_mode=*/true, Capabilities::NONE, {}, a_pipe, b_pipe);
    ChannelUnderTest gateway(rt, db_tunnel({{"proxy_host", "127.0.0.1"}, {"proxy_port", 5433}}), false,
                             Capabilities::NONE, {}, b_pipe, a_pipe);
    client.start();
    gateway.start();
    ASSERT_TRUE(open_paired_connection(rt, client, gateway, 1));
    auto rec = gateway.backend->opened();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].conn_no, 1u);
    EXPECT_EQ(rec[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5433));
    EXPECT_EQ(rec[0].protocol, ActiveProtocol::DatabaseProxy);
    ASSERT_TRUE(wait_until([&] {
        return CaptureLogger::get().any_contains("Connection fully opened and ready. (channel_id: chan, conversation_id: conv, conn_no: 1)");
    }));
    const std::string query = "SELECT 1;";
    rt.run_sync([&]() -> asio::awaitable<void> {
        (void)co_await ChannelTestAccess::send_data_frame(*client.channel, 1, std::span(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()));
    });
    ASSERT_TRUE(wait_until([&] { return gateway.backend->items(1).size() == 1; }));
    EXPECT_EQ(gateway.backend->items(1)[0], query);
}

TEST(DatabaseProxyOpen, SettingsDecideTheBackendOrTheRefusal) {
    struct Case {
        const char* name;
        SettingsMap settings;
        bool server_mode;
        std::optional<asio::ip::tcp::endpoint> opened;  // else the CloseConnection text prefix
        const char* refusal;
    };
    auto at = [](const char* a, std::uint16_t p) { return asio::ip::tcp::endpoint(asio::ip::make_address(a), p); };
    const Case cases[] = {
        {"proxy block", db_tunnel({{"proxy_host", "127.0.0.1"}, {"proxy_port", 5433}}), false, at("127.0.0.1", 5433), nullptr},
        {"host block of a desktop conversation", {{"conversationType", "rdp"}, {"host", {{"hostName", "127.0.0.2"}, {"port", 3390}}}}, false,
         at("127.0.0.2", 3390), nullptr},
        {"server mode opens a backend too", db_tunnel({{"proxy_host", "127.0.0.1"}, {"proxy_port", 5434}}), true, at("127.0.0.1", 5434), nullptr},
        {"port missing", db_tunnel({{"proxy_host", "127.0.0.1"}}), false, std::nullopt,
         "DatabaseProxy host/port not configured for OpenConnection"},
        {"no proxy block at all", db_tunnel(nullptr), false, std::nullopt, "DatabaseProxy host/port not configured for OpenConnection"},
        {"unresolvable proxy host", db_tunnel({{"proxy_host", "no-such-host.invalid"}, {"proxy_port", 5432}}), false, std::nullopt,
         "DNS lookup failed for DatabaseProxy host no-such-host.invalid:5432: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        ChannelUnderTest t(rt, c.settings, c.server_mode);
        ASSERT_EQ(t.channel->active_protocol(), ActiveProtocol::DatabaseProxy);
        t.start();
        t.send_control(ControlMessage::OpenConnection, u32(6));
        if (c.opened) {
            auto opened = t.wait_for(ControlMessage::ConnectionOpened);
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->data, u32(6));
            auto rec = t.backend->opened();
            ASSERT_EQ(rec.size(), 1u);
            EXPECT_EQ(rec[0].addr, *c.opened);
            EXPECT_EQ(rec[0].protocol, ActiveProtocol::DatabaseProxy);
            EXPECT_EQ(t.count(ControlMessage::CloseConnection), 0u);
        } else {
            auto close = t.wait_for(ControlMessage::CloseConnection, 10000ms);
            ASSERT_TRUE(close);
            auto cc = close_of(*close);
            EXPECT_EQ(cc.conn_no, 6u);
            EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionFailed);
            EXPECT_EQ(cc.message.value_or("").rfind(c.refusal, 0), 0u) << cc.message.value_or("");
            EXPECT_TRUE(t.backend->opened().empty());
            EXPECT_FALSE(t.channel->has_connection(6));
        }
    }
}

TEST(DatabaseProxyOpen, BackendErrorTravelsBackAndNamesResolve) {
    Runtime rt;
    ChannelUnderTest t(rt, db_tunnel({{"proxy_host", "localhost"}, {"proxy_port", 5432}}));
    t.backend->fail_with("connection refused by proxy");
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(2));
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    EXPECT_EQ(close_of(*close).message, std::string("connection refused by proxy"));
    auto rec = t.backend->opened();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_TRUE(rec[0].addr.address().is_loopback()) << rec[0].addr.address().to_string();
    EXPECT_EQ(rec[0].addr.port(), 5432);
}

TEST(DatabaseProxyOpen, VerboseLoggingNamesTheProxy) {
    Runtime rt;
    ChannelUnderTest t(rt, db_tunnel({{"proxy_host", "127.0.0.1"}, {"proxy_port", 5433}}));
    t.start();
    const std::string requested = "Channel(chan): DatabaseProxy OpenConnection requested, proxy_host=";
    const std::string resolved =
        "Channel(chan): DatabaseProxy OpenConnection for target_conn_no 8 to 127.0.0.1:5433 (resolved to 127.0.0.1:5433, conversation_id: conv).";
    t.send_control(ControlMessage::OpenConnection, u32(7));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    EXPECT_EQ(CaptureLogger::get().count("DatabaseProxy OpenConnection for target_conn_no 7"), 0u);
    log::set_verbose(true);
    t.send_control(ControlMessage::OpenConnection, u32(8));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    log::set_verbose(false);
    EXPECT_TRUE(CaptureLogger::get().any_contains(requested));
    EXPECT_TRUE(CaptureLogger::get().any_contains(resolved));
}

}  // namespace
}  // namespace nqw::test
