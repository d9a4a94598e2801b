// Frames the far end sends for a connection whose open waits on the
// credentials hand-off (a staging server that answers after 3 s): they must
// be handled as if the open had been answered first, in their order, and the
// open must get exactly one answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "channel_support.hpp"
#include "core/config.hpp"
#include "http_peer.hpp"

namespace nqw::test {
namespace {

constexpr auto kHandoffEnd = 8000ms;  // the staging server's 3 s, with room for a loaded machine

SettingsMap slow_handoff_settings(const HttpPeer& peer) {
    const nlohmann::json params = {{"hostname", "desk"},
                                   {"url", peer.origin() + "/db?credentials=slow-abc"},
                                   {"norveldb_url_auth_key", "AAAA"}};
    return {{"conversationType", "rdp"},
            {"guacd", {{"guacd_host", "127.0.0.1"}, {"guacd_port", 4822}}},
            {"guacd_params", params},
            {"connect_as_settings", {{"allow_supply_user", true}}}};
}

// A started channel whose opens wait on the slow hand-off.
struct SlowOpenChannel {
    HttpPeer peer;
    Runtime rt;
    ChannelUnderTest t;
    SlowOpenChannel() : t(rt, slow_handoff_settings(peer)) { t.start(); }
};

// The far end's frames reach the run loop before the hand-off ends: a Ping
// sent after them is answered while the open is still unanswered.
::testing::AssertionResult still_in_the_window(ChannelUnderTest& t) {
    t.send_control(ControlMessage::Ping, {});
    if (!t.wait_for(ControlMessage::Pong, 2000ms)) return ::testing::AssertionFailure() << "no Pong";
    if (t.count(ControlMessage::ConnectionOpened) != 0)
        return ::testing::AssertionFailure() << "the hand-off ended before the frames were handled";
    return ::testing::AssertionSuccess();
}

std::vector<std::string> items_when(FakeBackend& b, std::uint32_t n, std::size_t count) {
    wait_until([&] { return b.items(n).size() >= count; }, 3000ms);
    return b.items(n);
}

TEST(ChannelOpenInProgress, DataAndEofWaitForTheOpenInTheirOrder) {
    SlowOpenChannel slow;
    ASSERT_GT(slow.peer.port(), 0);
    auto& t = slow.t;
    t.send_control(ControlMessage::OpenConnection, u32(1));
    t.send_data(1, "first");
    t.send_data(1, "second");
    t.send_control(ControlMessage::SendEOF, u32(1));
    ASSERT_TRUE(still_in_the_window(t));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened, kHandoffEnd));
    EXPECT_EQ(items_when(*t.backend, 1, 3), (std::vector<std::string>{"first", "second", "<EOF>"}));
    // Later frames follow what waited.
    t.send_data(1, "third");
    EXPECT_EQ(items_when(*t.backend, 1, 4), (std::vector<std::string>{"first", "second", "<EOF>", "third"}));
    EXPECT_FALSE(CaptureLogger::get().any_contains("Connection not found for forwarding data, data lost (channel_id: chan, conn_no: 1)"));
}

// A second OpenConnection for the number is refused at once as a reuse;
// the first still gets its one ConnectionOpened.
TEST(ChannelOpenInProgress, ARepeatedOpenIsRefusedAndTheFirstAnsweredOnce) {
    SlowOpenChannel slow;
    ASSERT_GT(slow.peer.port(), 0);
    auto& t = slow.t;
    t.send_control(ControlMessage::OpenConnection, u32(1));
    t.send_control(ControlMessage::OpenConnection, u32(1));
    auto refused = t.wait_for(ControlMessage::CloseConnection, 2000ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(close_of(*refused).conn_no, 1u);
    EXPECT_EQ(close_of(*refused).reason, CloseConnectionReason::ConnectionFailed);
    ASSERT_TRUE(still_in_the_window(t));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened, kHandoffEnd));
    // A marker after the open's answer: nothing more came for it before.
    t.send_control(ControlMessage::Ping, {});
    ASSERT_TRUE(t.wait_for(ControlMessage::Pong, 2000ms));
    EXPECT_EQ(t.count(ControlMessage::ConnectionOpened), 0u);
    EXPECT_EQ(t.count(ControlMessage::CloseConnection), 0u);
    EXPECT_EQ(t.backend->opened().size(), 1u);
}

// The open is withdrawn: no ConnectionOpened goes out for a connection the
// far end has closed or been told is closed, and no backend stays behind.
// (On a guacd channel the close of a connection then ends the channel.)
TEST(ChannelOpenInProgress, ACloseInTheWindowWithdrawsTheOpen) {
    struct Case {
        const char* name;
        bool far_close;  // else: data past the connection buffer cap
    };
    const Case cases[] = {{"far end's close", true}, {"past the cap", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv(config::kConnectionBufferBytesEnv, "1000", 1);
        HttpPeer peer;
        ASSERT_GT(peer.port(), 0);
        Runtime rt;
        CaptureLogger::get().clear();
        ChannelUnderTest t(rt, slow_handoff_settings(peer));
        t.start();
        t.send_control(ControlMessage::OpenConnection, u32(1));
        t.send_data(1, std::string(600, 'a'));
        if (c.far_close)
            t.send_control(ControlMessage::CloseConnection, u32(1, {0}));
        else
            t.send_data(1, std::string(600, 'b'));
        if (!c.far_close) {
            auto told = t.wait_for(ControlMessage::CloseConnection, 2000ms);
            ASSERT_TRUE(told);
            EXPECT_EQ(close_of(*told).conn_no, 1u);
            EXPECT_EQ(close_of(*told).reason, CloseConnectionReason::ConnectionLost);
        }
        EXPECT_TRUE(wait_until([&] {
            return CaptureLogger::get().any_contains("OpenConnection for conn_no 1 withdrawn before its answer, none sent");
        }, kHandoffEnd));
        ::unsetenv(config::kConnectionBufferBytesEnv);
        ASSERT_TRUE(wait_until([&] { return t.done.load(); }, 5000ms));
        EXPECT_EQ(t.count(ControlMessage::ConnectionOpened), 0u);
        // The withdrawal came during the hand-off: no backend was opened.
        EXPECT_TRUE(t.backend->opened().empty());
    }
}

}  // namespace
}  // namespace nqw::test
