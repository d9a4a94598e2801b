#pragma once
// Test handlers for both interfaces, driven by what the far end sends on
// their connection, and a guacd channel set up to ask for them.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/channel_support.hpp"
#include "channel/handlers/handler_sessions.hpp"

namespace nqw::test {

// What a test handler saw.
struct Probe {
    std::mutex m;
    int runs = 0;
    HandlerParams params;
    std::vector<std::string> inputs;
    bool input_closed = false;

    void started(const HandlerParams& p) {
        std::lock_guard lock(m);
        ++runs;
        params = p;
    }
    void got(const Bytes& b) {
        std::lock_guard lock(m);
        inputs.push_back(b.to_string());
    }
    void closed() {
        std::lock_guard lock(m);
        input_closed = true;
    }
    int run_count() {
        std::lock_guard lock(m);
        return runs;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(m);
        return inputs;
    }
    bool saw_close() {
        std::lock_guard lock(m);
        return input_closed;
    }
};

inline Bytes bytes_of(const std::string& s) { return Bytes::copy_from(std::string_view(s)); }

// The next input as text, recorded on `p`; nothing once the input closed
// (recorded too) or at "quit".
inline asio::awaitable<std::optional<std::string>> next_command(core::QueueRx<Bytes>& input, Probe& p) {
    auto item = co_await input.recv();
    if (!item) {
        p.closed();
        co_return std::nullopt;
    }
    p.got(*item);
    std::string text = item->to_string();
    if (text == "quit") co_return std::nullopt;
    co_return text;
}

// Channel-based: greets with "hello", echoes every input as "echo:<input>";
// "quit" returns, "fail" returns an error, "panic" throws; a closed output
// ends the run.
class ChannelTestHandler : public ProtocolHandler {
public:
    explicit ChannelTestHandler(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    asio::awaitable<HandlerResult> run(HandlerParams params, core::QueueTx<Bytes> output, core::QueueRx<Bytes> input,
                                       HandlerExtra) override {
        auto p = probe;
        p->started(params);
        Bytes hello = bytes_of("hello");
        co_await output.send(std::move(hello));
        for (;;) {
            std::optional<std::string> next = co_await next_command(input, *p);
            if (!next) co_return std::nullopt;
            const std::string& text = *next;
            if (text == "fail") co_return handlers::HandlerError(handlers::HandlerError::Kind::ProtocolError, "bad input");
            if (text == "panic") throw std::runtime_error("boom");
            if (text.rfind("big:", 0) == 0) {
                Bytes big = bytes_of(std::string(std::stoul(text.substr(4)), 'a'));
                const bool sent = co_await output.async_send(std::move(big));
                if (!sent) co_return std::nullopt;
                continue;
            }
            Bytes echo = bytes_of("echo:" + text);
            // The outbound task is gone: nothing more can reach the far end.
            const bool sent = co_await output.async_send(std::move(echo));
            if (!sent) co_return std::nullopt;
        }
    }
    std::shared_ptr<Probe> probe;
};

// Event-based: greets through send_instruction, echoes the same way, and
// turns commands into events: "error", "error7", "disconnect", "threat",
// "ready", "size", "instr"; "quit" returns, "panic" throws.
class EventTestInterface : public EventHandlerInterface {
public:
    explicit EventTestInterface(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    asio::awaitable<HandlerResult> run(HandlerParams params, std::shared_ptr<HandlerEventSink> sink,
                                       core::QueueRx<Bytes> input, HandlerExtra) override {
        auto p = probe;
        p->started(params);
        Bytes hello = bytes_of(" hello");
        (void)co_await sink->send_instruction(std::move(hello));
        for (;;) {
            std::optional<std::string> next = co_await next_command(input, *p);
            if (!next) co_return std::nullopt;
            const std::string& text = *next;
            if (text == "panic") throw std::runtime_error("boom");
            if (text == "error") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Error{"display lost", std::nullopt}});
            } else if (text == "error7") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Error{"display lost", 7}});
            } else if (text == "disconnect") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Disconnect{"user logged off"}});
            } else if (text == "threat") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::ThreatDetected{"high", "keystroke pattern"}});
            } else if (text == "ready") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Ready{"session-42"}});
            } else if (text == "size") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::SizeChange{1920, 1080}});
            } else if (text == "instr") {
                sink->dispatch_handler_event(HandlerEvent{HandlerEvent::Instruction{bytes_of("4.sync;")}});
            } else {
                Bytes echo = bytes_of(" echo:" + text);
                (void)co_await sink->send_instruction(std::move(echo));
            }
        }
    }
    std::shared_ptr<Probe> probe;
};

class EventTestHandler : public ProtocolHandler {
public:
    explicit EventTestHandler(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    asio::awaitable<HandlerResult> run(HandlerParams, core::QueueTx<Bytes>, core::QueueRx<Bytes>, HandlerExtra) override {
        ADD_FAILURE() << "channel-based run called on an event-based handler";
        co_return std::nullopt;
    }
    std::shared_ptr<EventHandlerInterface> event_interface() override {
        return std::make_shared<EventTestInterface>(probe);
    }
    std::shared_ptr<Probe> probe;
};

// "rdp" runs the channel-based handler, "vnc" the event-based one.
struct TestRegistry {
    std::shared_ptr<Probe> rdp = std::make_shared<Probe>();
    std::shared_ptr<Probe> vnc = std::make_shared<Probe>();
    std::shared_ptr<HandlerRegistry> registry = std::make_shared<HandlerRegistry>();
    TestRegistry() {
        registry->register_handler("rdp", std::make_shared<ChannelTestHandler>(rdp));
        registry->register_handler("vnc", std::make_shared<EventTestHandler>(vnc));
    }
};

inline SettingsMap drelm_settings(const std::string& type, std::optional<std::string> use_drelm) {
    nlohmann::json params = {{"hostname", "desk.internal"}, {"password", "s3cret-pw"}};
    if (use_drelm) params["use_drelm"] = *use_drelm;
    return {{"conversationType", type},
            {"guacd", {{"guacd_host", "127.0.0.1"}, {"guacd_port", 4822}}},
            {"guacd_params", params}};
}

// A guacd channel with the given registry (none: no registry) whose
// session tasks report their ends on `done`.
struct HandlerChannel {
    core::QueueRx<HandlerTaskDone> done;
    std::unique_ptr<ChannelUnderTest> t;

    HandlerChannel(Runtime& rt, SettingsMap settings, std::shared_ptr<HandlerRegistry> registry) {
        auto [done_tx, done_rx] = core::make_queue<HandlerTaskDone>();
        done = std::move(done_rx);
        auto tx = std::make_shared<core::QueueTx<HandlerTaskDone>>(std::move(done_tx));
        t = std::make_unique<ChannelUnderTest>(rt, std::move(settings), false, Capabilities::NONE,
                                               [registry, tx](ChannelInit& init) {
                                                   init.handler_registry = registry;
                                                   init.handler_done_tx = *tx;
                                               });
        t->start();
    }
    // The channel goes first; its sessions then see their input close and
    // end, and every task of theirs is over before the runtime goes.
    ~HandlerChannel() {
        t.reset();
        EXPECT_TRUE(wait_until([&] {
            HandlerTaskDone d;
            while (done.try_recv(d) == core::PollState::Item) {
            }
            return done.is_closed();
        }, 10000ms)) << "session tasks still running at the end of the test";
    }
    ChannelUnderTest& operator*() { return *t; }
    ChannelUnderTest* operator->() { return t.get(); }

    // Waits until `n` session tasks reported their end.
    bool tasks_done(std::size_t n, std::chrono::milliseconds limit = 10000ms) {
        std::size_t seen = 0;
        return wait_until([&] {
            HandlerTaskDone d;
            while (done.try_recv(d) == core::PollState::Item) ++seen;
            return seen >= n;
        }, limit);
    }

    // Payloads of the data frames the far end received on `conn_no`.
    std::vector<std::string> data(std::uint32_t conn_no) {
        std::vector<std::string> out;
        for (auto& r : t->all())
            if (r.conn_no == conn_no) out.push_back(r.text());
        return out;
    }
    // A connection carries a byte stream: the sender may put writes queued
    // together into one frame, so `payload` is looked for in the stream.
    bool wait_data(std::uint32_t conn_no, const std::string& payload, std::chrono::milliseconds limit = 5000ms) {
        return wait_until([&] {
            std::string stream;
            for (auto& d : data(conn_no)) stream += d;
            return stream.find(payload) != std::string::npos;
        }, limit);
    }
};

}  // namespace nqw::test
