// Built-in handler sessions on a guacd channel: which route an OpenConnection
// takes, and both handler interfaces carrying data to and from the far end.
#include <gtest/gtest.h>

#include "handler_support.hpp"

namespace nqw::test {
namespace {

std::string refusal_line(const std::string& why) {
    return "Session requested drelm but " + why + " (channel: chan, conversation_id: conv, conn: 1). Refusing to fall back to external guacd: the client is running a drelm viewer and would render nothing.";
}
const std::string kNoRegistry = "this build has no built-in handler registry (the 'builtin-handlers' feature is disabled)";

struct SessionParts {
    Runtime rt;
    TestRegistry reg;
};

// A guacd channel asking for a built-in session of `type`, with both test
// handlers registered; the channel goes before its runtime.
struct SessionChannel : SessionParts, HandlerChannel {
    explicit SessionChannel(const std::string& type)
        : HandlerChannel(rt, drelm_settings(type, "true"), reg.registry) {}
    // The probe of the handler a session of `type` runs.
    std::shared_ptr<Probe> probe(const std::string& type) const { return type == "rdp" ? reg.rdp : reg.vnc; }
    // True once the channel answered OpenConnection for `conn_no` with ConnectionOpened.
    bool open(std::uint32_t conn_no) {
        (*this)->send_control(ControlMessage::OpenConnection, u32(conn_no));
        return static_cast<bool>((*this)->wait_for(ControlMessage::ConnectionOpened));
    }
};

TEST(HandlerRoute, DecisionTable) {
    enum class Route { Guacd, Session, Refused, StartFailed };
    struct Case {
        const char* name;
        std::optional<std::string> use_drelm;
        bool registry;
        const char* type;
        Route route;
        bool type_unknown = false;
    };
    const std::vector<Case> cases = {
        {"exactly true starts a session", "true", true, "rdp", Route::Session},
        {"capitalised is not a request", "True", true, "rdp", Route::Guacd},
        {"one is not a request", "1", true, "rdp", Route::Guacd},
        {"false is not a request", "false", true, "rdp", Route::Guacd},
        {"absent is not a request", std::nullopt, true, "rdp", Route::Guacd},
        {"no registry refuses", "true", false, "rdp", Route::Refused},
        {"no registry, not requested", std::nullopt, false, "rdp", Route::Guacd},
        {"no handler for the protocol", "true", true, "ssh", Route::StartFailed},
        {"unknown conversation type refuses", "true", true, "rdp", Route::Refused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogger::get().clear();
        Runtime rt;
        TestRegistry reg;
        HandlerChannel h(rt, drelm_settings(c.type, c.use_drelm), c.registry ? reg.registry : nullptr);
        // Settings always name the type of a guacd channel; forget it here.
        if (c.type_unknown) ChannelTestAccess::config(*h->channel).conversation_type.reset();
        h->send_control(ControlMessage::OpenConnection, u32(1));
        auto& log = CaptureLogger::get();
        const std::string why = c.type_unknown ? "the conversation type is unknown" : kNoRegistry;
        switch (c.route) {
            case Route::Guacd: {
                ASSERT_TRUE(h->wait_for(ControlMessage::ConnectionOpened));
                ASSERT_EQ(h->backend->opened().size(), 1u);
                EXPECT_EQ(h->backend->opened()[0].protocol, ActiveProtocol::Guacd);
                EXPECT_EQ(reg.rdp->run_count(), 0);
                break;
            }
            case Route::Session: {
                ASSERT_TRUE(h->wait_for(ControlMessage::ConnectionOpened));
                EXPECT_TRUE(wait_until([&] { return reg.rdp->run_count() == 1; }));
                EXPECT_TRUE(h->backend->opened().empty());
                EXPECT_EQ(h->count(ControlMessage::CloseConnection), 0u);
                EXPECT_TRUE(log.any_contains("Handler spawned successfully, sending ConnectionOpened (channel: chan, conversation_id: conv, conn: 1)"));
                break;
            }
            case Route::Refused:
            case Route::StartFailed: {
                auto close = h->wait_for(ControlMessage::CloseConnection);
                ASSERT_TRUE(close);
                EXPECT_EQ(close->data.size(), 5u);  // no message part
                EXPECT_EQ(close_of(*close).conn_no, 1u);
                EXPECT_EQ(close_of(*close).reason, CloseConnectionReason::ConnectionFailed);
                EXPECT_EQ(h->count(ControlMessage::ConnectionOpened), 0u);
                EXPECT_TRUE(h->backend->opened().empty());
                EXPECT_EQ(reg.rdp->run_count() + reg.vnc->run_count(), 0);
                if (c.route == Route::Refused) {
                    EXPECT_TRUE(log.any_contains(refusal_line(why)));
                    EXPECT_TRUE(wait_until([&] { return log.any_contains("error: drelm requested but unavailable: " + why + ")"); }));
                } else {
                    EXPECT_TRUE(log.any_contains("Handler failed to start (channel: chan, conversation_id: conv, conn: 1): No handler registered for protocol: ssh"));
                    EXPECT_TRUE(wait_until([&] { return log.any_contains("error: No handler registered for protocol: ssh)"); }));
                }
                break;
            }
        }
        // The channel serves the next frame after a refused OpenConnection.
        h->send_control(ControlMessage::Ping, u32(0));
        EXPECT_TRUE(h->wait_for(ControlMessage::Pong));
    }
}

TEST(HandlerSession, ParamsLineNamesWithoutValues) {
    CaptureLogger::get().clear();
    SessionChannel h("rdp");
    ASSERT_TRUE(h.open(1));
    ASSERT_TRUE(wait_until([&] { return h.reg.rdp->run_count() == 1; }));
    // The handler itself gets the values.
    {
        std::lock_guard lock(h.reg.rdp->m);
        EXPECT_EQ(h.reg.rdp->params.at("hostname"), "desk.internal");
        EXPECT_EQ(h.reg.rdp->params.at("password"), "s3cret-pw");
        EXPECT_EQ(h.reg.rdp->params.at("use_drelm"), "true");
    }
    auto& log = CaptureLogger::get();
    EXPECT_TRUE(log.any_contains("Channel(chan): Handler params: [\"hostname\", \"password\", \"protocol\", \"use_drelm\"] (conversation_id: conv)"));
    EXPECT_FALSE(log.any_contains("desk.internal"));
    EXPECT_FALSE(log.any_contains("s3cret-pw"));
    EXPECT_TRUE(log.any_contains("Channel(chan): Invoking built-in handler for protocol 'rdp' (conversation_id: conv, conn_no: 1)"));
    EXPECT_TRUE(log.any_contains("Channel(chan): Using channel-based interface (fallback) for protocol: rdp (conversation_id: conv)"));
}

// Both interfaces: the greeting, an echo of the far end's data, and the end
// of the session with its closure notice when the handler returns.
TEST(HandlerSession, DataBothWaysUntilTheHandlerReturns) {
    struct Case {
        const char* type;
        std::string greeting, echo;
        std::size_t monitored_tasks;
        std::string ended;
    };
    const std::vector<Case> cases = {
        {"rdp", "hello", "echo:ping", 1, "Channel-based handler session ended for protocol: rdp (channel: chan, conversation_id: conv)"},
        {"vnc", " hello", " echo:ping", 2, "Event-based handler session ended for protocol: vnc (channel: chan, conversation_id: conv)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CaptureLogger::get().clear();
        SessionChannel h(c.type);
        auto probe = h.probe(c.type);
        ASSERT_TRUE(h.open(7));
        ASSERT_TRUE(h.wait_data(7, c.greeting));
        h->send_data(7, "ping");
        ASSERT_TRUE(h.wait_data(7, c.echo));
        EXPECT_EQ(probe->seen(), std::vector<std::string>{"ping"});
        h->send_data(7, "quit");
        ASSERT_TRUE(h.tasks_done(c.monitored_tasks));
        auto& log = CaptureLogger::get();
        EXPECT_TRUE(wait_until([&] { return log.any_contains(c.ended); }));
        EXPECT_TRUE(wait_until([&] {
            return log.any_contains("Connection task reported exit to Channel run loop. (channel_id: chan, conversation_id: conv, conn_no: 7)");
        }));
        EXPECT_FALSE(ChannelTestAccess::has_handler_sender(*h->channel, 7));
        // Data for the ended session finds no handler and no connection.
        h->send_data(7, "late");
        EXPECT_TRUE(wait_until([&] { return log.any_contains("Connection not found for forwarding data, data lost (channel_id: chan, conn_no: 7)"); }));
        EXPECT_EQ(probe->seen().size(), 2u);
        EXPECT_EQ(h->count(ControlMessage::CloseConnection), 0u);
    }
}

TEST(HandlerSession, ChannelBasedEndsAndCountsItsOutput) {
    CaptureLogger::get().clear();
    SessionChannel h("rdp");
    ASSERT_TRUE(h.open(3));
    h->send_data(3, "ab");
    ASSERT_TRUE(h.wait_data(3, "echo:ab"));
    h->send_data(3, "fail");
    ASSERT_TRUE(h.tasks_done(1));
    auto& log = CaptureLogger::get();
    EXPECT_TRUE(log.any_contains("Channel-based handler failed: rdp - Protocol error: bad input (channel: chan, conversation_id: conv)"));
    // "hello" and "echo:ab": 2 messages, 12 bytes.
    EXPECT_TRUE(log.any_contains("Handler outbound task ended (total messages: 2, total bytes: 12, channel: chan, conversation_id: conv)"));
    EXPECT_TRUE(log.any_contains("Channel-based handler session ended for protocol: rdp"));
    // A failed run sends no CloseConnection of its own.
    EXPECT_EQ(h->count(ControlMessage::CloseConnection), 0u);
}

TEST(HandlerSession, PeerCloseEndsTheSession) {
    for (const char* type : {"rdp", "vnc"}) {
        SCOPED_TRACE(type);
        SessionChannel h(type);
        auto probe = h.probe(type);
        ASSERT_TRUE(h.open(2));
        ASSERT_TRUE(wait_until([&] { return probe->run_count() == 1; }));
        h->send_control(ControlMessage::CloseConnection, u32(2, {0}));
        EXPECT_TRUE(wait_until([&] { return probe->saw_close(); }, 10000ms));
        EXPECT_TRUE(h.tasks_done(std::string(type) == "rdp" ? 1 : 2));
    }
}

TEST(HandlerSession, SendFailureEndsTheOutboundTask) {
    CaptureLogger::get().clear();
    SessionChannel h("rdp");
    ASSERT_TRUE(h.open(4));
    ASSERT_TRUE(h.wait_data(4, "hello"));
    h->mine->fail_next_sends(1);
    h->send_data(4, "x");
    auto& log = CaptureLogger::get();
    ASSERT_TRUE(wait_until([&] { return log.any_contains("Failed to send handler message #2 to WebRTC: Failed to send data: "); }));
    EXPECT_TRUE(wait_until([&] { return log.any_contains("Handler outbound task ended (total messages: 2, total bytes: 11"); }));
    // The handler learns of it at its next output and the session ends.
    h->send_data(4, "y");
    EXPECT_TRUE(h.tasks_done(1));
}

TEST(HandlerSession, VerboseOutboundPreview) {
    auto& log = CaptureLogger::get();
    log.clear();
    log::set_max_level(log::LevelFilter::Trace);
    log::set_verbose(true);
    {
        SessionChannel h("rdp");
        ASSERT_TRUE(h.open(5));
        h->send_data(5, "big:100");
        ASSERT_TRUE(h.wait_data(5, std::string(100, 'a')));
        EXPECT_TRUE(wait_until([&] { return log.any_contains("Handler \u2192 WebRTC: message #1 (5 bytes): hello... (channel: chan, conversation_id: conv)"); }));
        EXPECT_TRUE(wait_until([&] {
            return log.any_contains("Handler \u2192 WebRTC: message #2 (100 bytes): " + std::string(60, 'a') + "... (channel");
        }));
        EXPECT_TRUE(wait_until([&] { return log.any_contains("Handler message #2 sent to WebRTC successfully (channel: chan, conversation_id: conv)"); }));
        h->send_data(5, "quit");
        ASSERT_TRUE(h.tasks_done(1));
        EXPECT_TRUE(wait_until([&] { return log.any_contains("Channel-based handler cleanup task completed normally (channel: chan, conversation_id: conv)"); }));
    }
    log::set_verbose(false);
    log::set_max_level(log::LevelFilter::Debug);
}

TEST(HandlerSession, MonitorReportsAPanickingHandler) {
    auto& log = CaptureLogger::get();
    log.clear();
    log::set_verbose(true);
    {
        SessionChannel h("vnc");
        ASSERT_TRUE(h.open(6));
        h->send_data(6, "panic");
        ASSERT_TRUE(h.tasks_done(2));
        EXPECT_TRUE(log.any_contains("Event-based handler task panicked or was cancelled: task panicked: boom (channel: chan, conversation_id: conv)"));
        // The sink went with the failed task, so the sender drained and ended.
        EXPECT_TRUE(log.any_contains("Handler sender task completed normally (channel: chan, conversation_id: conv)"));
    }
    log::set_verbose(false);
}

// Each event's effect on the wire and on the channel.
TEST(HandlerEvents, EffectOnTheWire) {
    struct Case {
        const char* command;
        std::optional<CloseConnectionReason> close_reason;  // nothing: no CloseConnection
        std::string log_line;
        std::optional<std::string> data;  // a data frame it causes
    };
    const std::vector<Case> cases = {
        {"error", CloseConnectionReason::HandlerError, "Handler error (channel: chan, conversation_id: conv, conn: 9): display lost (code: None)", std::nullopt},
        {"error7", CloseConnectionReason::HandlerError, "Handler error (channel: chan, conversation_id: conv, conn: 9): display lost (code: Some(7))", std::nullopt},
        {"disconnect", CloseConnectionReason::Normal, "Handler disconnect (channel: chan, conversation_id: conv, conn: 9): user logged off", std::nullopt},
        {"threat", CloseConnectionReason::SecurityThreat, "THREAT DETECTED (channel: chan, conversation_id: conv, conn: 9): [high] keystroke pattern", std::nullopt},
        {"ready", std::nullopt, "Handler ready (channel: chan, conversation_id: conv, conn: 9, connection_id: session-42)", std::nullopt},
        {"size", std::nullopt, "", std::nullopt},
        {"instr", std::nullopt, "Received Instruction event (should use send_instruction): 7 bytes (channel: chan, conversation_id: conv, conn: 9)", "4.sync;"},
    };
    const std::string notice = "Connection task reported exit to Channel run loop. (channel_id: chan, conversation_id: conv, conn_no: 9)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto& log = CaptureLogger::get();
        log.clear();
        SessionChannel h("vnc");
        ASSERT_TRUE(h.open(9));
        h->send_data(9, c.command);
        // An echo after the command: the event was dispatched by then.
        h->send_data(9, "after");
        ASSERT_TRUE(h.wait_data(9, " echo:after"));
        if (!c.log_line.empty()) {
            EXPECT_TRUE(wait_until([&] { return log.any_contains(c.log_line); }));
        }
        if (c.data) {
            EXPECT_TRUE(h.wait_data(9, *c.data));
        }
        if (c.close_reason) {
            auto close = h->wait_for(ControlMessage::CloseConnection, 5000ms);
            ASSERT_TRUE(close);
            EXPECT_EQ(close->data.size(), 5u);
            EXPECT_EQ(close_of(*close).conn_no, 9u);
            EXPECT_EQ(close_of(*close).reason, *c.close_reason);
            EXPECT_TRUE(wait_until([&] { return log.any_contains(notice); }));
        } else {
            // The session is still served and nothing closed it.
            h->send_data(9, "again");
            ASSERT_TRUE(h.wait_data(9, " echo:again"));
            EXPECT_EQ(h->count(ControlMessage::CloseConnection), 0u);
            EXPECT_FALSE(log.any_contains(notice));
        }
        if (std::string(c.command) == "threat") {
            EXPECT_TRUE(wait_until([&] { return h->close_reason->load() == CloseConnectionReason::SecurityThreat; }));
        }
    }
}

}  // namespace
}  // namespace nqw::test
