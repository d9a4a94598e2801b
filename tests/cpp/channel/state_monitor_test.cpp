// The channel's watch over its pipe's open, close and error events.
#include <gtest/gtest.h>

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
    EXPECT_TRUE(t.channel->pipe_open()->load());
    a->close();
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Endpoint WebRTC state changed: Open -> Closed"); }));
    EXPECT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Endpoint WebRTC state, stopping state monitoring task. (channel_id: chan, conversation_id: conv, state: Closed)"); }));
    // The close took the intake's sender away: the run loop ends.
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    // A Guacd channel that was not closing saw an unexpected close.
    EXPECT_TRUE(t.channel->unexpected_close()->load());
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
    EXPECT_FALSE(t.channel->unexpected_close()->load());  // not a Guacd channel
}

}  // namespace
}  // namespace nqw::test
