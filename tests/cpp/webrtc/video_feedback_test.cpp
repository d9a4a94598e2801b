// The video sender's arithmetic and its RTCP feedback reader, without a peer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "test_support.hpp"
#include "webrtc/rtcp_feedback.hpp"
#include "webrtc/video_sender.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds one picture loss indication. The RTCP length field counts 32-bit words minus one, so 2
// means (2 + 1) * 4 = 12 bytes, and the media SSRC fills the last four, high byte first.
std::vector<std::uint8_t> pli(std::uint32_t media_ssrc = 0x1234) {
    return {0x81, 206, 0, 2, 0, 0, 0, 1, std::uint8_t(media_ssrc >> 24), std::uint8_t(media_ssrc >> 16),
            std::uint8_t(media_ssrc >> 8), std::uint8_t(media_ssrc)};
}

// Packs the SSRC count into the top byte, then 6 bits of exponent and 18 of mantissa. The bitrate
// is mantissa * 2^exponent, so remb(3, 187500) stands for 1,500,000 bps. Keep the exponent at 63
// or below: it is not masked, and 64 would spill into the count.
std::vector<std::uint8_t> remb(std::uint32_t exponent, std::uint32_t mantissa) {
    std::uint32_t w = (1u << 24) | (exponent << 18) | (mantissa & 0x3ffff);
    return {0x8f, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', std::uint8_t(w >> 24), std::uint8_t(w >> 16),
            std::uint8_t(w >> 8), std::uint8_t(w), 0, 0, 0x12, 0x34};
}

// A report with no report blocks, 8 bytes long. It gives the parser a valid sub-packet that must
// produce no feedback item.
std::vector<std::uint8_t> receiver_report() { return {0x80, 201, 0, 1, 0, 0, 0, 1}; }

// Joins sub-packets with no separator, as in a compound RTCP packet. A reader finds the next one
// only through the length field of the current one.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytes(const std::vector<std::uint8_t>& v) { return Bytes::copy_from(std::span<const std::uint8_t>(v)); }

TEST(SampleDuration, MeasuredFromThePreviousFrameAndClamped) {
    struct Case {
        std::uint64_t prev, now;
        std::chrono::microseconds want;
    } cases[] = {
        {0, 5'000'000, 33ms},                          // first frame
        {1'000'000, 1'000'500, 1ms},                   // 0.5 ms later
        {1'000'000, 21'000'000, 10s},                  // 20 s later
        {1'000'000, 1'040'000, 40ms},                  // 40 ms later
        {1'000'000, 1'012'345, 12'345us},              // microsecond precision
        {5'000'000, 4'000'000, 1ms},                   // clock went backwards
        {UINT64_MAX, 1, 1ms},                          // far backwards
        {1, UINT64_MAX, 10s},                          // far forwards
    };
    // Inputs are microseconds and results stay within 1 ms to 10 s. A prev of 0 means there is no
    // earlier frame, hence 33 ms and not 5 s. Going from 5,000,000 back to 4,000,000 must give 1
    // ms, whereas a plain unsigned subtraction would wrap to a huge value and clamp to 10 s.
    for (const auto& c : cases)
        EXPECT_EQ(sample_duration(c.prev, c.now), c.want) << "prev " << c.prev << " now " << c.now;
}

TEST(SampleDuration, ElapsedMicrosAreZeroBeforeTheStart) {
    auto t0 = Clock::now();
    // A time before the start must give 0, since a negative count turned into an unsigned one
    // would become enormous.
    EXPECT_EQ(micros_since(t0, t0 - 1s), 0u);
    EXPECT_EQ(micros_since(t0, t0 + 1500us), 1500u);
}

TEST(PlayoutDelayHint, FromTheEnvironmentValue) {
    auto& logs = test::LogRecords::get();
    struct Case {
        std::optional<std::string> env;
        // Units of 10 ms, rounded down: 250 gives 25 and 5 gives 0. An empty optional means no
        // hint at all, which only the value "0" produces here. Large numbers stop at 4095, or
        // 40,950 ms, while one past the 32-bit maximum no longer counts as a number and falls back
        // to 10.
        std::optional<std::uint16_t> units;
        const char* log;  // a line that must appear
    } cases[] = {
        {std::nullopt, 10, "VideoSender: playout-delay hint min=0ms max=100ms"},
        {"0", std::nullopt, "VideoSender: playout-delay hint disabled (DRELM_PLAYOUT_DELAY_MAX_MS=0)"},
        {"  250 ", 25, "VideoSender: playout-delay hint min=0ms max=250ms"},
        {"+70", 7, "VideoSender: playout-delay hint min=0ms max=70ms"},
        {"5", 0, "VideoSender: playout-delay hint min=0ms max=0ms"},
        {"50000", 4095, "VideoSender: playout-delay hint min=0ms max=40950ms"},
        {"4294967295", 4095, "VideoSender: playout-delay hint min=0ms max=40950ms"},
        {"4294967296", 10, "VideoSender: DRELM_PLAYOUT_DELAY_MAX_MS=\"4294967296\" is not a number, using 100ms"},
        {"abc", 10, "VideoSender: DRELM_PLAYOUT_DELAY_MAX_MS=\"abc\" is not a number, using 100ms"},
        {"-20", 10, "VideoSender: DRELM_PLAYOUT_DELAY_MAX_MS=\"-20\" is not a number, using 100ms"},
        {"", 10, "VideoSender: DRELM_PLAYOUT_DELAY_MAX_MS=\"\" is not a number, using 100ms"},
    };
    for (const auto& c : cases) {
        auto before = logs.records().size();
        auto h = compute_playout_delay_hint(c.env);
        EXPECT_EQ(h.max_units, c.units) << c.env.value_or("<unset>");
        auto recs = logs.records();
        bool seen = false;
        for (std::size_t i = before; i < recs.size(); ++i) seen = seen || recs[i].message == c.log;
        EXPECT_TRUE(seen) << c.log;
        // Tests whether a value is present, not whether it is nonzero, so the "5" case with 0
        // units comes through here and must still yield a delay of 0 to 0 ms.
        if (c.units) {
            EXPECT_EQ(h.delay()->min_ms, 0);
            EXPECT_EQ(h.delay()->max_ms, *c.units * 10);
        } else {
            EXPECT_FALSE(h.delay());
        }
    }
}

TEST(RtcpFeedback, ParsesPliAndRembInBatchOrder) {
    auto p = parse_rtcp_feedback(cat({receiver_report(), pli(), remb(3, 187500), pli()}));
    EXPECT_TRUE(p.error.empty()) << p.error;
    ASSERT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].kind, RtcpFeedbackItem::Kind::Pli);
    EXPECT_EQ(p.items[1].kind, RtcpFeedbackItem::Kind::Remb);
    // 187,500 * 8 is exactly 1,500,000, which a float holds without rounding, so plain equality
    // works.
    EXPECT_EQ(p.items[1].remb_bps, 1'500'000.0f);
    EXPECT_EQ(p.items[2].kind, RtcpFeedbackItem::Kind::Pli);
}

TEST(RtcpFeedback, MalformedSubPacketEndsOnlyItsOwnWalk) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::size_t items;  // kept before the fault
    } cases[] = {
        {"length past the end", cat({pli(), {0x81, 206, 0, 9, 0, 0, 0, 1}}), 1},
        {"wrong version", cat({pli(), {0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1}}), 1},
        {"truncated header", cat({pli(), {0x81, 206}}), 1},
        {"short REMB is ignored", cat({{0x8f, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, pli()}), 1},
    };
    // Three cases break the walk after one good item: a length of 9 claims 40 bytes where 8
    // remain, 0x41 carries version 1 instead of 2, and two bytes cannot hold a header. The short
    // REMB has a consistent length, so the walk steps over it and reaches the PLI behind it.
    for (const auto& c : cases) {
        auto p = parse_rtcp_feedback(c.packet);
        EXPECT_EQ(p.items.size(), c.items) << c.name;
        // The case's name decides whether an error is required, so renaming a case to add or drop
        // "ignored" changes what is checked.
        if (std::string(c.name).find("ignored") == std::string::npos) {
            EXPECT_FALSE(p.error.empty()) << c.name;
        }
    }
}

TEST(RtcpFeedback, RembSaturatesToU32) {
    struct Case {
        float in;
        std::uint32_t out;
    } cases[] = {
        {1'500'000.0f, 1'500'000u},
        {-5.0f, 0u},
        {std::numeric_limits<float>::quiet_NaN(), 0u},
        {1e12f, 4'294'967'295u},
        {std::numeric_limits<float>::infinity(), 4'294'967'295u},
    };
    // Converting an out-of-range or NaN float to an integer is undefined in C++, so these inputs
    // need handling before any cast.
    for (const auto& c : cases) EXPECT_EQ(remb_to_bps(c.in), c.out) << c.in;
    // The largest value the wire can carry: 0x3ffff * 2^63.
    auto p = parse_rtcp_feedback(remb(63, 0x3ffff));
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(remb_to_bps(p.items[0].remb_bps), 4'294'967'295u);
    // Just above the range through a large exponent on a small mantissa.
    p = parse_rtcp_feedback(remb(32, 1));
    ASSERT_EQ(p.items.size(), 1u);
    // 1 * 2^32 is 4,294,967,296, just one more than a 32-bit value can hold.
    EXPECT_EQ(remb_to_bps(p.items[0].remb_bps), 4'294'967'295u);
}

// The controller receives the same atomics that the tests read, so its effects show up directly in
// them. It must stay declared last, because members are initialised in order and its initialiser
// uses the other three.
struct FeedbackFixture : ::testing::Test {
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> bitrate = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> quality = std::make_shared<std::atomic<std::uint32_t>>(100);
    std::shared_ptr<handlers::BweController> bwe = std::make_shared<handlers::BweController>(bitrate, quality, keyframe);
};

TEST_F(FeedbackFixture, PliIsAcceptedAtMostOncePer500ms) {
    auto& logs = test::LogRecords::get();
    auto t0 = Clock::now();
    // Times are passed in explicitly, so the 500 ms window is tested without sleeping.
    RtcpFeedbackTarget t{keyframe, bwe, PliThrottle(t0)};
    auto count = [&](const std::string& text, std::size_t from) {
        std::size_t n = 0;
        auto recs = logs.records();
        for (std::size_t i = from; i < recs.size(); ++i) n += recs[i].message == text;
        return n;
    };
    auto before = logs.records().size();
    handle_rtcp_packet(t, bytes(pli()), t0);  // the first is accepted at once
    // Reading with exchange also clears the flag, so the next check reflects only the packet that
    // follows.
    EXPECT_TRUE(keyframe->exchange(false));
    handle_rtcp_packet(t, bytes(pli()), t0 + 100ms);
    EXPECT_FALSE(keyframe->load());
    handle_rtcp_packet(t, bytes(pli()), t0 - 1s);  // a clock behind the last one
    EXPECT_FALSE(keyframe->load());
    // Exactly 500 ms is enough, and it is measured from the last accepted PLI. The one refused at
    // 100 ms must not restart the window, or only 400 ms would have passed.
    handle_rtcp_packet(t, bytes(pli()), t0 + 500ms);
    EXPECT_TRUE(keyframe->load());
    EXPECT_EQ(count("VideoSender: PLI accepted, keyframe requested", before), 2u);
    EXPECT_EQ(count("VideoSender: PLI throttled", before), 2u);
}

TEST_F(FeedbackFixture, RembUpdatesTheControllerAndLogsMbps) {
    auto& logs = test::LogRecords::get();
    auto before = logs.records().size();
    RtcpFeedbackTarget t{keyframe, bwe, PliThrottle()};
    handle_rtcp_packet(t, bytes(remb(3, 187500)));
    EXPECT_EQ(bitrate->load(), 1'500'000u);
    EXPECT_FALSE(keyframe->load());
    handle_rtcp_packet(t, bytes(remb(63, 0x3ffff)));
    EXPECT_EQ(bitrate->load(), 4'294'967'295u);
    // Falling from 4,294,967,295 to 1,000 bps sets the keyframe flag, while the first estimate,
    // rising from 0, left it clear.
    handle_rtcp_packet(t, bytes(remb(0, 1000)));  // a collapse asks for a keyframe
    EXPECT_EQ(bitrate->load(), 1000u);
    EXPECT_TRUE(keyframe->load());
    std::vector<std::string> remb_lines;
    auto recs = logs.records();
    for (std::size_t i = before; i < recs.size(); ++i)
        if (recs[i].message.starts_with("VideoSender: REMB")) remb_lines.push_back(recs[i].message);
    ASSERT_EQ(remb_lines.size(), 3u);
    EXPECT_EQ(remb_lines[0], "VideoSender: REMB 1.5 Mbps → bwe updated");
}

TEST_F(FeedbackFixture, ReaderSurvivesMalformedPacketsAndStopsWhenTheFeedCloses) {
    auto& logs = test::LogRecords::get();
    test::IoThread io;
    auto feed = std::make_shared<stack::RtcpSubscription>();
    // Atomic because the coroutine sets it on the io thread while the test thread polls it.
    std::atomic<bool> ended{false};
    asio::co_spawn(
        io.io(),
        [&, feed]() -> asio::awaitable<void> {
            co_await rtcp_reader_task(feed, keyframe, bwe);
            ended = true;
        },
        asio::detached);
    // A length of 40 claims 164 bytes where only 6 exist. Neither this packet nor the next may end
    // the reader, which the later packets prove by still taking effect.
    feed->push(bytes({0x81, 206, 0, 40, 0, 0}));          // length past the end
    feed->push(bytes({0xff, 0xff, 0xff, 0xff}));          // not RTCP at all
    feed->push(bytes(cat({pli(), {0x81, 206, 0, 200}})));  // a good one before the fault counts
    ASSERT_TRUE(test::wait_until([&] { return keyframe->load(); }, 5s));
    feed->push(bytes(remb(3, 187500)));  // still reading
    ASSERT_TRUE(test::wait_until([&] { return bitrate->load() == 1'500'000u; }, 5s));
    // Checked before the feed closes, so the reader is shown to end because of the close and not
    // because of a bad packet.
    EXPECT_FALSE(ended.load());
    feed->close();
    ASSERT_TRUE(test::wait_until([&] { return ended.load(); }, 5s));
    bool stopped = false;
    for (auto& r : logs.records()) stopped = stopped || r.message == "VideoSender: RTCP read stopped: RTCP feed closed";
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace nqw::webrtc
