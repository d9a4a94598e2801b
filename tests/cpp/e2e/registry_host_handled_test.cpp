// Host-handled connections through two tubes made by the registry in this
// process. The host of a python_handler conversation sees each connection's
// opening, its bytes whole and in order, and its close on its event queue; it
// opens and closes connections with control messages on the conversation's
// data channel and sends through the outbound queue, as its Python calls do.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "channel/handlers/host_handler.hpp"
#include "common/log_records.hpp"
#include "core/buffer_pool.hpp"
#include "e2e/e2e_support.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using channel::ControlMessage;
using channel::PythonHandlerEvent;

constexpr std::size_t kBytes = 300000;
constexpr std::size_t kChunk = 16384;

// The host's side of one host-handled conversation on `tube`: what
// open_handler_connection, close_handler_connection and send_handler_data
// do, and the events the channel put on the host's queue.
class Host {
public:
    Host(registry::TubePtr tube, std::string conversation)
        : tube_(tube), conversation_(conversation) {
        auto [tx, rx] = core::make_queue<channel::HandlerOutboundMessage>(channel::OUTBOUND_QUEUE_CAPACITY);
        outbound_ = tx;
        std::weak_ptr<tube::Tube> weak = tube;
        channel::OutboundLookup lookup = [weak](const std::string& conv) {
            channel::OutboundRoute route;
            auto t = weak.lock();
            if (!t) return route;
            route.tube_found = true;
            if (auto dc = t->get_data_channel(conv)) route.pipe = *dc;
            return route;
        };
        auto task = [](std::string conv, core::QueueRx<channel::HandlerOutboundMessage> rx,
                       channel::OutboundLookup lookup) -> asio::awaitable<void> {
            (void)co_await channel::outbound_sender_task(std::move(conv), std::move(rx), std::move(lookup));
        };
        core::spawn_logged(core::get_runtime()->executor(), core::RunsOn::NewStrand,
                           task(conversation, std::move(rx), std::move(lookup)), "e2e", "Outbound sender");
    }

    Status open(std::uint32_t conn_no) { return control(ControlMessage::OpenConnection, conn_no); }
    // Behind what the host queued before, as close_handler_connection does.
    Status close(std::uint32_t conn_no, CloseConnectionReason reason) {
        auto dc = tube_->get_data_channel(conversation_);
        if (!dc) return Error{"Channel not found: " + conversation_};
        auto outcome = on_runtime(channel::send_host_close(outbound_, *dc, conversation_, conn_no, reason));
        if (!outcome) return Error{outcome.message()};
        return Status{};
    }
    // Queues `data` in chunks; false when the queue refused one.
    bool send(std::uint32_t conn_no, const std::uint8_t* data, std::size_t n) {
        for (std::size_t at = 0; at < n; at += kChunk) {
            const auto len = std::min(kChunk, n - at);
            channel::HandlerOutboundMessage m{conversation_, conn_no, Bytes::copy_from({data + at, len})};
            if (outbound_.try_send(std::move(m)) != core::SendResult::Sent) return false;
        }
        return true;
    }

private:
    Status control(ControlMessage type, std::uint32_t conn_no) {
        auto dc = tube_->get_data_channel(conversation_);
        if (!dc) return Error{"Channel not found: " + conversation_};
        std::vector<std::uint8_t> data{std::uint8_t(conn_no >> 24), std::uint8_t(conn_no >> 16),
                                       std::uint8_t(conn_no >> 8), std::uint8_t(conn_no)};
        core::BufferPool pool;
        auto frame = channel::Frame::new_control(static_cast<std::uint16_t>(type), data, pool).encode_with_pool(pool);
        return on_runtime((*dc)->send(std::move(frame)));
    }

    registry::TubePtr tube_;
    std::string conversation_;
    core::QueueTx<channel::HandlerOutboundMessage> outbound_;
};

// What the host's event queue held for one connection, in arrival order.
struct HostEvents {
    explicit HostEvents(channel::HandlerEventRx r) : rx(std::move(r)) {}

    channel::HandlerEventRx rx;
    bool opened = false, closed = false, in_order = true;
    std::uint32_t conn = 0;
    CloseConnectionReason reason = CloseConnectionReason::Normal;
    std::vector<std::uint8_t> data;
    std::function<void(std::uint32_t, const Bytes&)> on_data;

    // Takes what has arrived; true once `done` holds.
    template <class Done>
    bool wait(Done done, std::chrono::milliseconds limit = 20000ms) {
        return nqw::test::wait_until(
            [&] {
                while (auto e = rx.try_recv()) take(*e);
                return done();
            },
            limit);
    }

private:
    void take(const PythonHandlerEvent& e) {
        switch (e.kind) {
            case PythonHandlerEvent::Kind::ConnectionOpened:
                in_order = in_order && !opened;
                opened = true;
                conn = e.conn_no;
                break;
            case PythonHandlerEvent::Kind::Data:
                in_order = in_order && opened && !closed && e.conn_no == conn;
                data.insert(data.end(), e.payload.data(), e.payload.data() + e.payload.size());
                if (on_data) on_data(e.conn_no, e.payload);
                break;
            case PythonHandlerEvent::Kind::ConnectionClosed:
                in_order = in_order && opened && !closed && e.conn_no == conn;
                closed = true;
                reason = e.reason;
                break;
        }
    }
};

std::vector<std::uint8_t> sequence(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    ByteSequence(seed).fill(v.data(), v.size());
    return v;
}

// Reads exactly `n` bytes (fewer when the peer closed or the time-out hit).
std::vector<std::uint8_t> read_bytes(int fd, std::size_t n) {
    std::vector<std::uint8_t> got(n);
    std::size_t have = 0;
    while (have < n) {
        const auto r = ::recv(fd, got.data() + have, n - have, 0);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
}

// The host on the offering side opens the connection; the gateway forwards
// it to a TCP backend that echoes what it read, ends its write side and
// reads on. The backend's end is a half-close for the host too: the
// connection stays open, the host's later bytes still reach the backend,
// and it ends when the host closes it.
TEST(RegistryHostHandled, HostOpensAConnectionAndTheFarEndsHalfCloseLeavesItOpen) {
    constexpr std::size_t kMore = 50000;
    std::mutex mu;
    std::vector<std::uint8_t> after;  // what the backend read after its half-close
    bool backend_eof = false;
    TcpBackend backend([&](int fd) {
        set_io_timeouts(fd, 20s);
        const auto got = read_bytes(fd, kBytes);
        (void)::send(fd, got.data(), got.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[65536];
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            std::lock_guard lk(mu);
            if (n > 0) after.insert(after.end(), buf, buf + n);
            backend_eof = n == 0;
            if (n <= 0) return;
        }
    });
    auto& logs = test::logs();
    auto [events_tx, events_rx] = core::make_queue<PythonHandlerEvent>(channel::HANDLER_QUEUE_CAPACITY);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-host-opens";
    o.server_settings = {{"conversationType", "python_handler"}};
    o.server_handler_tx = events_tx;
    o.gateway_settings = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.port()}};
    ASSERT_TRUE(t.open(o)) << t.error;
    EXPECT_FALSE(t.server_result.count("actual_local_listen_addr"));
    ASSERT_TRUE(t.wait_ready());

    Host host(t.server, o.conversation);
    HostEvents ev{std::move(events_rx)};
    const auto mark = logs.mark();
    ASSERT_TRUE(host.open(1).ok());
    // The far end's ConnectionOpened reaches the host before any data.
    ASSERT_TRUE(ev.wait([&] { return ev.opened; }));
    EXPECT_EQ(ev.conn, 1u);
    const auto sent = sequence(kBytes, 21);
    ASSERT_TRUE(host.send(1, sent.data(), sent.size()));
    // The echo comes back whole and in order, then the backend's end.
    EXPECT_TRUE(ev.wait([&] { return ev.data.size() >= sent.size(); })) << ev.data.size() << " bytes";
    // The host's channel took the far end's EOF (or, as a close, ended it).
    ASSERT_TRUE(ev.wait([&] {
        return ev.closed || !logs.since(mark, "PythonHandler conn_no 1 got the far end's EOF", log::Level::Debug).empty();
    })) << "the host's channel never took the far end's EOF";
    EXPECT_FALSE(ev.closed) << "the half-close reached the host as a close";
    EXPECT_TRUE(ev.in_order);
    EXPECT_TRUE(ev.data == sent);

    const auto more = sequence(kMore, 22);
    ASSERT_TRUE(host.send(1, more.data(), more.size()));
    EXPECT_TRUE(nqw::test::wait_until(
        [&] {
            std::lock_guard lk(mu);
            return after.size() >= more.size() || backend_eof;
        },
        20000ms));
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(after == more) << after.size() << " of " << more.size() << " bytes after the half-close";
    }
    EXPECT_FALSE(ev.wait([&] { return ev.closed; }, 0ms)) << "the connection ended before the host closed it";
    ASSERT_TRUE(host.close(1, CloseConnectionReason::Normal).ok());
    EXPECT_TRUE(nqw::test::wait_until(
        [&] {
            std::lock_guard lk(mu);
            return backend_eof;
        },
        20000ms))
        << "the host's close did not end the backend's stream";
    EXPECT_TRUE(t.close()) << t.error;
}

// A backend that reads its connection to end of stream.
struct DrainingBackend {
    std::mutex mu;
    std::vector<std::uint8_t> got;
    bool eof = false;
    TcpBackend server{[this](int fd) {
        set_io_timeouts(fd, 20s);
        char buf[65536];
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            std::lock_guard lk(mu);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            eof = n == 0;
            if (n <= 0) return;
        }
    }};
    std::size_t size() {
        std::lock_guard lk(mu);
        return got.size();
    }
};

// The host opens a connection to `backend`, sends `sent` and closes it;
// with `wait_for_delivery` it waits for the backend to hold every byte
// before the close. The backend then sees end of stream.
void host_sends_then_closes(DrainingBackend& backend, const std::string& conversation,
                            const std::vector<std::uint8_t>& sent, bool wait_for_delivery) {
    auto [events_tx, events_rx] = core::make_queue<PythonHandlerEvent>(channel::HANDLER_QUEUE_CAPACITY);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = conversation;
    o.server_settings = {{"conversationType", "python_handler"}};
    o.server_handler_tx = events_tx;
    o.gateway_settings = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.server.port()}};
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    Host host(t.server, o.conversation);
    HostEvents ev{std::move(events_rx)};
    ASSERT_TRUE(host.open(7).ok());
    ASSERT_TRUE(ev.wait([&] { return ev.opened; }));
    ASSERT_TRUE(host.send(7, sent.data(), sent.size()));
    if (wait_for_delivery) {
        ASSERT_TRUE(nqw::test::wait_until([&] { return backend.size() >= sent.size(); }, 20000ms));
    }
    ASSERT_TRUE(host.close(7, CloseConnectionReason::Normal).ok());
    ASSERT_TRUE(nqw::test::wait_until(
        [&] {
            std::lock_guard lk(backend.mu);
            return backend.eof;
        },
        20000ms));
    {
        std::lock_guard lk(backend.mu);
        EXPECT_EQ(backend.got.size(), sent.size());
        EXPECT_TRUE(backend.got == sent);
    }
    EXPECT_FALSE(ev.closed);  // the host's own close is not reported back to it
    EXPECT_TRUE(t.close()) << t.error;
}

TEST(RegistryHostHandled, HostsCloseEndsTheBackendsStream) {
    DrainingBackend backend;
    host_sends_then_closes(backend, "conv-host-closes", sequence(kBytes, 5), true);
}

// The close follows the data at once: it must not overtake the data still
// waiting in the outbound queue.
TEST(RegistryHostHandled, HostsCloseRightBehindItsDataKeepsTheData) {
    DrainingBackend backend;
    host_sends_then_closes(backend, "conv-host-closes-at-once", sequence(kBytes, 6), false);
}

// A local client of the offering side's listener reaches a host-handled
// gateway: the host echoes what arrives and closes the connection, and the
// client reads the echo to end of stream.
TEST(RegistryHostHandled, FarEndsClientReachesTheHostOnTheGateway) {
    auto [events_tx, events_rx] = core::make_queue<PythonHandlerEvent>(channel::HANDLER_QUEUE_CAPACITY);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-host-answers";
    o.gateway_settings = {{"conversationType", "python_handler"}};
    o.gateway_handler_tx = events_tx;
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    Host host(t.gateway, o.conversation);
    HostEvents ev{std::move(events_rx)};
    bool echo_ok = true;
    ev.on_data = [&](std::uint32_t conn, const Bytes& b) { echo_ok = host.send(conn, b.data(), b.size()) && echo_ok; };

    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    set_io_timeouts(fd, 20s);
    const auto sent = sequence(kBytes, 9);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ::shutdown(fd, SHUT_WR);

    ASSERT_TRUE(ev.wait([&] { return ev.data.size() >= sent.size(); })) << "opened " << ev.opened << ", " << ev.data.size() << " bytes";
    EXPECT_NE(ev.conn, 0u);
    EXPECT_TRUE(ev.in_order);
    EXPECT_TRUE(ev.data == sent);
    EXPECT_TRUE(echo_ok);
    const auto echoed = read_bytes(fd, sent.size());
    ASSERT_TRUE(host.close(ev.conn, CloseConnectionReason::Normal).ok());
    char extra;
    EXPECT_EQ(::recv(fd, &extra, 1, 0), 0);  // the host's close ends the client's stream
    ::close(fd);
    EXPECT_TRUE(echoed == sent) << echoed.size() << " bytes";
    EXPECT_TRUE(t.close()) << t.error;
}

}  // namespace
}  // namespace nqw::e2e
