// psql through two tubes made by the registry in this process: the client
// on the server-mode tube's listener, the gateway tube's database proxy
// channel through the scripted proxy to a PostgreSQL server of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/db_proxy_peer.hpp"
#include "common/postgres_server.hpp"
#include "e2e/e2e_support.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using test::DbProxyPeer;
using test::PostgresServer;

channel::SettingsMap gateway_settings(unsigned proxy_port) {
    return {{"conversationType", "postgresql"},
            {"tunnelType", "database"},
            {"databaseType", "postgresql"},
            {"proxy", {{"proxy_host", "127.0.0.1"}, {"proxy_port", proxy_port}}},
            {"db_params", {{"hostname", "db.internal"}, {"port", "5432"}, {"username", PostgresServer::user},
                           {"database", "postgres"}, {"password", "secret"}}}};
}

std::uint16_t port_of(const std::string& host_port) {
    return static_cast<std::uint16_t>(std::stoul(host_port.substr(host_port.rfind(':') + 1)));
}

// The offering end is a port forward (database-proxy channels take no
// listen address); the gateway end runs the proxy handshake.
TEST(RegistryPsql, QueryAnsweredThroughTheTunnel) {
    PostgresServer pg;
    ASSERT_TRUE(pg.error.empty()) << pg.error;
    // psql speaks first: its opening bytes wait at the gateway while the
    // proxy takes its time over the dialogue.
    DbProxyPeer peer("relay", pg.port, 4, "0.3");
    ASSERT_NE(peer.port, 0u);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-psql";
    o.gateway_settings = gateway_settings(peer.port);
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());
    const auto lp = port_of(t.listen_addr());

    auto [out, rc] = pg.psql(lp, "-c 'select 1+1'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "2\n");
    // The proxy was asked for the database in db_params, not the one psql named.
    ASSERT_TRUE(nqw::test::wait_until([&] { return peer.records().size() == 1; }, 15s)) << peer.records().size();
    const auto rec = peer.records().front();
    EXPECT_FALSE(rec.contains("error")) << rec.dump();
    EXPECT_EQ(rec["received"], nlohmann::json::parse(R"([["select", ["postgresql"]],
                                                          ["connect", ["db.internal", "5432", "nqw", "postgres", ""]]])"));

    // A megabyte answer comes back whole.
    auto [down, down_rc] = pg.psql(lp, "-c \"select repeat('x', 1000000)\"");
    EXPECT_EQ(down_rc, 0) << down.substr(0, 500);
    EXPECT_TRUE(down == std::string(1000000, 'x') + "\n") << down.size() << " bytes";
    EXPECT_TRUE(t.close()) << t.error;
}

}  // namespace
}  // namespace nqw::e2e
