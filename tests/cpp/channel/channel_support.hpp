#pragma once
// Fixtures for channel tests: a runtime of our own, a capturing logger, a
// backend opener that records what it was asked to open, and a raw far end
// that speaks frames straight on the other end of an in-memory pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "channel/backends/conn.hpp"
#include "common/channel_test_access.hpp"
#include "channel/channel.hpp"
#include "channel/frame/fragments.hpp"
#include "channel/memory_pipe.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/logger.hpp"
#include "common/run_awaitable.hpp"
#include "common/wait_until.hpp"

namespace nqw::test {

using namespace nqw::channel;
using namespace std::chrono_literals;

// Records every log line; installed once for the whole test binary.
class CaptureLogger : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m_);
        if (std::getenv("NQW_TEST_ECHO_LOG")) std::fprintf(stderr, "%s\n", r.message.c_str());
        lines_.push_back(r.message);
    }
    std::size_t count(const std::string& needle) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (auto& l : lines_)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    bool any_contains(const std::string& needle) const { return count(needle) > 0; }
    void clear() {
        std::lock_guard lock(m_);
        lines_.clear();
    }
    static CaptureLogger& get() {
        static std::shared_ptr<CaptureLogger> inst = [] {
            auto l = std::make_shared<CaptureLogger>();
            log::set_logger(l);
            log::set_max_level(log::LevelFilter::Debug);
            return l;
        }();
        return *inst;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    template <class F>
    void run_sync(F f) {  // runs a coroutine and waits for it (bounded)
        // The coroutine refers to the caller's frame: one still running at
        // the bound must not outlive it, so the test ends there.
        run_awaitable(io.get_executor(), f(), 10000ms, [] {
            ADD_FAILURE() << "coroutine did not finish in time";
            std::abort();
        });
    }
};

// What a backend connection received from the far end.
struct FakeBackendConn {
    std::mutex m;
    std::vector<std::string> items;  // data as text, "<EOF>" for the marker
    bool closed = false;
};

class FakeBackend : public BackendOpener {
public:
    struct Opened {
        std::uint32_t conn_no;
        asio::ip::tcp::endpoint addr;
        ActiveProtocol protocol;
        std::map<std::string, std::string> params;
    };

    asio::awaitable<Status> open_backend_connection(std::shared_ptr<Channel> ch, std::uint32_t conn_no,
                                                    asio::ip::tcp::endpoint addr, ActiveProtocol protocol,
                                                    std::shared_ptr<GuardedParams> params) override {
        {
            std::lock_guard lock(m_);
            std::lock_guard plock(params->m);
            opened_.push_back({conn_no, addr, protocol, params->map});
            if (fail_with_) co_return Status::err(*fail_with_);
        }
        auto conn = std::make_shared<Conn>();
        auto [tx, rx] = make_backend_queue();
        conn->data_tx = std::move(tx);
        auto sink = std::make_shared<FakeBackendConn>();
        {
            std::lock_guard lock(m_);
            sinks_[conn_no] = sink;
        }
        conn->backend_task = core::TaskHandle::spawn(ch->executor(), drain(std::move(rx), sink));
        if (!ChannelTestAccess::add_connection(*ch, conn_no, conn)) co_return Status::err("already exists");
        if (ch->active_protocol() == ActiveProtocol::Guacd) (void)ch->claim_primary_guacd(conn_no);
        co_return Status{};
    }

    static asio::awaitable<void> drain(BackendReceiver rx, std::shared_ptr<FakeBackendConn> sink) {
        for (;;) {
            auto item = co_await rx.recv();
            std::lock_guard lock(sink->m);
            if (!item) {
                sink->closed = true;
                co_return;
            }
            sink->items.push_back(item->is_eof() ? std::string("<EOF>") : item->data.to_string());
        }
    }

    std::vector<Opened> opened() {
        std::lock_guard lock(m_);
        return opened_;
    }
    std::shared_ptr<FakeBackendConn> sink(std::uint32_t n) {
        std::lock_guard lock(m_);
        auto it = sinks_.find(n);
        return it == sinks_.end() ? nullptr : it->second;
    }
    std::vector<std::string> items(std::uint32_t n) {
        auto s = sink(n);
        if (!s) return {};
        std::lock_guard lock(s->m);
        return s->items;
    }
    bool closed(std::uint32_t n) {
        auto s = sink(n);
        if (!s) return false;
        std::lock_guard lock(s->m);
        return s->closed;
    }
    void fail_with(std::string text) {
        std::lock_guard lock(m_);
        fail_with_ = std::move(text);
    }

private:
    std::mutex m_;
    std::vector<Opened> opened_;
    std::map<std::uint32_t, std::shared_ptr<FakeBackendConn>> sinks_;
    std::optional<std::string> fail_with_;
};

// One frame the far end received.
struct Received {
    std::uint32_t conn_no;
    std::optional<ControlMessage> type;  // for conn_no 0
    std::vector<std::uint8_t> data;      // control data after the type, or the payload
    std::string text() const { return std::string(data.begin(), data.end()); }
};

// A channel built over any message pipe, run on the test runtime, with a
// recording backend opener; stopped (bounded) when it goes away. Like a
// tube, it keeps the channel's shutdown latch, close-reason cell and the
// sending side of its inbound queue.
struct TestChannel {
    Runtime& rt;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<Channel> channel;
    std::shared_ptr<core::Latch> shutdown = std::make_shared<core::Latch>();
    std::shared_ptr<CloseReasonCell> close_reason = std::make_shared<CloseReasonCell>();
    std::shared_ptr<InboundSlot> inbound;
    std::atomic<bool> done{false};
    std::optional<ChannelError> result;

    TestChannel(Runtime& r, std::shared_ptr<MessagePipe> pipe, SettingsMap settings, bool server_mode,
                const std::function<void(ChannelInit&)>& tweak = {})
        : rt(r) {
        CaptureLogger::get();
        auto inq = make_inbound_queue();
        ChannelInit init;
        init.channel_id = "chan";
        init.conversation_id = "conv";
        init.client_version = "ms16.5.0";
        init.pipe = pipe;
        init.inbound_rx = std::move(inq.rx);
        init.inbound_slot = inq.slot;
        init.protocol_settings = std::move(settings);
        init.server_mode = server_mode;
        init.hooks.backend = backend;
        init.executor = rt.io.get_executor();
        init.shutdown = shutdown;
        init.close_reason = close_reason;
        if (tweak) tweak(init);
        shutdown = init.shutdown;
        close_reason = init.close_reason;
        inbound = init.inbound_slot;
        auto created = Channel::create(std::move(init));
        if (!created) {
            ADD_FAILURE() << created.message();
            return;
        }
        channel = created.value();
        pipe->on_message(make_channel_message_handler(inq.slot, channel->channel_id(), channel->hooks()));
    }
    ~TestChannel() { stop(); }
    TestChannel(const TestChannel&) = delete;
    TestChannel& operator=(const TestChannel&) = delete;

    void start() {
        auto ch = channel;
        asio::co_spawn(rt.io, [this, ch]() -> asio::awaitable<void> {
            auto r = co_await ch->run();
            result = r;
            done = true;
        }, asio::detached);
    }
    void stop() {
        if (channel && !done) {
            shutdown->set();
            // The run task writes into this fixture when it ends.
            if (!wait_until([&] { return done.load(); }, 8000ms)) {
                ADD_FAILURE() << "channel run did not end after shutdown";
                std::abort();
            }
        }
    }
};

// A channel on one end of an in-memory pipe; the test holds the other end.
struct ChannelUnderTest : TestChannel {
    std::shared_ptr<MemoryPipe> mine, far;

    // What the far end received. Shared with the pipe's handler, which may
    // still run a delivery posted before this fixture went away.
    struct FarInbox {
        std::mutex m;
        std::deque<Received> frames;
        ReceiveBuffer buf;
        FragmentReassembler reassembler{"far", "far"};
        void on_message(Bytes msg);
    };
    std::shared_ptr<FarInbox> far_inbox = std::make_shared<FarInbox>();

    using PipePair = std::pair<std::shared_ptr<MemoryPipe>, std::shared_ptr<MemoryPipe>>;
    static PipePair pipes(Runtime& r, std::shared_ptr<MemoryPipe> given_mine, std::shared_ptr<MemoryPipe> given_far) {
        if (given_mine) return {std::move(given_mine), std::move(given_far)};
        return MemoryPipe::make_pair(r.io.get_executor(), "chan");
    }

    ChannelUnderTest(Runtime& r, SettingsMap settings, bool server_mode = false,
                     std::uint32_t caps = Capabilities::NONE,
                     std::function<void(ChannelInit&)> tweak = {},
                     std::shared_ptr<MemoryPipe> given_mine = nullptr, std::shared_ptr<MemoryPipe> given_far = nullptr)
        : ChannelUnderTest(r, pipes(r, given_mine, given_far), std::move(settings), server_mode, caps, std::move(tweak),
                           given_mine != nullptr) {}

    ~ChannelUnderTest() { stop(); }

private:
    ChannelUnderTest(Runtime& r, PipePair p, SettingsMap settings, bool server_mode, std::uint32_t caps,
                     std::function<void(ChannelInit&)> tweak, bool given)
        : TestChannel(r, p.first, std::move(settings), server_mode,
                      [&](ChannelInit& init) {
                          init.capabilities = Capabilities(caps);
                          init.hooks.metrics_response = [](const Channel& c) {
                              return "{\"conversation_id\":\"" + c.conversation_id() + "\"}";
                          };
                          if (tweak) tweak(init);
                      }),
          mine(p.first),
          far(p.second) {
        if (!given && channel) far->on_message([in = far_inbox](Bytes msg) { in->on_message(std::move(msg)); });
    }

public:
    // Sends raw bytes as one message from the far end.
    void send_raw(Bytes message) {
        rt.run_sync([&]() -> asio::awaitable<void> { (void)co_await far->send(message); });
    }
    void send_control(ControlMessage t, std::vector<std::uint8_t> data) {
        send_raw(Frame::new_control(control_message_code(t), data).encode_with_pool(channel->buffer_pool()));
    }
    void send_data(std::uint32_t conn_no, const std::string& payload) {
        BytesMut b;
        encode_data_frame(b, conn_no, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        send_raw(b.freeze());
    }

    // First received control message of type `t` (waits for it).
    std::optional<Received> wait_for(ControlMessage t, std::chrono::milliseconds limit = 3000ms) {
        std::optional<Received> out;
        wait_until([&] {
            std::lock_guard lock(far_inbox->m);
            auto& frames = far_inbox->frames;
            for (auto it = frames.begin(); it != frames.end(); ++it) {
                if (it->conn_no == 0 && it->type == t) {
                    out = *it;
                    frames.erase(it);
                    return true;
                }
            }
            return false;
        }, limit);
        return out;
    }
    std::size_t count(ControlMessage t) {
        std::lock_guard lock(far_inbox->m);
        std::size_t n = 0;
        for (auto& r : far_inbox->frames)
            if (r.conn_no == 0 && r.type == t) ++n;
        return n;
    }
    std::vector<Received> all() {
        std::lock_guard lock(far_inbox->m);
        return {far_inbox->frames.begin(), far_inbox->frames.end()};
    }
};

inline void ChannelUnderTest::FarInbox::on_message(Bytes msg) {
    std::lock_guard lock(m);
    if (looks_like_fragment(msg.span())) {
        if (auto whole = reassembler.reassemble(msg)) buf.append(*whole);
    } else {
        buf.append(msg);
    }
    for (;;) {
        auto r = try_parse_frame(buf);
        if (!r || !r.value()) break;
        Frame f = std::move(*r.value());
        Received rec{f.conn_no, std::nullopt, {}};
        auto span = f.payload.span();
        if (f.conn_no == 0 && span.size() >= 2) {
            auto t = control_message_from_code(std::uint16_t((span[0] << 8) | span[1]));
            if (t) rec.type = t.value();
            span = span.subspan(2);
        }
        rec.data.assign(span.begin(), span.end());
        frames.push_back(std::move(rec));
    }
}

inline std::vector<std::uint8_t> u32(std::uint32_t v, std::vector<std::uint8_t> tail = {}) {
    tail.insert(tail.begin(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    return tail;
}

inline CloseConnectionData close_of(const Received& r) { return parse_close_connection(r.data); }

// Two channels on one pipe pair: the client registers an accepted connection
// `conn_no` and asks the gateway to open it; success once the gateway holds it.
inline ::testing::AssertionResult open_paired_connection(Runtime& rt, TestChannel& client, TestChannel& gateway,
                                                         std::uint32_t conn_no,
                                                         std::chrono::milliseconds limit = 3000ms) {
    if (ChannelTestAccess::registration_tx(*client.channel).try_send(ServerRegistration{conn_no, nullptr, std::nullopt}) != core::SendResult::Sent)
        return ::testing::AssertionFailure() << "the client refused registration of " << conn_no;
    if (!wait_until([&] { return client.channel->has_connection(conn_no); }))
        return ::testing::AssertionFailure() << "the client never registered " << conn_no;
    Status sent;
    rt.run_sync([&]() -> asio::awaitable<void> {
        const auto open = u32(conn_no);
        sent = co_await ChannelTestAccess::send_control_message(*client.channel, ControlMessage::OpenConnection, open);
    });
    if (!sent.ok()) return ::testing::AssertionFailure() << "OpenConnection not sent: " << sent.message();
    if (!wait_until([&] { return gateway.channel->has_connection(conn_no); }, limit))
        return ::testing::AssertionFailure() << "the gateway never opened " << conn_no;
    return ::testing::AssertionSuccess();
}

}  // namespace nqw::test
