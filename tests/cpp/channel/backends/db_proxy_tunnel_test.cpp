// psql on the server-mode end's listener, through both channels and the
// scripted database proxy behind the gateway end, to a PostgreSQL server of
// the test's own.
#include <filesystem>
#include <fstream>

#include <asio/read.hpp>
#include <nlohmann/json.hpp>

#include "common/db_proxy_peer.hpp"
#include "common/postgres_server.hpp"
#include "tunnel_fixture.hpp"

namespace nqw::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
namespace fs = std::filesystem;

SettingsMap client_settings() { return {{"conversationType", "postgresql"}, {"tunnelType", "database"}}; }

SettingsMap gateway_settings(unsigned proxy_port) {
    return {{"conversationType", "postgresql"},
            {"tunnelType", "database"},
            {"databaseType", "postgresql"},
            {"proxy", {{"proxy_host", "127.0.0.1"}, {"proxy_port", proxy_port}}},
            {"db_params", {{"hostname", "db.internal"}, {"port", "5432"}, {"username", PostgresServer::user},
                           {"database", "postgres"}, {"password", "secret"}}}};
}

bool maps_empty(TunnelPair& t) { return t.client_conns() == 0 && t.gateway_conns() == 0; }

TEST(DbProxyTunnel, PsqlQueriesThroughTheProxy) {
    PostgresServer pg;
    ASSERT_TRUE(pg.error.empty()) << pg.error;
    // psql speaks first: its opening bytes wait at the tunnel while the
    // proxy takes its time over the dialogue.
    DbProxyPeer peer("relay", pg.port, 16, "0.3");
    ASSERT_NE(peer.port, 0u);
    IoPool pool;
    TunnelPair t(pool, client_settings(), gateway_settings(peer.port));
    ASSERT_NE(t.listen_ep.port(), 0);
    const std::uint16_t lp = t.listen_ep.port();

    auto [out, rc] = pg.psql(lp, "-c 'select 1+1'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "2\n");
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();

    // The dialogue as the proxy saw it: the type, then each asked-for name
    // answered from db_params (the session uid has no value there).
    ASSERT_TRUE(wait_until([&] { return peer.records().size() == 1; }, 15s)) << peer.records().size();
    auto recs = peer.records();
    EXPECT_FALSE(recs[0].contains("error")) << recs[0].dump();
    EXPECT_EQ(recs[0]["received"],
              nlohmann::json::parse(R"([["select", ["postgresql"]],
                                        ["connect", ["db.internal", "5432", "nqw", "postgres", ""]]])"));

    // Over 2 MB up, checked by the server; 1 MB down, checked here.
    {
        std::string lit;
        for (int i = 0; i < 700000; ++i) lit += "abc";
        const fs::path sql = pg.dir() / "big.sql";
        std::ofstream(sql) << "select md5('" << lit << "') = md5(repeat('abc', 700000)), length('" << lit << "');\n";
        auto [up, up_rc] = pg.psql(lp, "-f " + sql.string());
        EXPECT_EQ(up_rc, 0) << up.substr(0, 500);
        EXPECT_EQ(up, "t|2100000\n") << up.substr(0, 500);
        auto [down, down_rc] = pg.psql(lp, "-c \"select repeat('x', 1000000)\"");
        EXPECT_EQ(down_rc, 0) << down.substr(0, 500);
        EXPECT_EQ(down, std::string(1000000, 'x') + "\n") << down.size();
    }

    // Several sessions at once, each on its own numbered connection.
    {
        std::string want;
        for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\n";
        constexpr int kSessions = 3;
        std::vector<std::pair<std::string, int>> results(kSessions);
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i)
            threads.emplace_back([&, i] { results[i] = pg.psql(lp, "-c 'select i from generate_series(1, 100000) i'"); });
        for (auto& th : threads) th.join();
        for (int i = 0; i < kSessions; ++i) {
            EXPECT_EQ(results[i].second, 0) << results[i].first.substr(0, 500);
            EXPECT_TRUE(results[i].first == want) << "session " << i << ": " << results[i].first.size() << " bytes";
        }
    }
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();

    // The server ends the session itself: its end of stream comes back
    // through the proxy and both channels to psql.
    {
        auto [killed, killed_rc] = pg.psql(lp, "-c 'select pg_terminate_backend(pg_backend_pid())'");
        EXPECT_NE(killed_rc, 0) << killed;
        EXPECT_NE(killed_rc, 124) << "psql hung: " << killed;
        EXPECT_NE(killed.find("terminating connection due to administrator command"), std::string::npos) << killed;
        EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();
    }
    EXPECT_TRUE(wait_until([&] { return peer.records().size() == 7; }, 15s)) << peer.records().size();
    for (auto& r : peer.records()) EXPECT_FALSE(r.contains("error")) << r.dump();
}

// What the proxy sends in the same write as "ready" is the session's first
// bytes: the client gets them before anything the database answers.
TEST(DbProxyTunnel, BytesAfterReadyReachTheClientFirst) {
    PostgresServer pg;
    ASSERT_TRUE(pg.error.empty()) << pg.error;
    DbProxyPeer peer("ready_plus", pg.port, 1);
    ASSERT_NE(peer.port, 0u);
    IoPool pool;
    TunnelPair t(pool, client_settings(), gateway_settings(peer.port));
    ASSERT_NE(t.listen_ep.port(), 0);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    const std::string banner = "NQW-AFTER-READY\n";
    EXPECT_EQ(read_bounded(s, banner.size(), 15s), banner);
    // A PostgreSQL SSLRequest: the real server declines with 'N'.
    const std::uint8_t ssl_request[] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    asio::write(s, asio::buffer(ssl_request));
    EXPECT_EQ(read_bounded(s, 1, 15s), "N");
    // A startup message for the trusted user: authentication succeeds ('R',
    // then AuthenticationOk's length 8 and code 0).
    std::string startup;
    const std::string body = std::string("user") + '\0' + PostgresServer::user + '\0' + "database" + '\0' + "postgres" + '\0' + '\0';
    const std::uint32_t len = std::uint32_t(8 + body.size());
    for (int shift : {24, 16, 8, 0}) startup += char((len >> shift) & 0xff);
    startup += std::string("\x00\x03\x00\x00", 4);
    startup += body;
    asio::write(s, asio::buffer(startup));
    EXPECT_EQ(read_bounded(s, 9, 15s), std::string("R\x00\x00\x00\x08\x00\x00\x00\x00", 9));
    s.close();
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();
}

struct FailureCase {
    const char* mode;
    const char* gateway_error;  // the handshake failure logged and sent back, "" = none
};

// psql against a proxy in `c.mode` (with no database behind it) is told the
// server closed the connection, well within its own limits; both maps end
// empty and the channels stay up.
void expect_psql_refused(const FailureCase& c) {
    SCOPED_TRACE(c.mode);
    const fs::path bin = postgres_bin_dir();
    ASSERT_FALSE(bin.empty()) << kMissingPostgres;
    const fs::path psql = bin / "psql";
    TunnelTimeouts timeouts;
    timeouts.guacd_handshake = 3s;
    DbProxyPeer peer(c.mode, static_cast<std::uint16_t>(free_port()), 4);
    ASSERT_NE(peer.port, 0u);
    IoPool pool;
    logger().clear();
    TunnelPair t(pool, client_settings(), gateway_settings(peer.port), 0, "127.0.0.1:0", timeouts);
    ASSERT_NE(t.listen_ep.port(), 0);
    const std::string cmd = "PGCONNECT_TIMEOUT=20 PGGSSENCMODE=disable timeout -k 5 40 " + psql.string() +
                            " -X -At -h 127.0.0.1 -p " + std::to_string(t.listen_ep.port()) +
                            " -U nqw -d postgres -c 'select 1' 2>&1";
    auto start = std::chrono::steady_clock::now();
    auto [out, rc] = run_command(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("server closed the connection unexpectedly"), std::string::npos) << out;
    EXPECT_LT(took, 15s);
    if (*c.gateway_error) {
        EXPECT_TRUE(wait_until([&] { return logger().count(c.gateway_error) >= 1; })) << logger().dump();
        // The client end got the CloseConnection that carries the reason.
        EXPECT_TRUE(wait_until([&] {
            return logger().count("Connection 1 closed with error: ") >= 1 &&
                   logger().count("(reason: ProxyError, channel_id: client") >= 1;
        })) << logger().dump();
    } else {
        EXPECT_EQ(logger().count("DatabaseProxy handshake failed"), 0u) << logger().dump();
        EXPECT_EQ(logger().count("DatabaseProxy handshake timed out"), 0u) << logger().dump();
    }
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();
    // A failed database session does not end the channels.
    EXPECT_FALSE(channel::ChannelTestAccess::exiting(*t.gateway->channel));
    EXPECT_FALSE(channel::ChannelTestAccess::exiting(*t.client->channel));
}

TEST(DbProxyTunnel, ProxyFailuresCloseTheClient) {
    ASSERT_FALSE(postgres_bin_dir().empty()) << kMissingPostgres;
    const FailureCase cases[] = {
        {"wrong_opcode", "DatabaseProxy handshake failed for conn_no 1: Expected opcode 'args', got 'sync'"},
        {"error_reply", "DatabaseProxy handshake failed for conn_no 1: Proxy sent error 'error'"},
        {"close_mid_handshake",
         "DatabaseProxy handshake failed for conn_no 1: EOF during DatabaseProxy handshake while waiting for 'ready'"},
        {"close_immediately", "DatabaseProxy handshake failed for conn_no 1: "},
        {"stall", "DatabaseProxy handshake timed out for conn_no 1"},
        // The handshake succeeds; the database behind the proxy is down and
        // the proxy ends its stream.
        {"relay", ""},
    };
    for (const auto& c : cases) expect_psql_refused(c);
}

// The proxy resets the connection right after "ready": a read error on the
// gateway's proxy socket, not an end of stream. The gateway must close the
// connection on both ends rather than keep it (psql would wait for its own
// connect timeout and both maps would keep it).
TEST(DbProxyTunnel, ResetAfterReadyClosesTheClient) { expect_psql_refused({"reset_after_ready", ""}); }

}  // namespace
}  // namespace nqw::test
