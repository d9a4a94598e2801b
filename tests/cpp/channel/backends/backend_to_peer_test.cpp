#include "channel/backends/backend_to_peer.hpp"

#include "drelm_protocol/streaming.hpp"
#include "outbound_fixture.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;
using nqw::log::Level;
using test::OutboundRig;

namespace {
constexpr std::uint16_t kClose = 102, kEof = 104;

std::string peer_ins(std::string_view op, std::vector<std::string> args = {}) {
    return proto::encode_instruction(proto::OwnedInstruction{std::string(op), std::move(args)}).to_string();
}
// A "blob" instruction of exactly `total` bytes.
std::string blob_of(std::size_t total, char fill) {
    for (std::size_t n = total > 20 ? total - 20 : 0;; ++n) {
        const std::string s = peer_ins("blob", {"1", std::string(n, fill)});
        if (s.size() == total) return s;
        if (s.size() > total) throw std::logic_error("no blob of that size");
    }
}
}  // namespace

// A TCP backend's end of stream is a half-close whatever the protocol and
// however the backend ends (a close, or a shutdown of its write side): the
// far end gets every byte, then SendEOF for the connection, and never a
// CloseConnection; the channel hears of our side's end so that it can close
// the connection once the far end's has come too. A close reason the host
// already set changes nothing: a half-close is no close.
TEST(OutboundRaw, BackendsEndIsAHalfCloseAfterEveryByte) {
    struct Case {
        const char* id;
        ActiveProtocol protocol;
        std::size_t bytes;
        bool full_close;
        bool reason_set;
    };
    const Case cases[] = {
        {"raw-pf", ActiveProtocol::PortForward, 200000, true, false},
        {"raw-pf-half", ActiveProtocol::PortForward, 3, false, false},
        {"raw-socks", ActiveProtocol::Socks5, 70000, true, false},
        {"raw-socks-reason", ActiveProtocol::Socks5, 10, true, true},
        {"raw-db", ActiveProtocol::DatabaseProxy, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        test::IoPool pool;
        OutboundRig rig(pool, c.protocol, c.id);
        if (c.reason_set) rig.ctx.close_reason->try_store(CloseConnectionReason::Normal);
        rig.start();
        std::string sent;
        for (std::size_t i = 0; i < c.bytes; ++i) sent += char('a' + i % 26);
        rig.backend_write(sent);
        ASSERT_TRUE(rig.sender->wait_for([&](auto& s) { return s.data().size() == sent.size(); }));
        if (c.full_close) rig.backend_close();
        else rig.pair.b->shutdown(asio::ip::tcp::socket::shutdown_send);
        ASSERT_TRUE(rig.ended());
        EXPECT_EQ(rig.sender->data(), sent);
        std::vector<std::uint16_t> controls;
        for (const auto& f : rig.sender->frames()) {
            if (f.control()) controls.push_back(f.type());
            else EXPECT_EQ(f.conn_no, 5u);
        }
        EXPECT_EQ(controls, std::vector<std::uint16_t>{kEof});
        ASSERT_TRUE(rig.sender->frames().back().control());
        EXPECT_EQ(test::be32(rig.sender->frames().back().payload, 2), 5u);
        EXPECT_EQ(rig.ctx.close_reason->try_read().value().has_value(), c.reason_set);
        ASSERT_TRUE(rig.ctx.half_closes);
        EXPECT_TRUE(rig.ctx.half_closes->ours());
        EXPECT_EQ(rig.closure_signals(), 1u);
        EXPECT_FALSE(rig.ctx.exit->is_set());  // only a guacd stream ends the channel
    }
}

// Guacd ends its stream after "disconnect" only; an end without it is a
// loss, told once, and the channel ends. A reason the host set stops it.
TEST(OutboundGuacd, EndWithoutDisconnectIsALoss) {
    for (const bool reason_set : {false, true}) {
        SCOPED_TRACE(reason_set);
        test::IoPool pool;
        OutboundRig rig(pool, ActiveProtocol::Guacd, "gd-lost");
        if (reason_set) rig.ctx.close_reason->try_store(CloseConnectionReason::Normal);
        rig.start();
        const std::string png = peer_ins("png", {"1"});
        rig.backend_write(png);
        ASSERT_TRUE(rig.sender->wait_for([&](auto& s) { return s.data() == png; }));
        rig.backend_close();
        ASSERT_TRUE(rig.ended());
        auto frames = rig.sender->frames();
        EXPECT_EQ(rig.closure_signals(), 1u);
        EXPECT_FALSE(rig.ctx.half_closes);
        if (reason_set) {
            EXPECT_EQ(frames.size(), 1u);
            continue;
        }
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].type(), kClose);
        EXPECT_EQ(frames[1].reason(), CloseConnectionReason::ConnectionLost);
        EXPECT_EQ(frames[1].close_message(), "Backend connection closed unexpectedly");
        EXPECT_EQ(rig.ctx.close_reason->try_read().value(), CloseConnectionReason::ConnectionLost);
        EXPECT_TRUE(rig.ctx.exit->is_set());
    }
}

// A backend with much queued is read in frames that grow from the pool's
// buffer size, never beyond what one message to the far end may carry.
TEST(OutboundRaw, BulkFramesGrowUpToWhatOneMessageMayCarry) {
    struct Case {
        const char* name;
        std::size_t max_message;  // 0: the far end's limit is not known
        std::size_t largest;      // bound on an encoded frame
        bool grows;
    };
    const Case cases[] = {
        {"limit unknown", 0, 32768, false},
        {"64 KiB messages", 65536, 65536, true},
        {"large messages", 1 << 20, ReadSizer::kMaxFrame, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::IoPool pool;
        OutboundRig rig(pool, ActiveProtocol::PortForward, "raw-grow");
        rig.sender->set_max_message_size(c.max_message);
        rig.pair.a->set_option(asio::socket_base::receive_buffer_size(1 << 20));
        rig.pair.b->set_option(asio::socket_base::send_buffer_size(1 << 20));
        // Queue as much as the sockets take before the task starts reading.
        rig.pair.b->non_blocking(true);
        std::string queued;
        std::string chunk(16384, 0);
        for (int i = 0; i < 256; ++i) {
            for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = char((queued.size() + k) * 7 % 251);
            std::error_code ec;
            std::size_t n = rig.pair.b->write_some(asio::buffer(chunk), ec);
            queued.append(chunk, 0, n);
            if (ec || n < chunk.size()) break;
        }
        ASSERT_GT(queued.size(), 200000u);
        rig.start();
        ASSERT_TRUE(rig.sender->wait_for([&](auto& s) { return s.data().size() == queued.size(); }));
        EXPECT_EQ(rig.sender->data(), queued);
        std::size_t largest = 0;
        for (const auto& m : rig.sender->messages()) largest = std::max(largest, m.size());
        EXPECT_LE(largest, c.largest);
        if (c.grows) {
            EXPECT_GT(largest, 32768u);
        }
    }
}

TEST(OutboundRaw, CancellationEndsTheTaskAndFailedSendToo) {
    auto& logs = test::logger();
    test::IoPool pool;
    OutboundRig rig(pool, ActiveProtocol::PortForward, "raw-4");
    rig.start();
    rig.ctx.cancel_token.cancel();
    ASSERT_TRUE(rig.ended());
    EXPECT_TRUE(logs.any("Guacd outbound: Read cancelled, exiting (channel_id: raw-4", Level::Debug));
    EXPECT_EQ(rig.closure_signals(), 1u);

    OutboundRig rig2(pool, ActiveProtocol::PortForward, "raw-5");
    rig2.sender->fail_with("DataChannel closed", ErrorKind::Closed);
    rig2.start();
    rig2.backend_write("x");
    ASSERT_TRUE(rig2.ended());
    EXPECT_TRUE(logs.any("Failed to send PortForward/SOCKS5 data with event-driven backpressure - closing connection "
                         "(channel_id: raw-5",
                         Level::Error));
    EXPECT_EQ(logs.count("Event-driven send failed (channel_id: raw-5"), 0u);  // a closed channel is quiet
}

TEST(SendFragmented, SizesAndSwitch) {
    test::IoPool pool;
    struct Case {
        std::size_t frame_len;
        bool frag;
        std::size_t messages;
    } cases[] = {
        {16384, true, 1}, {16385, true, 2}, {16385, false, 1}, {16375 * 256, true, 256}, {16375 * 256 + 1, true, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_len << " " << c.frag);
        test::RecordingSender s;
        Bytes frame = Bytes::copy_from(std::string(c.frame_len, 'f'));
        ASSERT_TRUE(pool.run(send_fragmented(frame, s, "sf", "conv", "ctx", 1, c.frag)).ok());
        auto m = s.messages();
        ASSERT_EQ(m.size(), c.messages);
        if (c.messages > 1) {
            std::string joined;
            for (auto& piece : m) {
                EXPECT_LE(piece.size(), 16384u);
                EXPECT_TRUE(looks_like_fragment(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
                joined += piece.substr(9);
            }
            EXPECT_EQ(joined, frame.to_string());
        }
    }
}

TEST(OutboundGuacd, SplitInstructionGoesOutWholeOnce) {
    test::IoPool pool;
    OutboundRig rig(pool, ActiveProtocol::Guacd, "gd-split");
    rig.start();
    std::string i1 = peer_ins("png", {"1", "2", std::string(50, 'p')});
    rig.backend_write(i1.substr(0, 5));
    std::this_thread::sleep_for(50ms);
    rig.backend_write(i1.substr(5, 10));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rig.sender->messages().empty());
    rig.backend_write(i1.substr(15));
    ASSERT_TRUE(rig.sender->wait_for([](auto& s) { return s.messages().size() == 1; }));
    EXPECT_EQ(rig.sender->frames()[0].payload, i1);
    rig.ctx.cancel_token.cancel();
    ASSERT_TRUE(rig.ended());
}

TEST(OutboundGuacd, BatchingSyncAndSize) {
    test::IoPool pool;
    std::mutex m;
    std::vector<std::string> signals;
    OutboundRig rig(pool, ActiveProtocol::Guacd, "gd-batch");
    rig.ctx.size_signal = [&](std::string, std::string, std::string data) {
        std::lock_guard lock(m);
        signals.push_back(data);
    };
    rig.start();
    // 16,000 bytes in the batch, then 384 fit and 385 do not.
    std::string a = blob_of(16000, 'x');
    std::string fits = blob_of(384, 'y');
    std::string sync = peer_ins("sync", {"123"});
    std::string size0 = peer_ins("size", {"0", "1024", "768"});
    std::string size1 = peer_ins("size", {"1", "100", "100"});
    std::string size_short = peer_ins("size", {"0"});
    std::string big = peer_ins("img", {std::string(32768, 'z')});
    std::string over = blob_of(385, 'w');
    rig.backend_write(a + fits + sync + a + over + size0 + size1 + size_short + big);
    std::vector<std::string> want = {a + fits, sync, a, over, size0, size1, size_short, big};
    ASSERT_TRUE(rig.sender->wait_for([&](auto& s) { return s.messages().size() >= want.size(); }));
    auto frames = rig.sender->frames();
    ASSERT_EQ(frames.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(frames[i].payload.size(), want[i].size()) << i;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(frames[i].payload == want[i]) << i;
    std::lock_guard lock(m);
    EXPECT_EQ(signals, (std::vector<std::string>{size0, size1}));
    rig.ctx.cancel_token.cancel();
}

TEST(OutboundGuacd, CloseInstructions) {
    auto& logs = test::logger();
    test::IoPool pool;
    struct Case {
        const char* id;
        std::string close;
        CloseConnectionReason reason;
        const char* message;
    } cases[] = {
        {"gd-err", peer_ins("error", {"Upstream \"rdp\" refused", "519"}), CloseConnectionReason::GuacdError,
         "Guacd error: Upstream \"rdp\" refused, 519"},
        {"gd-disc", peer_ins("disconnect"), CloseConnectionReason::Normal, "Guacd disconnect"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        OutboundRig rig(pool, ActiveProtocol::Guacd, c.id);
        rig.start();
        std::string before = peer_ins("png", {"1"});
        rig.backend_write(before + c.close + peer_ins("png", {"after"}));
        ASSERT_TRUE(rig.sender->wait_for([](auto& s) { return s.messages().size() >= 3; }));
        std::this_thread::sleep_for(50ms);
        rig.backend_write(peer_ins("png", {"dropped"}));  // discard mode
        std::this_thread::sleep_for(50ms);
        rig.pair.b->shutdown(asio::ip::tcp::socket::shutdown_send);
        ASSERT_TRUE(rig.ended());
        auto f = rig.sender->frames();
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[0].payload, before);  // batched instructions go out before the close
        EXPECT_EQ(f[1].payload, c.close);
        EXPECT_EQ(f[2].type(), kClose);
        EXPECT_EQ(f[2].reason(), c.reason);
        EXPECT_EQ(f[2].close_message(), c.message);
        EXPECT_EQ(rig.ctx.close_reason->try_read().value(), c.reason);
        if (c.reason == CloseConnectionReason::Normal) {
            ASSERT_EQ(f.size(), 4u);
            EXPECT_EQ(f[3].type(), kEof);
        } else {
            EXPECT_EQ(f.size(), 3u);  // the stored reason suppresses a second close
            EXPECT_EQ(rig.ctx.close_message->try_read().value(), c.message);
        }
        EXPECT_EQ(rig.sender->data().find("dropped"), std::string::npos);
    }
    // The error record lists guacd's arguments themselves, quoted and escaped.
    EXPECT_TRUE(logs.any("Guacd sent error opcode - closing connection (channel_id: gd-err, conversation_id: ",
                         Level::Error));
    EXPECT_EQ(logs.count(R"(opcode: error, args: ["Upstream \"rdp\" refused", "519"]))"), 1u) << logs.dump();
}

TEST(OutboundGuacd, ParseErrorClosesWithProtocolErrorWithoutLoggingContent) {
    auto& logs = test::logger();
    test::IoPool pool;
    OutboundRig rig(pool, ActiveProtocol::Guacd, "gd-parse");
    rig.start();
    std::string good = peer_ins("png", {"1"});
    rig.backend_write(good + "x.private-data;");
    ASSERT_TRUE(rig.sender->wait_for([](auto& s) { return s.messages().size() >= 2; }));
    auto f = rig.sender->frames();
    EXPECT_EQ(f[0].payload, good);
    EXPECT_EQ(f[1].type(), kClose);
    EXPECT_EQ(f[1].reason(), CloseConnectionReason::ProtocolError);
    EXPECT_EQ(f[1].close_message().rfind("Guacd protocol parsing error: InvalidFormat(", 0), 0u) << f[1].close_message();
    EXPECT_TRUE(logs.any("Channel(gd-parse): Conn 5: Error peeking/parsing Guacd instruction: InvalidFormat", Level::Error));
    EXPECT_EQ(logs.count("private-data"), 0u);
    rig.ctx.cancel_token.cancel();
    ASSERT_TRUE(rig.ended());
}

TEST(OutboundGuacd, SilentGuacdTimesOut) {
    test::IoPool pool;
    OutboundRig rig(pool, ActiveProtocol::Guacd, "gd-idle");
    rig.ctx.guacd_idle_timeout = 300ms;
    rig.start();
    ASSERT_TRUE(rig.ended());
    auto f = rig.sender->frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].payload, peer_ins("error", {"Database connection failed: authentication failed", "512"}));
    EXPECT_EQ(f[1].reason(), CloseConnectionReason::GuacdError);
    EXPECT_EQ(f[1].close_message(), "Database connection failed: authentication failed");
    EXPECT_TRUE(rig.ctx.exit->is_set());
    EXPECT_EQ(rig.ctx.close_reason->try_read().value(), CloseConnectionReason::GuacdError);

    // One byte before the deadline disables the check for good.
    OutboundRig rig2(pool, ActiveProtocol::Guacd, "gd-idle2");
    rig2.ctx.guacd_idle_timeout = 300ms;
    rig2.start();
    rig2.backend_write("4");
    EXPECT_FALSE(rig2.ended(1200ms));
    EXPECT_TRUE(rig2.sender->messages().empty());
    rig2.ctx.cancel_token.cancel();
}

TEST(OutboundGuacd, DownloadBlobsAreAcknowledgedToGuacd) {
    test::IoPool pool;
    OutboundRig rig(pool, ActiveProtocol::Guacd, "gd-ack");
    auto [tx, rx] = make_backend_queue();
    rig.ctx.guacd_tx = tx;
    tx.reset();
    rig.start();
    rig.backend_write(peer_ins("blob", {"3", "AA"}) + peer_ins("file", {"3", "text/plain", "a.txt"}) + peer_ins("blob", {"3", "QQ"}) +
                      peer_ins("blob", {"4", "QQ"}) + peer_ins("end", {"3"}) + peer_ins("blob", {"3", "QQ"}));
    ASSERT_TRUE(rig.sender->wait_for([](auto& s) { return !s.messages().empty(); }));
    rig.ctx.cancel_token.cancel();
    ASSERT_TRUE(rig.ended());
    std::vector<std::string> acks;
    while (auto m = rx.try_recv()) acks.push_back(m->data.to_string());
    EXPECT_EQ(acks, std::vector<std::string>{proto::encode_ack_ok(3).to_string()});
    EXPECT_NE(rig.sender->data().find(peer_ins("blob", {"4", "QQ"})), std::string::npos);  // still forwarded
}

TEST(GuacdKeepalive, SendsNopsUntilStopped) {
    test::IoPool pool;
    struct Case {
        const char* name;
        bool exit_at_start;
        bool exit_after_first_nop;
        bool cancel;
        std::size_t min_nops, max_nops;
    } cases[] = {
        {"exit at start", true, false, false, 0, 0},
        // The nop that arrived proves the period runs; at most one more may
        // be on its way when the exit is seen, however slow the machine.
        {"exit after the first nop", false, true, false, 1, 2},
        {"connection cancelled", false, false, true, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exit = std::make_shared<core::Latch>();
        if (c.exit_at_start) exit->set();
        auto [tx, rx] = make_backend_queue();
        core::CancellationToken cancel;
        auto h = core::TaskHandle::spawn(pool.ex(), guacd_nop_keepalive_task(exit, tx, cancel, 100ms));
        tx.reset();
        std::size_t n = 0;
        if (c.exit_after_first_nop) {
            bool timed_out = false;
            auto first = pool.run([](BackendReceiver& r, bool& to) -> asio::awaitable<std::optional<BackendMessage>> {
                co_return co_await r.recv_for(5s, to);
            }(rx, timed_out));
            ASSERT_TRUE(first) << "no nop within 5 s";
            EXPECT_EQ(first->data.to_string(), "3.nop;");
            ++n;
            exit->set();
        }
        if (c.cancel) cancel.cancel();
        ASSERT_EQ(pool.run(h.join_for(5s)).outcome, core::TaskHandle::Outcome::Completed);
        while (auto m = rx.try_recv()) {
            EXPECT_EQ(m->data.to_string(), "3.nop;");
            ++n;
        }
        EXPECT_GE(n, c.min_nops);
        EXPECT_LE(n, c.max_nops);
    }
}
