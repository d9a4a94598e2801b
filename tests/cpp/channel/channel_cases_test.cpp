// Channel behaviours that need a particular set-up: SOCKS5 destinations,
// ordering behind queued data, fairness of the run loop, host-handled
// connections and guacd channels.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "channel/backends/connect_as_encryptor.hpp"
#include "channel_support.hpp"
#include "http_peer.hpp"

namespace nqw::test {
namespace {

std::vector<std::uint8_t> socks_target(const std::string& host, std::uint16_t port) {
    auto out = u32(std::uint32_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(std::uint8_t(port >> 8));
    out.push_back(std::uint8_t(port));
    return out;
}

TEST(ChannelSocks5, EveryRefusalIsAnsweredWithCloseConnection) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::optional<std::string> refusal;  // nothing: allowed
    };
    const std::vector<Case> cases = {
        {"allowed literal", socks_target("10.1.2.3", 22), std::nullopt},
        {"host outside the networks", socks_target("192.168.1.1", 22), "SOCKS5 destination 192.168.1.1 not allowed or unresolvable"},
        {"port not allowed", socks_target("10.1.2.3", 80), "SOCKS5 port 80 not allowed"},
        {"no host length", {0, 0}, "SOCKS5 payload missing host length"},
        {"short host", {0, 0, 0, 9, '1', '0'}, "SOCKS5 payload too short for host and port data (need 9 + 2, have 2)"},
        {"bad utf8", {0, 0, 0, 1, 0xff, 0, 22}, "Invalid UTF-8 in SOCKS host: invalid utf-8 sequence at byte 0"},
    };
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}, {"allowed_hosts", "10.0.0.0/8"}, {"allowed_ports", "22"}});
    ASSERT_EQ(t.channel->active_protocol(), ActiveProtocol::Socks5);
    t.start();
    std::uint32_t conn_no = 10;
    for (const auto& c : cases) {
        ++conn_no;
        t.send_control(ControlMessage::OpenConnection, u32(conn_no, c.payload));
        if (!c.refusal) {
            auto opened = t.wait_for(ControlMessage::ConnectionOpened);
            ASSERT_TRUE(opened) << c.name;
            auto rec = t.backend->opened();
            ASSERT_FALSE(rec.empty());
            EXPECT_EQ(rec.back().addr, asio::ip::tcp::endpoint(asio::ip::make_address("10.1.2.3"), 22));
            EXPECT_EQ(rec.back().protocol, ActiveProtocol::Socks5);
            continue;
        }
        auto close = t.wait_for(ControlMessage::CloseConnection);
        ASSERT_TRUE(close) << c.name;
        auto cc = close_of(*close);
        EXPECT_EQ(cc.conn_no, conn_no) << c.name;
        EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionFailed) << c.name;
        EXPECT_EQ(cc.message, c.refusal) << c.name;
    }
    EXPECT_EQ(t.backend->opened().size(), 1u);
}

TEST(ChannelSocks5, ServerModeRefuses) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}, {"socks_mode", true}}, /*server_mode=*/true);
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(3, socks_target("10.1.2.3", 22)));
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    EXPECT_EQ(close_of(*close).message, std::string("SOCKS5 OpenConnection not supported in this mode"));
}

// Holds every queued message until released, like a sender whose budget is
// spent while the link is slow.
class HoldingSender : public FrameSender {
public:
    explicit HoldingSender(std::shared_ptr<MessagePipe> pipe) : pipe_(std::move(pipe)) {}
    std::size_t bytes_queued() const override {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (auto& b : held_) n += b.size();
        return n;
    }
    Status enqueue_after_queued(Bytes message) override {
        std::lock_guard lock(m_);
        held_.push_back(std::move(message));
        return {};
    }
    asio::awaitable<Status> send(Bytes message) override { co_return enqueue_after_queued(std::move(message)); }
    std::size_t byte_budget() const override { return 524288; }
    bool can_send_immediate() const override { return true; }
    bool budget_exhausted() const override { return false; }
    void queue_data(std::uint32_t conn_no, const std::string& s) {
        BytesMut b;
        encode_data_frame(b, conn_no, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        std::lock_guard lock(m_);
        held_.push_back(b.freeze());
    }
    asio::awaitable<void> release_all() {
        std::vector<Bytes> out;
        {
            std::lock_guard lock(m_);
            out.swap(held_);
        }
        for (auto& b : out) (void)co_await pipe_->send(b);
    }

private:
    std::shared_ptr<MessagePipe> pipe_;
    mutable std::mutex m_;
    std::vector<Bytes> held_;
};

TEST(ChannelOrdering, CloseAndEofNeverOvertakeQueuedData) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}}, /*server_mode=*/true);
    auto sender = std::make_shared<HoldingSender>(t.mine);
    ChannelTestAccess::install_sender(*t.channel, sender);
    t.start();
    sender->queue_data(5, "first");
    sender->queue_data(5, "second");
    rt.run_sync([&]() -> asio::awaitable<void> {
        const auto eof5 = u32(5);
        (void)co_await ChannelTestAccess::send_control_message(*t.channel, ControlMessage::SendEOF, eof5);
        (void)co_await t.channel->close_connection(5, CloseConnectionReason::Normal, std::nullopt);
        // Connection 0's messages are not held back.
        (void)co_await ChannelTestAccess::send_control_message(*t.channel, ControlMessage::Ping, {});
    });
    ASSERT_TRUE(wait_until([&] { return t.all().size() == 1; }));
    EXPECT_EQ(t.all()[0].type, ControlMessage::Ping);
    EXPECT_EQ(t.channel->config().tunnel->name(), std::string("port-forward"));
    rt.run_sync([&]() -> asio::awaitable<void> { co_await sender->release_all(); });
    ASSERT_TRUE(wait_until([&] { return t.all().size() == 5; }));
    auto got = t.all();
    EXPECT_EQ(got[1].conn_no, 5u);
    EXPECT_EQ(got[1].text(), "first");
    EXPECT_EQ(got[2].text(), "second");
    EXPECT_EQ(got[3].type, ControlMessage::SendEOF);
    EXPECT_EQ(got[4].type, ControlMessage::CloseConnection);
}

// A channel made on a thread leaves that thread's buffer cache as it was:
// its pool makes buffers as messages need them, so an idle tube's channel
// holds none.
TEST(ChannelBuffers, CreatingAChannelMakesNoBuffers) {
    Runtime rt;
    for (bool server_mode : {false, true}) {
        core::BufferPool::clear_thread_cache();
        ChannelUnderTest t(rt, {{"conversationType", "tunnel"}}, server_mode);
        ASSERT_TRUE(t.channel);
        EXPECT_EQ(core::BufferPool::thread_cache_size(), 0u) << (server_mode ? "server mode" : "client mode");
        t.start();
    }
}

TEST(ChannelRunLoop, InboundFloodDoesNotStarveShutdown) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}});
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    // Queue a flood straight into the intake, then ask the channel to stop.
    constexpr int kFlood = 200000;
    BytesMut b;
    encode_data_frame(b, 1, std::vector<std::uint8_t>{'x'});
    Bytes frame = b.freeze();
    {
        std::lock_guard lock(t.inbound->m);
        for (int i = 0; i < kFlood; ++i) (void)t.inbound->tx.try_send(frame);
    }
    t.shutdown->set();
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }, 5000ms));
    EXPECT_LT(t.backend->items(1).size(), std::size_t(kFlood));
    EXPECT_TRUE(CaptureLogger::get().any_contains("Shutdown notification received, exiting channel run loop (channel_id: chan"));
}

TEST(ChannelRunLoop, ClosingFlagSetBeforeStartSendsNothing) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}});
    ChannelTestAccess::mark_closing(*t.channel);
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    EXPECT_FALSE(t.result);
    EXPECT_EQ(t.mine->messages_sent(), 0u);
}

struct HandlerSide {
    HandlerEventRx rx;
    std::vector<PythonHandlerEvent> drain() {
        std::vector<PythonHandlerEvent> out;
        PythonHandlerEvent ev;
        while (rx.try_recv(ev) == core::PollState::Item) out.push_back(ev);
        return out;
    }
};

TEST(ChannelHostHandled, FarEndOpenIsRegisteredSoItsDataArrives) {
    Runtime rt;
    auto [tx, rx] = core::make_queue<PythonHandlerEvent>(HANDLER_QUEUE_CAPACITY);
    HandlerSide host{std::move(rx)};
    ChannelUnderTest t(rt, {{"conversationType", "python_handler"}}, false, 0,
                       [tx = tx](ChannelInit& init) { init.python_handler_tx = tx; });
    tx.reset();
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(4));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    t.send_data(4, "payload");
    t.send_data(9, "unregistered");
    t.send_control(ControlMessage::CloseConnection, u32(4, {5}));
    std::vector<PythonHandlerEvent> events;
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : host.drain()) events.push_back(e);
        return events.size() >= 3;
    }));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, PythonHandlerEvent::Kind::ConnectionOpened);
    EXPECT_EQ(events[1].kind, PythonHandlerEvent::Kind::Data);
    EXPECT_EQ(events[1].payload.to_string(), "payload");
    EXPECT_EQ(events[2].kind, PythonHandlerEvent::Kind::ConnectionClosed);
    EXPECT_EQ(events[2].reason, CloseConnectionReason::Client);
    EXPECT_TRUE(CaptureLogger::get().any_contains("Data received for unregistered PythonHandler connection (channel_id: chan, conn_no: 9), dropping 12 bytes"));

    // The host's own open: the far end's ConnectionOpened registers it, once.
    t.send_control(ControlMessage::ConnectionOpened, u32(6));
    t.send_control(ControlMessage::ConnectionOpened, u32(6));
    t.send_data(6, "x");
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : host.drain()) events.push_back(e);
        return events.size() >= 5;
    }));
    EXPECT_EQ(events[3].kind, PythonHandlerEvent::Kind::ConnectionOpened);
    EXPECT_EQ(events[4].kind, PythonHandlerEvent::Kind::Data);
}

TEST(ChannelHostHandled, OpenIsRefusedWhenTheHostQueueIsGone) {
    Runtime rt;
    auto [tx, rx] = core::make_queue<PythonHandlerEvent>(HANDLER_QUEUE_CAPACITY);
    ChannelUnderTest t(rt, {{"conversationType", "python_handler"}}, false, 0,
                       [tx = tx](ChannelInit& init) { init.python_handler_tx = tx; });
    rx.close();
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(4));
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    EXPECT_EQ(close_of(*close).reason, CloseConnectionReason::ConnectionFailed);
    EXPECT_EQ(close_of(*close).message, std::string("Python handler channel closed"));
    EXPECT_EQ(t.count(ControlMessage::ConnectionOpened), 0u);
}

SettingsMap guacd_settings(int port, nlohmann::json extra_params = nlohmann::json::object(),
                           nlohmann::json cas = nullptr) {
    nlohmann::json params = {{"hostname", "desk"}, {"password", "configured"}};
    params.update(extra_params);
    SettingsMap s = {{"conversationType", "rdp"},
                     {"guacd", {{"guacd_host", "127.0.0.1"}, {"guacd_port", port}}},
                     {"guacd_params", params}};
    if (!cas.is_null()) s["connect_as_settings"] = cas;
    return s;
}

TEST(ChannelGuacd, ClosingOneConnectionClosesTheChannel) {
    Runtime rt;
    ChannelUnderTest t(rt, guacd_settings(4822));
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1));
    t.send_control(ControlMessage::OpenConnection, u32(2));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    EXPECT_EQ(t.backend->opened()[0].protocol, ActiveProtocol::Guacd);
    EXPECT_EQ(t.backend->opened()[0].params.at("protocol"), "rdp");
    t.send_control(ControlMessage::CloseConnection, u32(2, {0}));
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    for (std::uint32_t n : {1u, 2u}) {
        auto items = t.backend->items(n);
        ASSERT_GE(items.size(), 2u) << n;
        EXPECT_EQ(items.front(), "10.disconnect;") << n;
        EXPECT_EQ(items.back(), "<EOF>") << n;
        EXPECT_TRUE(t.backend->closed(n)) << n;
    }
    EXPECT_TRUE(ChannelTestAccess::is_closing(*t.channel));
    EXPECT_TRUE(t.channel->terminates_tube());
}

TEST(ChannelGuacd, PrimaryConnectionEndEndsTheChannel) {
    Runtime rt;
    ChannelUnderTest t(rt, guacd_settings(4822));
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(3));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    t.channel->conn_closed_tx().try_send(ConnClosedNotice{3, "chan"});
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    EXPECT_FALSE(t.result);  // no critical reason recorded
    EXPECT_EQ(t.backend->items(3), (std::vector<std::string>{"10.disconnect;", "<EOF>"}));
}

TEST(ChannelGuacd, BuiltInRouteIsRefusedWithoutFallback) {
    Runtime rt;
    ChannelUnderTest t(rt, guacd_settings(4822, {{"use_drelm", "true"}}));
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1));
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->data.size(), 5u);
    EXPECT_TRUE(t.backend->opened().empty());
}

std::string p256_pem() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, std::size_t(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// A decryptor that takes the ciphertext for the password and counts calls.
struct FakeDecrypt {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    ConnectAsDecrypt fn() const {
        return [calls = calls](auto key, auto pub, auto nonce, auto ct, std::string_view) -> Result<ConnectAsPayload> {
            ++*calls;
            if (key.size() != 32 || pub.size() != 65 || nonce.size() != 12) return Result<ConnectAsPayload>::err("bad sizes");
            if (std::string(ct.begin(), ct.end()) == "undecryptable")
                return Result<ConnectAsPayload>::err("AES-GCM decryption error: aead::Error (authentication failed)");
            ConnectAsPayload p;
            p.user = ConnectAsUser{};
            p.user->username = "alice";
            p.user->password = std::string(ct.begin(), ct.end());
            p.user->totp = "otpauth://totp/x?secret=S%3D&algorithm=SHA1&digits=6&period=30";
            p.host = "127.0.0.2";
            p.port = 4823;
            return p;
        };
    }
};

std::vector<std::uint8_t> connect_as_block(const std::string& ciphertext) {
    auto out = u32(std::uint32_t(ciphertext.size()));
    out.insert(out.end(), 65 + 12, 0);
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

// The HKDF label setting for one test, unset again after it.
struct ScopedHkdfLabel {
    explicit ScopedHkdfLabel(const char* value) {
        if (value)
            ::setenv(kConnectAsHkdfInfoEnv, value, 1);
        else
            ::unsetenv(kConnectAsHkdfInfoEnv);
    }
    ~ScopedHkdfLabel() { ::unsetenv(kConnectAsHkdfInfoEnv); }
};

TEST(ChannelConnectAs, CredentialsStayWithTheirConnection) {
    ScopedHkdfLabel label(kTestHkdfInfo);
    Runtime rt;
    FakeDecrypt dec;
    const nlohmann::json cas = {{"allow_supply_user", true}, {"allow_supply_host", false}, {"gateway_private_key", p256_pem()}};
    ChannelUnderTest t(rt, guacd_settings(4822, nlohmann::json::object(), cas), false, 0,
                       [&](ChannelInit& init) { init.hooks.decrypt_connect_as = dec.fn(); });
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1, connect_as_block("s3cret")));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    t.send_control(ControlMessage::OpenConnection, u32(2));  // no credentials
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    auto rec = t.backend->opened();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].params.at("username"), "alice");
    EXPECT_EQ(rec[0].params.at("password"), "s3cret");
    EXPECT_EQ(rec[0].params.at("totpsecret"), "S%3D");
    EXPECT_EQ(rec[0].params.at("totpperiod"), "30");
    // Host supply is not allowed: the configured guacd address is used.
    EXPECT_EQ(rec[0].addr.address().to_string(), "127.0.0.1");
    EXPECT_EQ(rec[1].params.at("password"), "configured");
    EXPECT_EQ(rec[1].params.count("username"), 0u);
    EXPECT_EQ(ChannelTestAccess::guacd_param(*t.channel, "password"), "configured");
    EXPECT_EQ(*dec.calls, 1);
}

// A block that cannot be read or decrypted refuses that connection on the
// wire: the far end must not wait for an answer that never comes.
TEST(ChannelConnectAs, UnreadableBlocksAreAnsweredWithCloseConnection) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> rest;
        const char* text;
    };
    const Case cases[] = {
        {"length field cut", {0, 1}, "ConnectAs payload present but too short for its own length field"},
        {"body cut", u32(10, std::vector<std::uint8_t>(20, 0)), "ConnectAs payload too short for PK, Nonce, and encrypted data"},
        {"undecryptable", connect_as_block("undecryptable"),
         "ConnectAs decryption/parsing failed: AES-GCM decryption error: aead::Error (authentication failed)"},
    };
    ScopedHkdfLabel label(kTestHkdfInfo);
    Runtime rt;
    FakeDecrypt dec;
    const nlohmann::json cas = nlohmann::json::array({true, true, p256_pem()});
    ChannelUnderTest t(rt, guacd_settings(4822, nlohmann::json::object(), cas), false, 0,
                       [&](ChannelInit& init) { init.hooks.decrypt_connect_as = dec.fn(); });
    t.start();
    for (const auto& c : cases) {
        t.send_control(ControlMessage::OpenConnection, u32(7, c.rest));
        auto close = t.wait_for(ControlMessage::CloseConnection);
        ASSERT_TRUE(close) << c.name;
        auto cc = close_of(*close);
        EXPECT_EQ(cc.conn_no, 7u) << c.name;
        EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionFailed) << c.name;
        EXPECT_EQ(cc.message, std::string(c.text)) << c.name;
        EXPECT_EQ(t.count(ControlMessage::ConnectionOpened), 0u) << c.name;
    }
    EXPECT_TRUE(t.backend->opened().empty());
    // With host supply allowed, the supplied address is used.
    t.send_control(ControlMessage::OpenConnection, u32(8, connect_as_block("pw")));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    EXPECT_EQ(t.backend->opened().back().addr, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 4823));
    // Each OpenConnection got exactly one answer.
    EXPECT_EQ(t.count(ControlMessage::CloseConnection) + t.count(ControlMessage::ConnectionOpened), 0u);
}

// The channel's own decryption against a client written with OpenSSL's
// high-level calls: a blob sealed with the shared label opens with the
// supplied credentials and target; without the label every connect-as open
// is refused by the setting's name and the channel logs that once.
TEST(ChannelConnectAs, RealBlobsOpenAndAMissingLabelIsRefusedByName) {
    auto& logs = CaptureLogger::get();
    Pkey gateway = new_p256_key();
    auto blob = encrypt_blob(gateway.get(), R"({"user": {"username": "alice", "password": "pw-real"},
        "host": "127.0.0.2", "port": 4823})");
    Runtime rt;
    const nlohmann::json cas = {{"allow_supply_user", true}, {"allow_supply_host", true},
                                {"gateway_private_key", pkcs8_pem(gateway.get())}};
    ChannelUnderTest t(rt, guacd_settings(4822, nlohmann::json::object(), cas));
    t.start();
    {
        ScopedHkdfLabel label(kTestHkdfInfo);
        t.send_control(ControlMessage::OpenConnection, u32(1, blob));
        ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    }
    auto rec = t.backend->opened();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].params.at("username"), "alice");
    EXPECT_EQ(rec[0].params.at("password"), "pw-real");
    EXPECT_EQ(rec[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 4823));

    const std::string refused =
        "ConnectAs refused: NORVEL_QEL_CONNECT_AS_HKDF_INFO is not set (the 45-byte HKDF label shared with the clients)";
    const std::string cid = t.channel->channel_id();
    ScopedHkdfLabel unset(nullptr);
    for (std::uint32_t conn_no : {2u, 3u}) {
        t.send_control(ControlMessage::OpenConnection, u32(conn_no, blob));
        auto close = t.wait_for(ControlMessage::CloseConnection);
        ASSERT_TRUE(close) << conn_no;
        auto cc = close_of(*close);
        EXPECT_EQ(cc.conn_no, conn_no);
        EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionFailed);
        EXPECT_EQ(cc.message, refused);
    }
    EXPECT_EQ(t.backend->opened().size(), 1u);
    EXPECT_EQ(logs.count("Channel(" + cid + "): " + refused), 1u);
    EXPECT_EQ(logs.count("Failed to process OpenConnection for target_conn_no 2"), 0u);
}

TEST(ChannelConnectAs, HandoffRewritesTheUrlOffTheLoop) {
    HttpPeer peer;
    ASSERT_GT(peer.port(), 0);
    Runtime rt;
    const nlohmann::json cas = {{"allow_supply_user", true}};
    struct Case {
        const char* mode;
        std::string expected_url_prefix;
    };
    const std::string base = peer.origin() + "/db";
    const Case cases[] = {
        {"ok", base + "?handoff=tok%20ok-abc&x=1"},
        {"gone", base + "?x=1&credentials=gone-abc"},
        {"garbage", base + "?x=1&credentials=garbage-abc"},
    };
    for (const auto& c : cases) {
        const std::string url = base + "?x=1&credentials=" + c.mode + "-abc";
        ChannelUnderTest t(rt, guacd_settings(4822, {{"url", url}, {"norveldb_url_auth_key", "AAAA"}}, cas));
        t.start();
        t.send_control(ControlMessage::OpenConnection, u32(1));
        auto opened = t.wait_for(ControlMessage::ConnectionOpened, 6000ms);
        ASSERT_TRUE(opened) << c.mode;
        auto rec = t.backend->opened();
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].params.at("url"), c.expected_url_prefix) << c.mode;
        EXPECT_EQ(ChannelTestAccess::guacd_param(*t.channel, "url"), url) << c.mode;
    }

    // A slow staging server does not hold up the other connections.
    const std::string slow = base + "?credentials=slow-abc";
    ChannelUnderTest t(rt, guacd_settings(4822, {{"url", slow}, {"norveldb_url_auth_key", "AAAA"}}, cas), false, 0,
                       [](ChannelInit& init) { init.hooks.handoff.timeout = 1500ms; });
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1));
    t.send_control(ControlMessage::Ping, {});
    ASSERT_TRUE(t.wait_for(ControlMessage::Pong, 1000ms));
    EXPECT_EQ(t.count(ControlMessage::ConnectionOpened), 0u);
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened, 5000ms));
    EXPECT_TRUE(CaptureLogger::get().any_contains("NorvelDB handoff staging failed (timeout); using ?credentials= URL"));
}

}  // namespace
}  // namespace nqw::test
