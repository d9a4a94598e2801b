// The tube record without a peer connection: construction, status, the
// small lookups, release, close reasons marked for a restart, metadata,
// close reports and deregistration.
#include <gtest/gtest.h>

#include <cctype>

#include "tube_support.hpp"
#include "common/tube_test_access.hpp"

namespace nqw::tube::test {
namespace {

TEST(TubeRecord, FreshIdIsUuidV4AndGivenIdIsKept) {
    auto t = make_tube();
    ASSERT_TRUE(t);
    const std::string& id = t->id;
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    EXPECT_NE(make_tube()->id, id);
    EXPECT_EQ(make_tube("c", false, nullptr, std::string("given-id"))->id, "given-id");
}

TEST(TubeRecord, StartsInitializingWithEmptyCells) {
    auto t = make_tube(std::nullopt, true);
    EXPECT_EQ(t->get_status(), TubeStatus::Initializing);
    EXPECT_EQ(tube_status_text(t->get_status()), "initializing");
    EXPECT_EQ(t->conversation_or_dash(), "-");
    EXPECT_TRUE(t->is_server_mode);
    EXPECT_FALSE(t->peer_connection());
    EXPECT_FALSE(t->has_channels());
    EXPECT_FALSE(t->is_closing());
    EXPECT_FALSE(t->client_version());
    EXPECT_FALSE(t->get_connection_state());
    EXPECT_FALSE(t->is_inactive_for(std::chrono::milliseconds(0)));  // no peer connection
}

TEST(TubeRecord, StatusValuesNamesAndTerminalSet) {
    struct Case {
        TubeStatus s;
        int value;
        const char* name;
        const char* text;
        bool terminal;
    };
    const Case cases[] = {{TubeStatus::New, 0, "New", "new", false},
                          {TubeStatus::Initializing, 1, "Initializing", "initializing", false},
                          {TubeStatus::Connecting, 2, "Connecting", "connecting", false},
                          {TubeStatus::Active, 3, "Active", "active", false},
                          {TubeStatus::Ready, 4, "Ready", "ready", false},
                          {TubeStatus::Failed, 5, "Failed", "failed", true},
                          {TubeStatus::Closing, 6, "Closing", "closing", true},
                          {TubeStatus::Closed, 7, "Closed", "closed", true},
                          {TubeStatus::Disconnected, 8, "Disconnected", "disconnected", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.s), c.value);
        EXPECT_EQ(fmt::format("{}", c.s), c.name);
        EXPECT_EQ(tube_status_text(c.s), c.text);
        EXPECT_EQ(is_terminal(c.s), c.terminal) << c.name;
    }
}

TEST(TubeRecord, EmptyAndTerminalCountsFailedClosedDisconnectedOnly) {
    auto t = make_tube();
    const std::pair<TubeStatus, bool> cases[] = {{TubeStatus::Ready, false},  {TubeStatus::Failed, true},
                                                 {TubeStatus::Closing, false}, {TubeStatus::Closed, true},
                                                 {TubeStatus::Disconnected, true}};
    for (auto [s, expect] : cases) {
        t->set_status(s);
        EXPECT_EQ(t->is_empty_and_terminal(), expect) << fmt::format("{}", s);
    }
    TubeTestAccess::active_channels(*t).with([](auto& m) { m["conv-1"] = ChannelMetadata{}; });
    EXPECT_TRUE(t->has_channels());
    EXPECT_FALSE(t->is_empty_and_terminal());
}

TEST(TubeRecord, MetricsHandleOnlyWithConversationAndReleasedWithTube) {
    auto& n = fresh_neighbours();
    const int base = n.handles.load();
    {
        auto with = make_tube("conv-m");
        auto without = make_tube(std::nullopt);
        EXPECT_EQ(n.handles.load(), base + 1);
        EXPECT_TRUE(TubeTestAccess::metrics_handle(*with).load());
        EXPECT_FALSE(TubeTestAccess::metrics_handle(*without).load());
    }
    EXPECT_EQ(n.handles.load(), base);
}

TEST(TubeRecord, ReleaseNotifiesChannelsAbortsKeepaliveAndDropsSignalSender) {
    auto sender_state = std::make_shared<int>(0);
    auto notifier = std::make_shared<core::Latch>();
    IoThread io;
    auto keepalive_done = std::make_shared<core::Latch>();
    {
        auto t = make_tube("conv-r", false, [sender_state](SignalMessage) { return true; });
        EXPECT_EQ(sender_state.use_count(), 2);
        TubeTestAccess::channel_shutdown_notifiers(*t).with([&](auto& m) { m["conv-r"] = notifier; });
        auto forever = [](std::shared_ptr<core::Latch> done) -> asio::awaitable<void> {
            struct OnExit {
                std::shared_ptr<core::Latch> d;
                ~OnExit() { d->set(); }
            } guard{done};
            core::Latch never;
            co_await never.wait();
        };
        TubeTestAccess::keepalive_task(*t).store(core::TaskHandle::spawn(io.io().get_executor(), forever(keepalive_done)));
    }
    EXPECT_TRUE(notifier->is_set());
    EXPECT_EQ(sender_state.use_count(), 1);
    EXPECT_TRUE(io.run(keepalive_done->wait_for(std::chrono::seconds(5))));
}

TEST(TubeRecord, ReleaseSkipsABusyKeepaliveCell) {
    IoThread io;
    auto done = std::make_shared<core::Latch>();
    std::shared_ptr<Tube> t = make_tube();
    auto task = [](std::shared_ptr<core::Latch> d) -> asio::awaitable<void> {
        struct OnExit {
            std::shared_ptr<core::Latch> d;
            ~OnExit() { d->set(); }
        } guard{d};
        core::Latch never;
        co_await never.wait();
    };
    auto handle = core::TaskHandle::spawn(io.io().get_executor(), task(done));
    TubeTestAccess::keepalive_task(*t).store(handle);
    // Held by another task while the last handle goes: the step is skipped.
    TubeTestAccess::keepalive_task(*t).with([&](auto&) { t.reset(); });
    EXPECT_FALSE(done->is_set());
    handle.abort();
    EXPECT_TRUE(io.run(done->wait_for(std::chrono::seconds(5))));
}

TEST(TubeRecord, MarkChannelsConnectionLostKeepsCriticalReasons) {
    IoThread io;
    auto t = make_tube();
    struct Case {
        const char* name;
        std::optional<CloseConnectionReason> before, after;
    };
    const Case cases[] = {{"none", std::nullopt, CloseConnectionReason::ConnectionLost},
                          {"normal", CloseConnectionReason::Normal, CloseConnectionReason::ConnectionLost},
                          {"timeout", CloseConnectionReason::Timeout, CloseConnectionReason::ConnectionLost},
                          {"handler", CloseConnectionReason::HandlerError, CloseConnectionReason::ConnectionLost},
                          {"protocol", CloseConnectionReason::ProtocolError, CloseConnectionReason::ProtocolError},
                          {"recording", CloseConnectionReason::ErrorRecording, CloseConnectionReason::ErrorRecording}};
    std::map<std::string, std::shared_ptr<channel::CloseReasonCell>> cells;
    for (const auto& c : cases) {
        auto cell = std::make_shared<channel::CloseReasonCell>();
        if (c.before) cell->store(*c.before);
        cells[c.name] = cell;
    }
    TubeTestAccess::channel_close_reasons(*t).store(cells);
    const auto mark = logs().mark();
    io.run(t->mark_channels_connection_lost());
    for (const auto& c : cases) EXPECT_EQ(cells[c.name]->load(), c.after) << c.name;
    EXPECT_EQ(tube_lines(mark, t->id, "ConnectionLost for ICE restart").size(), 4u);
}

TEST(TubeLookups, ResolveChannelLabelAndKey) {
    auto with = make_tube("conv-x");
    auto without = make_tube(std::nullopt);
    EXPECT_EQ(with->resolve_channel_label("control"), "conv-x");
    EXPECT_EQ(without->resolve_channel_label("control"), std::nullopt);
    EXPECT_EQ(with->resolve_channel_label("other"), "other");
    EXPECT_EQ(with->resolve_channel_label("Control"), "Control");

    std::map<std::string, std::shared_ptr<WebRTCDataChannel>> empty, control_only, both;
    control_only["control"] = nullptr;
    both["control"] = nullptr;
    both["conv-x"] = nullptr;
    struct Case {
        const std::map<std::string, std::shared_ptr<WebRTCDataChannel>>* map;
        const char* name;
        std::optional<std::string> key;
    };
    const Case cases[] = {{&empty, "conv-x", std::nullopt},        {&control_only, "conv-x", "control"},
                          {&control_only, "other", std::nullopt},  {&both, "conv-x", "conv-x"},
                          {&control_only, "control", "control"}};
    for (const auto& c : cases) EXPECT_EQ(resolve_channel_key(*c.map, c.name, "conv-x"), c.key) << c.name;
}

TEST(TubeLookups, GetDataChannelFindsControlByOwnIdWhenNoConversation) {
    auto t = make_tube(std::nullopt);
    TubeTestAccess::data_channels(*t).with([](auto& m) { m["control"] = nullptr; });
    EXPECT_TRUE(t->get_data_channel(t->id).has_value());
    EXPECT_FALSE(t->get_data_channel("unknown").has_value());
}

TEST(TubeLookups, CandidateTypesFromSdp) {
    const std::string sdp =
        "v=0\r\n"
        "a=candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host generation 0\r\n"
        "a=candidate:2 1 udp 1686052607 1.2.3.4 5001 typ\r\n"
        "a=candidate:3 1 udp 41885439 5.6.7.8 3478 typ relay\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=candidate:4 1 udp 1 9.9.9.9 1 typ srflx";
    EXPECT_EQ(extract_candidate_lines(sdp), (std::vector<std::string>{"host", "relay", "srflx"}));
    EXPECT_TRUE(extract_candidate_lines("a=candidate:\nm=audio").empty());
    EXPECT_TRUE(extract_candidate_lines("").empty());
}

TEST(ChannelMetadataRecord, RecordingFlagOnlyFromAJsonBoolean) {
    struct Case {
        const char* name;
        channel::SettingsMap settings;
        bool expect;
    };
    const Case cases[] = {
        {"bool true", {{"guacd_params", {{"recordingenabled", true}}}}, true},
        {"bool false", {{"guacd_params", {{"recordingenabled", false}}}}, false},
        {"string", {{"guacd_params", {{"recordingenabled", "true"}}}}, false},
        {"no key", {{"guacd_params", {{"other", true}}}}, false},
        {"not an object", {{"guacd_params", "recordingenabled"}}, false},
        {"absent", {}, false},
    };
    for (const auto& c : cases) {
        auto md = make_channel_metadata("v1", "tok", "cfg", c.settings);
        EXPECT_EQ(md.recording_enabled, c.expect) << c.name;
        EXPECT_EQ(md.client_version, "v1");
    }
}

TEST(CloseReports, TestConfigurationMarkerNeedsTheUnderscoreAndMore) {
    const std::pair<const char*, bool> cases[] = {{"TEST_MODE_QZV_CONFIG_", true},
                                                  {"TEST_MODE_QZV_CONFIG_x", true},
                                                  {"TEST_MODE_QZV_CONFIG", false},
                                                  {"TEST_MODE_QZV_CONFIGX", false},
                                                  {"", false},
                                                  {"{\"clientId\":1}", false}};
    for (auto [cfg, expect] : cases) EXPECT_EQ(is_tube_test_config(cfg), expect) << cfg;
}

// A channel registered on a client-mode tube with the given metadata.
struct CloseCallbackCase {
    const char* name;
    std::optional<ChannelMetadata> entry;
    TubeStatus status;
    bool server_mode;
    bool router_fails;
    bool expect_ok, expect_settled, expect_report;
    const char* expect_line;
};

TEST(CloseReports, ConnectionCloseCallbackDecisions) {
    const ChannelMetadata full{"v9", std::string("cb-tok"), std::string("{\"cfg\":1}"), false};
    auto with = [&](auto f) {
        ChannelMetadata m = full;
        f(m);
        return std::optional<ChannelMetadata>(m);
    };
    const CloseCallbackCase cases[] = {
        {"sent", full, TubeStatus::Ready, false, false, true, true, true, "Connection close callback sent successfully"},
        {"disconnected still reports", full, TubeStatus::Disconnected, false, false, true, true, true, "sent successfully"},
        {"recording", with([](auto& m) { m.recording_enabled = true; }), TubeStatus::Ready, false, false, true, true, false,
         "recordings are enabled"},
        {"failed", full, TubeStatus::Failed, false, false, true, true, false, "status: Failed"},
        {"closing", full, TubeStatus::Closing, false, false, true, true, false, "status: Closing"},
        {"closed", full, TubeStatus::Closed, false, false, true, true, false, "status: Closed"},
        {"server mode", full, TubeStatus::Ready, true, false, true, true, false, nullptr},
        {"not registered", std::nullopt, TubeStatus::Ready, false, false, true, false, false, "Channel not found"},
        {"no token", with([](auto& m) { m.callback_token.reset(); }), TubeStatus::Ready, false, false, true, false, false,
         "missing qzv_config or callback_token"},
        {"no config", with([](auto& m) { m.qzv_config.reset(); }), TubeStatus::Ready, false, false, true, false, false,
         "missing qzv_config or callback_token"},
        {"test config", with([](auto& m) { m.qzv_config = "TEST_MODE_QZV_CONFIG_1"; }), TubeStatus::Ready, false, false,
         true, true, false, "TEST MODE: Skipping connection_close callback"},
        {"bare marker goes to the router", with([](auto& m) { m.qzv_config = "TEST_MODE_QZV_CONFIG"; }),
         TubeStatus::Ready, false, false, true, true, true, "sent successfully"},
        {"router fails", full, TubeStatus::Ready, false, true, false, false, true, "Error sending connection close callback: down"},
    };
    IoThread io;
    for (const auto& c : cases) {
        auto& n = fresh_neighbours();
        if (c.router_fails) n.router_error = std::string("down");
        auto t = make_tube("conv-c", c.server_mode);
        t->set_status(c.status);
        if (c.entry) TubeTestAccess::active_channels(*t).with([&](auto& m) { m["chan"] = *c.entry; });
        const auto mark = logs().mark();
        auto r = io.run(send_connection_close_callback(t, "chan"));
        ASSERT_EQ(r.ok(), c.expect_ok) << c.name;
        if (r.ok()) {
            EXPECT_EQ(r.value(), c.expect_settled) << c.name;
        } else {
            EXPECT_EQ(r.error().message, "Failed to send connection close callback: down");
        }
        ASSERT_EQ(n.report_count(), c.expect_report ? 1u : 0u) << c.name;
        if (c.expect_report) {
            const Report rep = n.read<Report>([&] { return n.reports[0]; });
            EXPECT_EQ(rep.state, "connection_close");
            EXPECT_EQ(rep.token, "cb-tok");
            EXPECT_EQ(rep.terminated, std::optional<bool>(true));
            EXPECT_EQ(rep.client_version, "v9");
        }
        if (c.expect_line) {
            EXPECT_EQ(tube_lines(mark, t->id, c.expect_line).size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(tube_lines(mark, t->id, "").empty()) << c.name;
        }
    }
}

TEST(CloseReports, DataChannelCloseReportPathsAndTestModeLogHidesTheConfig) {
    struct Case {
        const char* name;
        std::string qzv;
        bool server_mode, router_fails, expect_report;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"sent", "{\"cfg\":1}", false, false, true, {"Data channel 'lbl' closed", "Connection close callback sent successfully"}},
        {"server mode", "{\"cfg\":1}", true, false, false, {"Data channel 'lbl' closed"}},
        {"test mode", "TEST_MODE_QZV_CONFIG_{\"privateKey\":\"PRIVATE-KEY-TEXT\"}", false, false, false,
         {"TEST MODE: Skipping report_connection_close for qzv_config: TEST_MODE_QZV_CONFIG_..."}},
        {"router fails", "{\"cfg\":1}", false, true, true,
         {"Error sending connection close callback: boom", "Failed to report connection close: boom"}},
    };
    IoThread io;
    for (const auto& c : cases) {
        auto& n = fresh_neighbours();
        if (c.router_fails) n.router_error = "boom";
        auto t = make_tube("conv-d", c.server_mode);
        const auto mark = logs().mark();
        io.run(report_data_channel_close("lbl", c.qzv, "tok", "v2", t));
        EXPECT_EQ(n.report_count(), c.expect_report ? 1u : 0u) << c.name;
        for (const char* line : c.lines) EXPECT_EQ(tube_lines(mark, t->id, line).size(), 1u) << c.name << ": " << line;
        for (const auto& r : logs().all_since(mark))
            EXPECT_EQ(r.message.find("PRIVATE-KEY-TEXT"), std::string::npos) << r.message;
    }
}

TEST(Deregistration, RemovesOnceUnregistersMetricsAndNotifiers) {
    auto& n = fresh_neighbours();
    IoThread io;
    auto t = make_tube("conv-g");
    TubeTestAccess::active_channels(*t).with([](auto& m) {
        m["a"] = ChannelMetadata{};
        m["b"] = ChannelMetadata{};
    });
    TubeTestAccess::channel_shutdown_notifiers(*t).with([](auto& m) { m["a"] = std::make_shared<core::Latch>(); });
    const auto mark = logs().mark();
    io.run(t->deregister_channel("a", false));
    io.run(t->deregister_channel("a", false));
    io.run(t->remove_shutdown_notifier("a"));
    io.run(t->remove_shutdown_notifier("a"));
    EXPECT_TRUE(t->has_channels());
    EXPECT_EQ(n.read<std::vector<std::string>>([&] { return n.unregistered; }), std::vector<std::string>{"a"});
    EXPECT_EQ(tube_lines(mark, t->id, "Deregistered channel from tube").size(), 1u);
    EXPECT_EQ(tube_lines(mark, t->id, "Attempted to deregister channel that wasn't registered").size(), 1u);
    EXPECT_EQ(tube_lines(mark, t->id, "Removed shutdown notifier for channel").size(), 1u);
    EXPECT_EQ(tube_lines(mark, t->id, "No shutdown signal found to remove for channel").size(), 1u);
    // No peer connection: the last channel leaving starts nothing.
    io.run(t->deregister_channel("b", false));
    EXPECT_FALSE(t->has_channels());
    EXPECT_TRUE(tube_lines(mark, t->id, "auto-closing to prevent zombie").empty());
}

TEST(Deregistration, ZombieTaskChecksTheRegistryAndNewChannels) {
    IoThread io;
    struct Case {
        const char* name;
        bool registered, has_channel;
        std::size_t closes;
        const char* line;
    };
    const Case cases[] = {{"gone from the registry", false, false, 0, nullptr},
                          {"new channel arrived", true, true, 0, "Auto-close cancelled"},
                          {"still empty", true, false, 1, nullptr}};
    for (const auto& c : cases) {
        auto& n = fresh_neighbours();
        auto t = make_tube("conv-z");
        if (c.registered) n.registered = t;
        if (c.has_channel) TubeTestAccess::active_channels(*t).with([](auto& m) { m["x"] = ChannelMetadata{}; });
        const auto mark = logs().mark();
        io.run(auto_close_zombie_tube(t->id));
        EXPECT_EQ(n.close_count(), c.closes) << c.name;
        if (c.line) {
            EXPECT_EQ(tube_lines(mark, t->id, c.line).size(), 1u) << c.name;
        }
        n.registered.reset();
    }
}

TEST(IceStateHandlers, GatheringTimesReachMetricsOnlyWithAConversation) {
    auto& n = fresh_neighbours();
    IoThread io;
    using G = webrtc::stack::IceGatheringState;
    for (G g : {G::New, G::Gathering, G::Complete}) {
        io.run(tube_ice_gathering_state_handler("t-g", std::string("conv-ice"), g));
        io.run(tube_ice_gathering_state_handler("t-g", std::nullopt, g));
    }
    auto starts = n.read<std::vector<std::pair<std::string, double>>>([&] { return n.gathering_start; });
    auto completes = n.read<std::vector<std::pair<std::string, double>>>([&] { return n.gathering_complete; });
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(starts[0].first, "conv-ice");
    // Wall-clock milliseconds since the epoch: well past 2020.
    EXPECT_GT(starts[0].second, 1.5e12);
    EXPECT_GE(completes[0].second, starts[0].second);
}

}  // namespace
}  // namespace nqw::tube::test
