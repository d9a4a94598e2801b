// The wrapper's send path, closing flag and handler slots over a real
// loopback data channel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_pair.hpp"

namespace nqw::tube::test {
namespace {

using webrtc::test::Inbox;
using webrtc::test::wait_until;

class WrapperOverLoopback : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void SetUp() override {
        pair.open();
        ASSERT_TRUE(pair.ok());
    }
    Status send(WebRTCDataChannel& w, std::string text) {
        auto msg = Bytes::copy_from(text);
        return pair.io().run(w.send(std::move(msg)));
    }
    LoopbackPair pair;
};

TEST_F(WrapperOverLoopback, CarriesMessagesBothWaysInOrder) {
    Inbox at_a, at_b;
    pair.wa->on_message([&](Bytes m) { at_a.push(m); });
    pair.wb->on_message([&](Bytes m) { at_b.push(m); });
    EXPECT_EQ(pair.wa->ready_state(), channel::PipeState::Open);
    EXPECT_EQ(pair.wa->label(), "data");
    EXPECT_EQ(pair.wb->label(), "data");
    constexpr int kCount = 40;
    std::vector<std::string> expect_a, expect_b;
    for (int i = 0; i < kCount; ++i) {
        expect_b.push_back("a" + std::to_string(i));
        expect_a.push_back("b" + std::to_string(i));
        ASSERT_TRUE(send(*pair.wa, expect_b.back()).ok());
        ASSERT_TRUE(send(*pair.wb, expect_a.back()).ok());
    }
    // An empty message is still a message.
    ASSERT_TRUE(send(*pair.wa, "").ok());
    expect_b.push_back("");
    ASSERT_TRUE(wait_until([&] { return at_a.size() == expect_a.size() && at_b.size() == expect_b.size(); }));
    EXPECT_EQ(at_a.snapshot(), expect_a);
    EXPECT_EQ(at_b.snapshot(), expect_b);
}

TEST_F(WrapperOverLoopback, OversizedSendFailsThatSendOnly) {
    Inbox at_b;
    pair.wb->on_message([&](Bytes m) { at_b.push(m); });
    const std::size_t limit = pair.wa->max_message_size();
    ASSERT_GT(limit, 0u);
    auto st = send(*pair.wa, std::string(limit + 1, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind("Failed to send data: ", 0), 0u) << st.message();
    EXPECT_FALSE(pair.wa->is_closing());
    EXPECT_EQ(pair.wa->ready_state(), channel::PipeState::Open);
    // The channel carries on: the largest allowed message and a small one arrive.
    ASSERT_TRUE(send(*pair.wa, std::string(limit, 'y')).ok());
    ASSERT_TRUE(send(*pair.wa, "after").ok());
    ASSERT_TRUE(wait_until([&] { return at_b.size() == 2; }));
    auto got = at_b.snapshot();
    EXPECT_EQ(got[0].size(), limit);
    EXPECT_EQ(got[1], "after");
}

TEST_F(WrapperOverLoopback, ClosingFailsSendsAndHidesTheBuffer) {
    std::atomic<int> far_closed{0};
    pair.wb->on_close([&] { ++far_closed; });
    auto copy = std::make_shared<WebRTCDataChannel>(*pair.wa);  // shares the flag
    pair.wa->close();
    EXPECT_TRUE(pair.wa->is_closing());
    EXPECT_TRUE(copy->is_closing());
    EXPECT_EQ(pair.wa->closing_flag(), copy->closing_flag());
    EXPECT_EQ(pair.wa->buffered_amount(), 0u);
    for (auto* w : {pair.wa.get(), copy.get()}) {
        auto st = send(*w, "late");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.message(), "Channel is closing");
    }
    copy->close();  // a second close is a no-op
    ASSERT_TRUE(wait_until([&] { return far_closed.load() == 1; }));
    EXPECT_EQ(far_closed.load(), 1);
}

TEST_F(WrapperOverLoopback, FarEndGoneFailsWithTheStackText) {
    std::atomic<bool> closed{false};
    pair.wa->on_close([&] { closed = true; });
    pair.wb->close();
    ASSERT_TRUE(wait_until([&] { return closed.load(); }));
    auto st = send(*pair.wa, "late");
    ASSERT_FALSE(st.ok());
    // Not closed by us: the stack's refusal, not the closing text.
    EXPECT_EQ(st.message().rfind("Failed to send data: ", 0), 0u) << st.message();
    EXPECT_GT(st.message().size(), std::string("Failed to send data: ").size());
    EXPECT_FALSE(pair.wa->is_closing());
}

TEST_F(WrapperOverLoopback, HandlerSlotsReplaceAndOpenFiresOnAnOpenChannel) {
    std::atomic<int> opened{0};
    pair.wa->on_open([&] { ++opened; });
    EXPECT_TRUE(wait_until([&] { return opened.load() == 1; }));

    Inbox first, second;
    pair.wb->on_message([&](Bytes m) { first.push(m); });
    ASSERT_TRUE(send(*pair.wa, "one").ok());
    ASSERT_TRUE(wait_until([&] { return first.size() == 1; }));
    pair.wb->on_message([&](Bytes m) { second.push(m); });
    ASSERT_TRUE(send(*pair.wa, "two").ok());
    ASSERT_TRUE(wait_until([&] { return second.size() == 1; }));
    EXPECT_EQ(first.snapshot(), std::vector<std::string>{"one"});
    EXPECT_EQ(second.snapshot(), std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace nqw::tube::test
