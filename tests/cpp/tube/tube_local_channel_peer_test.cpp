// The channel of a data channel the tube made itself: the listener each
// setting asks for, the bound port it returns, and what its logs show.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "tube_peers.hpp"
#include "common/tube_test_access.hpp"

namespace nqw::tube::test {
namespace {

using asio::ip::tcp;

struct ListenerCase {
    const char* name;
    bool server_mode;
    channel::SettingsMap settings;
    bool want_port;
    const char* error;     // prefix of the error, when the call fails
    const char* log_line;  // a debug line the decision writes
    const char* loopback = "127.0.0.1";
};
void PrintTo(const ListenerCase& c, std::ostream* os) { *os << c.name; }

class LocalListener : public TubePeers, public ::testing::WithParamInterface<ListenerCase> {};

TEST_P(LocalListener, FollowsTheSettings) {
    const auto& c = GetParam();
    a = make_tube("ta", c.server_mode, sa);
    auto dc = local_data_channel("conv-ta");
    ASSERT_TRUE(dc);
    auto r = io.run(a->create_channel("conv-ta", dc, std::nullopt, c.settings, kToken, kTestQzv, kClientVersion,
                                      std::nullopt));
    if (c.error) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << r.message();
        // The registration stays, the notifier goes: no run task was started.
        EXPECT_TRUE(a->channel_metadata("conv-ta"));
        EXPECT_TRUE(a->channel_close_reasons().count("conv-ta"));
        EXPECT_FALSE(a->channel_shutdown_notifiers().count("conv-ta"));
        TubeTestAccess::active_channels(*a).with([](auto& m) { m.clear(); });
        return;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().has_value(), c.want_port);
    if (c.log_line) {
        EXPECT_FALSE(log_lines_containing(c.log_line).empty()) << c.log_line;
    }
    if (!c.want_port) return;
    EXPECT_NE(*r.value(), 0);
    // The port is bound on loopback and takes connections.
    asio::io_context cio;
    tcp::socket s(cio);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(c.loopback), *r.value()), ec);
    EXPECT_FALSE(ec) << ec.message();
}

channel::SettingsMap forward(const char* listen) {
    return {{"conversationType", "tunnel"}, {"local_listen_addr", listen}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalListener,
    ::testing::Values(
        ListenerCase{"EphemeralLoopbackPort", true, forward("127.0.0.1:0"), true, nullptr,
                     "create_channel: Server started successfully. (tube_id: ta"},
        ListenerCase{"IPv6Loopback", true, forward("[::1]:0"), true, nullptr, nullptr, "::1"},
        ListenerCase{"EmptyAddressSkipsTheListener", true, forward(""), false, nullptr,
                     "create_channel: Server mode channel, but no listen address or not a server-type protocol, skipping start_server."},
        ListenerCase{"NoAddress", true, {{"conversationType", "tunnel"}}, false, nullptr,
                     "create_channel: Server mode channel, but local_listen_addr is None."},
        ListenerCase{"NotServerMode", false, forward("127.0.0.1:0"), false, nullptr,
                     "create_channel: Channel is not server_mode."},
        ListenerCase{"AddressWithoutPort", true, forward("127.0.0.1"), false,
                     "Failed to start server for channel conv-ta: Invalid server address '127.0.0.1': ", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A second listener on an address already taken fails at bind, naming it.
TEST_F(TubePeers, ListenerOnATakenAddressFailsNamingIt) {
    asio::io_context cio;
    tcp::acceptor taken(cio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    a = make_tube("ta", true, sa);
    auto dc = local_data_channel("conv-ta");
    ASSERT_TRUE(dc);
    auto r = io.run(a->create_channel("conv-ta", dc, std::nullopt, forward(addr.c_str()), kToken, kTestQzv,
                                      kClientVersion, std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("Failed to bind to " + addr), std::string::npos) << r.message();
    TubeTestAccess::active_channels(*a).with([](auto& m) { m.clear(); });
}

struct LocalVerbose {
    LocalVerbose() { log::set_verbose(true); }
    ~LocalVerbose() { log::set_verbose(false); }
};

// The verbose lines that show a channel's settings never show a secret.
TEST_F(TubePeers, VerboseSettingsLinesAreRedacted) {
    LocalVerbose verbose;
    const channel::SettingsMap settings = {{"conversationType", "tunnel"},
                                           {"target_host", "127.0.0.1"},
                                           {"target_port", 9},
                                           {"password", "hunter2-secret"},
                                           {"private_key", "-----BEGIN PRIVATE KEY-----abc"},
                                           {"guacd_params", {{"passphrase", "pass-phrase-secret"}}}};
    make_tubes(settings);
    auto dc = local_data_channel("conv-ta");
    ASSERT_TRUE(dc);
    ASSERT_TRUE(io.run(a->create_channel("conv-ta", dc, std::nullopt, settings, kToken, kTestQzv, kClientVersion,
                                         std::nullopt))
                    .ok());
    negotiate();
    const char* lines[] = {"create_channel: Initial parameters. (tube_id: ta",
                           "on_data_channel: Protocol settings for this channel. (tube_id: tb"};
    for (const char* line : lines) {
        ASSERT_TRUE(webrtc::test::wait_until([&] { return !log_lines_containing(line).empty(); })) << line;
        for (const auto& r : log_lines_containing(line)) {
            EXPECT_NE(r.message.find("[redacted]"), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("127.0.0.1"), std::string::npos) << r.message;
            for (const char* secret : {"hunter2", "BEGIN PRIVATE KEY", "pass-phrase-secret"})
                EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        }
    }
}

}  // namespace
}  // namespace nqw::tube::test
