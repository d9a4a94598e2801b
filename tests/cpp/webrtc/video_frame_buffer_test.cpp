// Keyframe detection of an Annex B access unit: the stack marks a frame as a
// keyframe when its unit holds an IDR slice (NAL unit type 5).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/stack/video_frame_buffer.hpp"

namespace nqw::webrtc::stack {
namespace {

Bytes unit(const std::vector<std::uint8_t>& b) { return Bytes::copy_from(std::span<const std::uint8_t>(b)); }

TEST(KeyframeDetection, FindsAnIdrSliceWhereverItsStartCodeIs) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        bool idr;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"start code alone", {0, 0, 1}, false},
        {"IDR header right after the start code", {0, 0, 1, 0x65}, true},
        {"four-byte start code", {0, 0, 0, 1, 0x65, 0x88}, true},
        {"any nal_ref_idc", {0, 0, 1, 0x25}, true},
        {"non-IDR slice only", {0, 0, 1, 0x41, 0x9a, 0x01, 0x65}, false},
        {"01 65 after a single zero", {0x09, 0x10, 0, 1, 0x65}, false},
        {"01 at the very start", {1, 0x65, 0, 0}, false},
        {"AUD, SPS, PPS, then IDR",
         {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65},
         true},
        {"start codes back to back", {0, 0, 1, 0, 0, 1, 0x65}, true},
        {"start code last, no header byte", {0, 0, 1, 0x41, 0, 0, 1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_idr_slice(unit(c.data)), c.idr) << c.name;
}

// A 1080p unit is about 16 KB: an IDR slice late in a large unit, behind
// payload full of 01 bytes and single zeros, is still found, and one that
// is not there is not.
TEST(KeyframeDetection, LargeUnitsWithManyOneBytes) {
    std::vector<std::uint8_t> b = {0, 0, 0, 1, 0x41};
    for (int i = 0; i < 16000; ++i) b.push_back(i % 3 == 0 ? 0x01 : (i % 3 == 1 ? 0x00 : 0x65));
    EXPECT_FALSE(has_idr_slice(unit(b)));
    b.insert(b.end(), {0, 0, 1, 0x65, 0xb8});
    EXPECT_TRUE(has_idr_slice(unit(b)));
}

}  // namespace
}  // namespace nqw::webrtc::stack
