#include "channel/frame/frame_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/log_capture.hpp"

namespace nqw::channel {
namespace {

using Raw = std::vector<std::uint8_t>;

Raw wire(std::uint32_t conn_no, std::uint64_t ts, const Raw& payload, std::uint8_t term = 0x3B,
         std::optional<std::uint32_t> len_override = {}) {
    Raw out;
    auto be = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    be(conn_no, 4);
    be(ts, 8);
    be(len_override.value_or(std::uint32_t(payload.size())), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(term);
    return out;
}

Raw bytes(std::string_view s) { return Raw(s.begin(), s.end()); }

class FrameReader : public ::testing::Test {
protected:
    void SetUp() override { testing::capture_logs().take(); }
    ReceiveBuffer buf;
};

TEST_F(FrameReader, ReadsWireFormBigEndian) {
    buf.append(wire(0x01020304, 0x1122334455667788ULL, bytes("hello")));
    auto r = try_parse_frame(buf);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().has_value());
    const Frame& f = *r.value();
    EXPECT_EQ(f.conn_no, 0x01020304u);
    EXPECT_EQ(f.timestamp_ms, 0x1122334455667788ULL);
    EXPECT_EQ(f.payload.view(), "hello");
    EXPECT_TRUE(buf.empty());
}

TEST_F(FrameReader, WaitsUntilTerminatorArrives) {
    // Incomplete prefixes leave the buffer untouched.
    const Raw w = wire(9, 1, bytes("abcdef"));
    for (std::size_t cut : {0u, 1u, 15u, 16u, 22u}) {
        ReceiveBuffer b;
        b.append(std::span(w.data(), cut));
        auto r = try_parse_frame(b);
        ASSERT_TRUE(r.ok()) << cut;
        EXPECT_FALSE(r.value().has_value()) << cut;
        EXPECT_EQ(b.size(), cut);
    }
    // Byte by byte: exactly one frame once the last byte is in.
    int frames = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        buf.append(std::span(w.data() + i, 1));
        auto r = try_parse_frame(buf);
        ASSERT_TRUE(r.ok());
        if (r.value()) {
            ++frames;
            EXPECT_EQ(i, w.size() - 1);
            EXPECT_EQ(r.value()->payload.view(), "abcdef");
        }
    }
    EXPECT_EQ(frames, 1);
}

TEST_F(FrameReader, EmptyPayloadIsSeventeenBytes) {
    const Raw w = wire(3, 0, {});
    EXPECT_EQ(w.size(), 17u);
    buf.append(w);
    auto r = try_parse_frame(buf);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_TRUE(r.value()->payload.empty());
    EXPECT_EQ(r.value()->conn_no, 3u);
}

TEST_F(FrameReader, BackToBackFramesParseInOrderAndPayloadsSurviveLaterAppends) {
    Raw a = wire(1, 10, bytes("first")), b = wire(2, 20, bytes("second"));
    a.insert(a.end(), b.begin(), b.end());
    buf.append(a);
    auto r1 = try_parse_frame(buf);
    auto r2 = try_parse_frame(buf);
    auto r3 = try_parse_frame(buf);
    ASSERT_TRUE(r1.ok() && r1.value() && r2.ok() && r2.value() && r3.ok());
    EXPECT_FALSE(r3.value().has_value());
    Bytes p1 = r1.value()->payload, p2 = r2.value()->payload;
    // Growing and refilling the buffer must not disturb payloads handed out.
    for (int i = 0; i < 64; ++i) buf.append(wire(7, 0, Raw(4096, std::uint8_t(i))));
    EXPECT_EQ(p1.view(), "first");
    EXPECT_EQ(p2.view(), "second");
    EXPECT_EQ(r2.value()->conn_no, 2u);
    for (int i = 0; i < 64; ++i) {
        auto r = try_parse_frame(buf);
        ASSERT_TRUE(r.ok() && r.value());
        EXPECT_EQ(r.value()->payload.size(), 4096u);
        EXPECT_EQ(r.value()->payload[4095], std::uint8_t(i));
    }
    EXPECT_EQ(p1.view(), "first");
}

// Messages appended as shared bytes are held, not copied, while they start
// on a frame boundary; frames cut across messages must come out the same.
TEST_F(FrameReader, SharedMessagesCutAnywhereYieldTheSameFrames) {
    Raw stream;
    std::vector<std::string> payloads = {"alpha", std::string(5000, 'b'), "", "delta", std::string(70000, 'e')};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        Raw w = wire(std::uint32_t(i + 1), i, bytes(payloads[i]));
        stream.insert(stream.end(), w.begin(), w.end());
    }
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // message boundaries in the stream
    };
    const std::size_t f1 = 22, f2 = f1 + 5017, f3 = f2 + 17;
    const Case cases[] = {
        {"one message", {}},
        {"one message per frame", {f1, f2, f3, f3 + 22}},
        {"inside headers", {3, f1 + 10, f2 + 16, f3 + 1}},
        {"inside payloads", {f1 + 100, f3 + 30, f3 + 22 + 40000}},
        {"on terminators", {f1 - 1, f2 - 1, stream.size() - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBuffer b;
        std::vector<Bytes> got;
        std::vector<std::uint32_t> conns;
        std::size_t from = 0;
        auto cuts = c.cuts;
        cuts.push_back(stream.size());
        for (std::size_t to : cuts) {
            b.append(Bytes::copy_from(std::span(stream.data() + from, to - from)));
            from = to;
            for (;;) {
                auto r = try_parse_frame(b);
                ASSERT_TRUE(r.ok());
                if (!r.value()) break;
                got.push_back(r.value()->payload);
                conns.push_back(r.value()->conn_no);
            }
        }
        EXPECT_TRUE(b.empty());
        ASSERT_EQ(got.size(), payloads.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(got[i].view(), payloads[i]) << i;
            EXPECT_EQ(conns[i], i + 1);
        }
    }
}

TEST_F(FrameReader, AWholeFrameMessageIsNotCopied) {
    const Raw w = wire(4, 4, bytes("zero copy"));
    Bytes message = Bytes::copy_from(std::span(w.data(), w.size()));
    buf.append(message);
    auto r = try_parse_frame(buf);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->payload.data(), message.data() + 16);
    EXPECT_TRUE(buf.empty());
    // A held message's partial frame is copied out when more bytes follow,
    // and a corrupt held message is dropped whole.
    Raw two = wire(5, 5, bytes("x")), bad = wire(6, 6, bytes("y"), 0x00);
    buf.append(Bytes::copy_from(std::span(two.data(), 10)));
    buf.append(std::span(two.data() + 10, two.size() - 10));
    auto r2 = try_parse_frame(buf);
    ASSERT_TRUE(r2.ok() && r2.value());
    EXPECT_EQ(r2.value()->payload.view(), "x");
    buf.append(Bytes::copy_from(std::span(bad.data(), bad.size())));
    ASSERT_TRUE(try_parse_frame(buf).ok());
    EXPECT_TRUE(buf.empty());
}

// The channel makes its receive buffer with room for 64 KiB. The block is
// made only when bytes must be copied (a partial frame left over): an idle
// channel, whose messages each hold whole frames, never has one.
TEST(ReceiveBufferBlock, MadeAtTheFirstCopyWithTheSizeGiven) {
    const Raw one = wire(1, 1, bytes("ping")), two = wire(2, 2, bytes("pong"));
    Raw both = one;
    both.insert(both.end(), two.begin(), two.end());
    struct Case {
        const char* name;
        std::vector<Raw> messages;  // each appended as a message of its own
        std::size_t frames;
        std::size_t capacity;       // after the frames were read
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, 0, 0},
        {"whole frames, one a message", {one, two, one}, 3, 0},
        {"two whole frames in one message", {both}, 2, 0},
        {"a frame cut across two messages", {Raw(one.begin(), one.begin() + 9), Raw(one.begin() + 9, one.end())}, 1, 65536},
        {"a frame and the start of the next", {Raw(both.begin(), both.begin() + 30), Raw(both.begin() + 30, both.end())}, 2,
         65536},
    };
    for (const auto& c : cases) {
        ReceiveBuffer b(65536);
        std::size_t frames = 0;
        for (const Raw& m : c.messages) {
            b.append(Bytes::copy_from(std::span(m.data(), m.size())));
            for (;;) {
                auto r = try_parse_frame(b);
                ASSERT_TRUE(r.ok()) << c.name;
                if (!r.value()) break;
                ++frames;
            }
        }
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(b.capacity(), c.capacity) << c.name;
        EXPECT_TRUE(b.empty()) << c.name;
    }
}

TEST_F(FrameReader, DiscardKeepsPayloadsAlreadyHandedOut) {
    buf.append(wire(1, 1, bytes("kept")));
    auto r = try_parse_frame(buf);
    ASSERT_TRUE(r.ok() && r.value());
    const Bytes kept = r.value()->payload;
    buf.append(wire(2, 2, bytes("bad"), 0x00));
    ASSERT_TRUE(try_parse_frame(buf).ok());
    EXPECT_TRUE(buf.empty());
    buf.append(wire(3, 3, bytes("after")));
    auto r2 = try_parse_frame(buf);
    ASSERT_TRUE(r2.ok() && r2.value());
    EXPECT_EQ(r2.value()->payload.view(), "after");
    EXPECT_EQ(kept.view(), "kept");
}

TEST_F(FrameReader, LengthLimitIsInclusiveAndOversizeIsFatalFromTheHeader) {
    {
        Raw w = wire(1, 1, Raw(MAX_FRAME_PAYLOAD, 0xAB));
        buf.append(w);
        auto r = try_parse_frame(buf);
        ASSERT_TRUE(r.ok() && r.value());
        EXPECT_EQ(r.value()->payload.size(), 16777216u);
    }
    // Only the 16 header bytes of an oversized frame are needed.
    Raw hdr = wire(1, 1, {}, 0x3B, 16777217u);
    hdr.resize(16);
    ReceiveBuffer b;
    b.append(hdr);
    auto r = try_parse_frame(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Oversized frame rejected (len=16777217, max=16777216): closing channel");
}

struct CorruptCase {
    std::size_t bytes_after_terminator_pos;  // buffered from the bad terminator on
    std::string actual_bytes;
    friend void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.actual_bytes; }
};

class CorruptStream : public FrameReader, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptStream, DiscardsWholeBufferAndReportsBytesAtTerminatorPosition) {
    const auto& c = GetParam();
    // Payload "ab", then the bytes 0,0,0,5,... where the terminator belongs.
    Raw w = wire(1, 1, bytes("ab"));
    w.pop_back();
    for (std::size_t i = 0; i < c.bytes_after_terminator_pos; ++i)
        w.push_back(i < 4 ? (i == 3 ? 5 : 0) : std::uint8_t(i));
    buf.append(w);
    auto r = try_parse_frame(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    EXPECT_TRUE(buf.empty());
    auto warns = testing::messages_at(testing::capture_logs().take(), log::Level::Warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0], "Parse failure: Corrupt stream, terminator mismatch or misposition");
    EXPECT_EQ(warns[1],
              "try_parse_frame: Corrupt stream, terminator mismatch or misposition "
              "(expected_terminator: [59], expected_pos: 18, actual_bytes: " +
                  c.actual_bytes + ")");
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptStream,
                         ::testing::Values(CorruptCase{1, "[0]"}, CorruptCase{4, "[0, 0, 0, 5]"},
                                           CorruptCase{20, "[0, 0, 0, 5, 4, 5, 6]"}));

TEST_F(FrameReader, CorruptFirstOfThreeDropsAllThenRecovers) {
    Raw all = wire(1, 1, bytes("x"), '!');
    for (int i = 0; i < 2; ++i) {
        Raw good = wire(2, 2, bytes("ok"));
        all.insert(all.end(), good.begin(), good.end());
    }
    buf.append(all);
    auto r = try_parse_frame(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    EXPECT_TRUE(buf.empty());
    buf.append(wire(4, 4, bytes("next")));
    auto r2 = try_parse_frame(buf);
    ASSERT_TRUE(r2.ok() && r2.value());
    EXPECT_EQ(r2.value()->payload.view(), "next");
}

TEST(FrameEncode, EncodersProduceTheReadersWireForm) {
    BytesMut out;
    out.append(std::string_view("stale bytes"));
    const Raw data = bytes("payload!");
    const std::size_t n = encode_data_frame(out, 0xDEADBEEF, data);
    EXPECT_EQ(n, data.size() + 17);
    ASSERT_EQ(out.size(), n);  // the old content was dropped

    ReceiveBuffer b;
    b.append(out.span());
    auto r = try_parse_frame(b);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->conn_no, 0xDEADBEEFu);
    EXPECT_EQ(r.value()->payload.view(), "payload!");
    EXPECT_NEAR(double(r.value()->timestamp_ms), double(now_ms()), 5000.0);

    // encode_into appends after what the buffer already holds.
    Frame f{5, 0x0102030405060708ULL, Bytes::copy_from(std::string_view("zz"))};
    BytesMut two;
    two.append(std::string_view("X"));
    f.encode_into(two);
    EXPECT_EQ(Raw(two.span().begin(), two.span().end()),
              [&] {
                  Raw x{'X'};
                  Raw w = wire(5, 0x0102030405060708ULL, bytes("zz"));
                  x.insert(x.end(), w.begin(), w.end());
                  return x;
              }());
}

TEST(FrameEncode, TimestampsAreWholeMillisecondsAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(timestamp_ms_of(epoch), 0u);
    EXPECT_EQ(timestamp_ms_of(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(timestamp_ms_of(epoch - hours(24 * 365)), 0u);
    EXPECT_EQ(timestamp_ms_of(epoch + seconds(1700000000) + microseconds(123999)), 1700000000123u);
}

TEST(FrameEncode, ControlFramePayloadStartsWithTypeBigEndian) {
    const Raw data{0xAA, 0xBB};
    Frame f = Frame::new_control(0x0102, data);
    EXPECT_EQ(f.conn_no, 0u);
    EXPECT_EQ(Raw(f.payload.begin(), f.payload.end()), (Raw{0x01, 0x02, 0xAA, 0xBB}));
    EXPECT_GT(f.timestamp_ms, 0u);
}

TEST(FrameEncode, PooledFramesRoundTrip) {
    core::BufferPool pool;
    const Raw data = bytes("pooled data");
    Frame f = Frame::make(42, data, pool);
    EXPECT_EQ(f.payload.view(), "pooled data");
    Frame c = Frame::new_control(7, data, pool);
    EXPECT_EQ(c.payload.size(), data.size() + 2);

    ReceiveBuffer b;
    for (const Frame* x : {&f, &c}) {
        Bytes enc = x->encode_with_pool(pool);
        EXPECT_EQ(enc.size(), x->encoded_len());
        b.append(enc);
    }
    auto r1 = try_parse_frame(b);
    auto r2 = try_parse_frame(b);
    ASSERT_TRUE(r1.ok() && r1.value() && r2.ok() && r2.value());
    EXPECT_EQ(r1.value()->conn_no, 42u);
    EXPECT_EQ(r1.value()->timestamp_ms, f.timestamp_ms);
    EXPECT_EQ(r1.value()->payload, f.payload);
    EXPECT_EQ(r2.value()->conn_no, 0u);
    EXPECT_EQ(r2.value()->payload, c.payload);
}

}  // namespace
}  // namespace nqw::channel
