// The channel's watch over its pipe's open, close and error events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "channel_support.hpp"

namespace nqw::test {
namespace {

SettingsMap guacd() { return {{"conversationType", "vnc"}}; }

TEST(ChannelStateMonitor, OpenThenCloseAreLoggedAndCloseEndsTheLoop) {
    Runtime rt;
    auto [a, b] = MemoryPipe::make_pair(rt.io.get_executor(), "chan", /*open=*/false);
    ChannelUnderTest t(rt, guacd(), /*server_mode=*/true, 0, {}, a, b);
    CaptureLogger::get().clear();
    t.start();
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Channel WebRTC state change monitoring set up."); }));
    a->open();
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Endpoint WebRTC state changed: Connecting -> Open (channel_id: chan"); }));
    EXPECT_TRUE(ChannelTestAccess::pipe_opened(*t.channel));
    a->close();
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Endpoint WebRTC state changed: Open -> Closed"); }));
    EXPECT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Endpoint WebRTC state, stopping state monitoring task. (channel_id: chan, conversation_id: conv, state: Closed)"); }));
    // The close took the intake's sender away: the run loop ends.
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    // A Guacd channel that was not closing saw an unexpected close.
    EXPECT_TRUE(ChannelTestAccess::closed_unexpectedly(*t.channel));
}

TEST(ChannelStateMonitor, ErrorStopsTheMonitorAndLaterNoticesWarn) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}}, /*server_mode=*/true);
    CaptureLogger::get().clear();
    t.start();
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Channel WebRTC state change monitoring set up."); }));
    t.mine->inject_error("ice failed");
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Endpoint WebRTC state changed: Open -> Error: ice failed"); }));
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("state: Error: ice failed)"); }));
    t.mine->close();
    EXPECT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Failed to send close state notification (channel_id: chan, conversation_id: conv, error: channel closed)"); }));
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    EXPECT_FALSE(ChannelTestAccess::closed_unexpectedly(*t.channel));  // not a Guacd channel
}

// The pipe raises its events one after another on one thread; the monitor
// must take them in that order, so an error never overtakes the opens
// before it. Many channels, so that a reorder shows.
TEST(ChannelStateMonitor, NotesOfOneChannelArriveInTheirOrder) {
    Runtime rt;
    constexpr int kChannels = 200;
    constexpr int kOpens = 20;  // more than the monitor's queue holds
    struct Under {
        std::string id;
        std::shared_ptr<MemoryPipe> pipe;
        std::unique_ptr<ChannelUnderTest> t;
    };
    std::vector<Under> all;
    auto& log = CaptureLogger::get();
    log.clear();
    for (int i = 0; i < kChannels; ++i) {
        const std::string id = "chan-" + std::to_string(i);
        auto [a, b] = MemoryPipe::make_pair(rt.io.get_executor(), id, /*open=*/false);
        auto t = std::make_unique<ChannelUnderTest>(rt, SettingsMap{{"conversationType", "tunnel"}}, /*server_mode=*/true, 0,
                                                    [&](ChannelInit& init) { init.channel_id = id; }, a, b);
        t->start();
        all.push_back(Under{id, a, std::move(t)});
    }
    ASSERT_TRUE(wait_until([&] { return log.count("Channel WebRTC state change monitoring set up.") == kChannels; }));
    // One channel at a time, on an idle runtime, where two notes' tasks can
    // run at once on its two workers.
    for (auto& u : all) {
        for (int k = 0; k < kOpens; ++k) u.pipe->open();
        u.pipe->inject_error("lost");
        ASSERT_TRUE(wait_until([&] { return log.any_contains("stopping state monitoring task. (channel_id: " + u.id + ","); }));
    }
    int reordered = 0;
    for (auto& u : all) {
        const std::string ids = "(channel_id: " + u.id + ",";
        const bool in_order = log.count("Endpoint WebRTC state changed: Connecting -> Open " + ids) == 1 &&
                              log.count("Endpoint WebRTC state changed: Open -> Error: lost " + ids) == 1 &&
                              log.count("Failed to send open state notification " + ids) == 0;
        if (!in_order) ++reordered;
    }
    EXPECT_EQ(reordered, 0) << "channels whose notes reached the monitor out of order, of " << kChannels;
    for (auto& u : all) u.pipe->close();
    EXPECT_TRUE(wait_until([&] {
        return std::all_of(all.begin(), all.end(), [](const Under& u) { return u.t->done.load(); });
    }));
}

}  // namespace
}  // namespace nqw::test
