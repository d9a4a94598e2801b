#include "channel/frame/fragments.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "channel/frame/frame_format.hpp"
#include "protocol/log_capture.hpp"

namespace nqw::channel {
namespace {

using Raw = std::vector<std::uint8_t>;
using Clock = FragmentReassembler::Clock;

Raw pattern(std::size_t n) {
    Raw r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = std::uint8_t(i * 31 + 7);
    return r;
}

Bytes fragment_msg(std::uint32_t seq, std::uint16_t index, std::uint16_t total, const Raw& piece) {
    Raw m(9);
    FragmentHeader{FRAGMENT_FLAG, seq, index, total}.write(m.data());
    m.insert(m.end(), piece.begin(), piece.end());
    return Bytes::copy_from(m);
}

class Fragmenting : public ::testing::Test {
protected:
    void SetUp() override { testing::capture_logs().take(); }
};

TEST_F(Fragmenting, SplitsOnlyAboveMaxMessageSize) {
    EXPECT_FALSE(fragment_frame(pattern(16384)).has_value());
    auto parts = fragment_frame(pattern(16385));
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].size(), 9u + 16375u);
    EXPECT_EQ((*parts)[1].size(), 9u + 10u);
    EXPECT_EQ((*parts)[0][0], 0x03);
    EXPECT_EQ((*parts)[1][0], 0x05);
    auto h0 = FragmentHeader::parse((*parts)[0].span());
    auto h1 = FragmentHeader::parse((*parts)[1].span());
    ASSERT_TRUE(h0 && h1);
    EXPECT_EQ(h0->seq_id, h1->seq_id);
    EXPECT_EQ(h0->index, 0);
    EXPECT_EQ(h1->index, 1);
    EXPECT_EQ(h1->total, 2);
}

TEST_F(Fragmenting, MiddleFragmentsCarryOnlyTheFragmentBitAndSeqIdsDiffer) {
    auto a = fragment_frame(pattern(3 * 16375));
    auto b = fragment_frame(pattern(3 * 16375));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[0][0], 0x03);
    EXPECT_EQ((*a)[1][0], 0x01);
    EXPECT_EQ((*a)[2][0], 0x05);
    EXPECT_NE(FragmentHeader::parse((*a)[0].span())->seq_id,
              FragmentHeader::parse((*b)[0].span())->seq_id);
}

TEST_F(Fragmenting, OnlyConsistentHeadersAreUnambiguousFragments) {
    auto msg = [](std::uint8_t flags, std::uint16_t index, std::uint16_t total, std::size_t piece) {
        Raw m(9);
        FragmentHeader{flags, 7, index, total}.write(m.data());
        m.resize(9 + piece, 0x55);
        return m;
    };
    Raw frame;
    {
        BytesMut b;
        const Raw payload(3, 0x42);
        encode_data_frame(b, 0x03000001u, payload);  // conn_no whose top byte reads as first-fragment flags
        frame.assign(b.span().begin(), b.span().end());
    }
    struct Case {
        const char* name;
        Raw message;
        bool fragment;
    };
    const Case cases[] = {
        {"first of two", msg(0x03, 0, 2, 100), true},
        {"middle", msg(0x01, 1, 3, 100), true},
        {"last", msg(0x05, 2, 3, 1), true},
        {"whole frame", frame, false},
        {"sequence of one", msg(0x07, 0, 1, 100), false},
        {"index past total", msg(0x01, 3, 3, 100), false},
        {"first flag on a later piece", msg(0x03, 1, 3, 100), false},
        {"missing last flag", msg(0x01, 2, 3, 100), false},
        {"high flag bits", msg(0x09, 1, 3, 100), false},
        {"total over the cap", msg(0x01, 1, 513, 100), false},
        {"empty piece", msg(0x01, 1, 3, 0), false},
        {"short", Raw{0x01, 0, 0, 0, 1}, false},
        {"bit 0 clear", msg(0x02, 0, 2, 100), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_unambiguous_fragment(c.message), c.fragment) << c.name;
}

TEST_F(Fragmenting, RefusesMoreThanMaxFragments) {
    EXPECT_EQ(fragment_frame(pattern(256 * 16375))->size(), 256u);
    EXPECT_FALSE(fragment_frame(pattern(256 * 16375 + 1)).has_value());
    auto warns = testing::messages_at(testing::capture_logs().take(), log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "Frame too large for fragmentation: 4192001 bytes needs 257 fragments (max: 256)");
}

class Reassembly : public ::testing::Test {
protected:
    void SetUp() override { testing::capture_logs().take(); }
    FragmentReassembler r{"ch1", "conv1"};
    Clock::time_point t0 = Clock::now();
};

TEST_F(Reassembly, RebuildsInAnyOrderAndIgnoresDuplicates) {
    const Raw frame = pattern(2 * 16375 + 100);
    for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, {2, 0, 1}, {1, 1, 2, 0}}) {
        auto parts = *fragment_frame(frame);
        std::optional<Bytes> out;
        for (std::size_t k = 0; k < order.size(); ++k) {
            auto got = r.reassemble(parts[order[k]], t0);
            if (k + 1 < order.size()) EXPECT_FALSE(got.has_value());
            else out = got;
        }
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(Raw(out->begin(), out->end()), frame);
        EXPECT_EQ(r.pending_sequences(), 0u);
        EXPECT_EQ(r.pending_bytes(), 0u);
    }
}

TEST_F(Reassembly, RebuiltBytesParseAsTheOriginalFrame) {
    BytesMut enc;
    const Raw payload = pattern(50000);
    encode_data_frame(enc, 77, payload);
    auto parts = *fragment_frame(enc.span());
    std::optional<Bytes> out;
    for (auto& p : parts) out = r.reassemble(p, t0);
    ASSERT_TRUE(out.has_value());
    ReceiveBuffer buf;
    buf.append(*out);
    auto f = try_parse_frame(buf);
    ASSERT_TRUE(f.ok() && f.value());
    EXPECT_EQ(f.value()->conn_no, 77u);
    EXPECT_EQ(Raw(f.value()->payload.begin(), f.value()->payload.end()), payload);
}

TEST_F(Reassembly, InterleavedSequencesCompleteIndependently) {
    auto a = *fragment_frame(pattern(20000));
    auto b = *fragment_frame(pattern(40000));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_FALSE(r.reassemble(a[0], t0));
    EXPECT_FALSE(r.reassemble(b[2], t0));
    EXPECT_FALSE(r.reassemble(b[0], t0));
    auto done_a = r.reassemble(a[1], t0);
    ASSERT_TRUE(done_a);
    EXPECT_EQ(Raw(done_a->begin(), done_a->end()), pattern(20000));
    EXPECT_EQ(r.pending_sequences(), 1u);
    auto done_b = r.reassemble(b[1], t0);
    ASSERT_TRUE(done_b);
    EXPECT_EQ(Raw(done_b->begin(), done_b->end()), pattern(40000));
}

struct BadHeaderCase {
    const char* name;
    Raw message;
    const char* warning;
};

TEST_F(Reassembly, BadHeadersAreDroppedWithTheirWarning) {
    Raw big_total(9, 0);
    FragmentHeader{1, 5, 0, 513}.write(big_total.data());
    const BadHeaderCase cases[] = {
        {"short", {0x01, 0, 0, 0, 1}, "Channel(ch1): Invalid fragment header (conversation_id: conv1)"},
        {"flag clear", Raw(12, 0x02), "Channel(ch1): Invalid fragment header (conversation_id: conv1)"},
        {"total 513", big_total, "Channel(ch1): Fragment total_frags 513 exceeds cap 512, dropping"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(r.reassemble(Bytes::copy_from(c.message), t0)) << c.name;
        auto warns = testing::messages_at(testing::capture_logs().take(), log::Level::Warn);
        ASSERT_EQ(warns.size(), 1u) << c.name;
        EXPECT_EQ(warns[0], c.warning) << c.name;
    }
    EXPECT_EQ(r.pending_sequences(), 0u);
    // 512 is accepted.
    EXPECT_FALSE(r.reassemble(fragment_msg(6, 0, 512, {1}), t0));
    EXPECT_EQ(r.pending_sequences(), 1u);
}

TEST_F(Reassembly, FirstTotalWinsAndOutOfRangeIndexesAreIgnored) {
    EXPECT_FALSE(r.reassemble(fragment_msg(9, 0, 2, {1, 2}), t0));
    EXPECT_FALSE(r.reassemble(fragment_msg(9, 5, 9, {7}), t0));  // index >= 2
    auto done = r.reassemble(fragment_msg(9, 1, 7, {3}), t0);    // total 7 ignored
    ASSERT_TRUE(done);
    EXPECT_EQ(Raw(done->begin(), done->end()), (Raw{1, 2, 3}));
}

TEST_F(Reassembly, FullMapRefusesNewSequencesButPendingOnesComplete) {
    for (std::uint32_t s = 0; s < 128; ++s) EXPECT_FALSE(r.reassemble(fragment_msg(s, 0, 2, {1}), t0));
    testing::capture_logs().take();
    EXPECT_FALSE(r.reassemble(fragment_msg(1000, 0, 2, {1}), t0));
    auto warns = testing::messages_at(testing::capture_logs().take(), log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "Channel(ch1): Pending fragment map full (128 sequences), dropping seq_id 1000");
    EXPECT_TRUE(r.reassemble(fragment_msg(17, 1, 2, {2}), t0).has_value());
    EXPECT_EQ(r.pending_sequences(), 127u);
}

TEST_F(Reassembly, StalledSequencesExpireSoNewOnesFlowAgain) {
    // 128 sequences that never complete, including one whose total is 0.
    EXPECT_FALSE(r.reassemble(fragment_msg(0, 0, 0, {1}), t0));
    for (std::uint32_t s = 1; s < 128; ++s) EXPECT_FALSE(r.reassemble(fragment_msg(s, 0, 2, {1}), t0));
    EXPECT_EQ(r.pending_sequences(), 128u);
    testing::capture_logs().take();
    const auto later = t0 + ReassemblerLimits{}.idle_timeout + std::chrono::seconds(1);
    EXPECT_FALSE(r.reassemble(fragment_msg(500, 0, 2, {1}), later));
    EXPECT_EQ(r.pending_sequences(), 1u);
    auto warns = testing::messages_at(testing::capture_logs().take(), log::Level::Warn);
    EXPECT_EQ(warns.size(), 128u);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0].rfind("Channel(ch1): Dropping incomplete fragment sequence, timed out (seq_id: ", 0), 0u)
        << warns[0];
    EXPECT_TRUE(r.reassemble(fragment_msg(500, 1, 2, {2}), later).has_value());
    EXPECT_EQ(r.pending_bytes(), 0u);
}

TEST_F(Reassembly, ActiveSequencesOutliveTheIdleTimeout) {
    const auto step = ReassemblerLimits{}.idle_timeout / 2;
    EXPECT_FALSE(r.reassemble(fragment_msg(1, 0, 3, {1}), t0));
    EXPECT_FALSE(r.reassemble(fragment_msg(1, 1, 3, {2}), t0 + step));
    EXPECT_TRUE(r.reassemble(fragment_msg(1, 2, 3, {3}), t0 + 2 * step).has_value());
}

TEST_F(Reassembly, HeldBytesAreCappedByDroppingTheOldestSequence) {
    FragmentReassembler small("ch2", "conv2", {std::chrono::seconds(30), 1000});
    EXPECT_FALSE(small.reassemble(fragment_msg(1, 0, 2, Raw(600, 1)), t0));
    EXPECT_FALSE(small.reassemble(fragment_msg(2, 0, 2, Raw(300, 2)), t0 + std::chrono::milliseconds(1)));
    // 600 + 300 + 300 > 1000: the older sequence 1 goes, sequence 2 completes.
    auto done = small.reassemble(fragment_msg(2, 1, 2, Raw(300, 3)), t0 + std::chrono::milliseconds(2));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->size(), 600u);
    EXPECT_EQ(small.pending_sequences(), 0u);
    EXPECT_LE(small.pending_bytes(), 1000u);
    // A piece larger than the whole cap cannot be held at all.
    EXPECT_FALSE(small.reassemble(fragment_msg(3, 0, 2, Raw(1001, 0)), t0));
    EXPECT_EQ(small.pending_sequences(), 0u);
}

}  // namespace
}  // namespace nqw::channel
