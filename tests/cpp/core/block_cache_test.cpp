/*
 * Checks the block allocator behind byte buffers: which sizes it rounds up, that a released block
 * is handed out again, and that BytesMut keeps its content when it grows. allocate_block takes the
 * capacity by reference and may raise it, so each call needs its own variable. Expectations about
 * rounding and reuse depend on kRecycles, which is false in builds with the address sanitizer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/bytes.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycles = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a compiler without __has_feature could not
// parse it in a combined condition.
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif
#else
constexpr bool kRecycles = true;
#endif

// Returns the capacity after the call; the block itself is released on return.
std::size_t granted(std::size_t asked) {
    std::size_t cap = asked;
    auto block = nqw::detail::allocate_block(cap);
    EXPECT_NE(block.get(), nullptr);
    return cap;
}

TEST(BlockCache, SizesNearAClassAreRoundedUpOthersAreExact) {
    struct Case {
        std::size_t asked, granted;
    };
    // Rounding happens only from slightly below a class: 131072 - 4096 goes up, but 131072 -
    // 16385, one byte more than an eighth below, stays exact.
    const Case cases[] = {
        {16, 16},
        {2048, 2048},  // below the smallest class
        {3000, 3000},  // too far below it
        {4095, 4096},
        {4096, 4096},
        {32768, 32768},
        {32768 - 17, 32768},
        {65536 + 17, 65536 + 17},  // just above a class: not rounded to the next
        {131072 - 4096, 131072},
        {131072 - 16385, 131072 - 16385},
        {262144, 262144},
        {262145, 262145},  // above the largest class
    };
    for (const auto& c : cases) {
        std::size_t want = kRecycles ? c.granted : c.asked;
        EXPECT_EQ(granted(c.asked), want) << c.asked;
    }
}

TEST(BlockCache, AReleasedBlockServesTheNextRequestOfItsClass) {
    if (!kRecycles) GTEST_SKIP() << "blocks are not reused under the address sanitizer";
    std::size_t cap = 65536;
    auto first = nqw::detail::allocate_block(cap);
    // Kept only to compare addresses; it is not dereferenced after the release.
    std::uint8_t* p = first.get();
    first.reset();
    // Released on another thread, as a payload is by the connection writing it out.
    std::size_t cap2 = 65536 - 100;
    auto second = nqw::detail::allocate_block(cap2);
    EXPECT_EQ(second.get(), p);
    // The join ensures the release has finished before the next request.
    std::thread([b = std::move(second)]() mutable { b.reset(); }).join();
    std::size_t cap3 = 65536;
    auto third = nqw::detail::allocate_block(cap3);
    EXPECT_EQ(third.get(), p);
}

TEST(BlockCache, ManyLiveBlocksBeyondWhatTheCacheKeeps) {
    // More blocks released at once than a class keeps: the rest are freed.
    std::vector<std::shared_ptr<std::uint8_t[]>> blocks;
    for (int i = 0; i < 300; ++i) {
        std::size_t cap = 32768;
        blocks.push_back(nqw::detail::allocate_block(cap));
        blocks.back()[0] = std::uint8_t(i);
        // Writing at cap - 1 shows that the granted capacity is usable up to its last byte.
        blocks.back()[cap - 1] = std::uint8_t(i);
    }
    // Runs after all the writes, so a block handed out twice while still live would show a later
    // tag.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(blocks[i][0], std::uint8_t(i));
    blocks.clear();
    std::size_t cap = 32768;
    auto again = nqw::detail::allocate_block(cap);
    EXPECT_EQ(cap, 32768u);
}

TEST(BlockCache, BytesMutGrowthKeepsContent) {
    nqw::BytesMut b(100);
    std::string text(70000, 'z');
    b.append(std::string_view(text));
    // At least, not exactly, because growth may reserve more than was asked for.
    EXPECT_GE(b.capacity(), 70000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), text);
}

}  // namespace
