#include "core/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using nqw::Bytes;
using nqw::BytesMut;
using nqw::core::BufferPool;
using nqw::core::copy_into_pooled_buffer;

namespace {
// Each case runs on a fresh thread, so it starts with an empty thread cache.
template <class F>
void on_fresh_thread(F&& f) {
    std::thread t(std::forward<F>(f));
    t.join();
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill = 0xAB) {
    return std::vector<std::uint8_t>(n, fill);
}
}  // namespace

// A pool makes its buffers as they are asked for: one per channel and
// listener, each filling its thread's cache ahead, cost an idle tube
// buffers it never used.
TEST(BufferPool, CreationMakesNoBuffersAndAcquireMakesOne) {
    on_fresh_thread([] {
        BufferPool first;
        std::vector<BufferPool> more(8);
        EXPECT_EQ(BufferPool::thread_cache_size(), 0u);
        BytesMut b = first.acquire();
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.capacity(), 32768u);
        first.release(std::move(b));
        EXPECT_EQ(BufferPool::thread_cache_size(), 1u);
        EXPECT_EQ(first.acquire().capacity(), 32768u);
        EXPECT_EQ(BufferPool::thread_cache_size(), 0u);
    });
}

TEST(BufferPool, ReleaseKeepsUpToTwiceBufferSize) {
    struct Case {
        std::size_t capacity;
        bool drop_oversized;
        bool kept;
    };
    const Case cases[] = {
        {65536, true, true},
        {65537, true, false},
        {1 << 20, true, false},
        {1 << 20, false, true},
        {16, true, true},
    };
    for (const auto& c : cases) {
        on_fresh_thread([&] {
            nqw::core::BufferPoolConfig cfg;
            cfg.drop_oversized = c.drop_oversized;
            BufferPool pool(cfg);
            BufferPool::clear_thread_cache();
            BytesMut b(c.capacity);
            b.append(std::string_view("data"));
            pool.release(std::move(b));
            EXPECT_EQ(BufferPool::thread_cache_size(), c.kept ? 1u : 0u) << c.capacity;
            if (c.kept) {
                BytesMut back = pool.acquire();
                EXPECT_EQ(back.size(), 0u);
                EXPECT_EQ(back.capacity(), c.capacity);
            }
        });
    }
}

TEST(BufferPool, OverflowGoesToSharedQueueThenIsFreed) {
    on_fresh_thread([] {
        BufferPool pool;
        while (BufferPool::thread_cache_size() < 64) pool.release(BytesMut(100));
        for (int i = 0; i < 64; ++i) pool.release(BytesMut(100));
        EXPECT_EQ(pool.shared_queue_size(), 64u);
        pool.release(BytesMut(100));
        EXPECT_EQ(BufferPool::thread_cache_size(), 64u);
        EXPECT_EQ(pool.shared_queue_size(), 64u);
    });
}

TEST(BufferPool, AcquireFallsBackToSharedQueueThenNew) {
    on_fresh_thread([] {
        BufferPool pool;
        BufferPool::clear_thread_cache();
        // Fill the cache so the next release overflows into the shared queue.
        for (int i = 0; i < 64; ++i) pool.release(BytesMut(10));
        pool.release(BytesMut(4096));
        ASSERT_EQ(pool.shared_queue_size(), 1u);
        BufferPool::clear_thread_cache();
        EXPECT_EQ(pool.acquire().capacity(), 4096u);
        EXPECT_EQ(pool.shared_queue_size(), 0u);
        EXPECT_EQ(pool.acquire().capacity(), 32768u);
    });
}

TEST(BufferPool, BufferReleasedOnOtherThreadGoesToThatThreadsCache) {
    on_fresh_thread([] {
        BufferPool pool;
        BytesMut b = pool.acquire();
        std::size_t other_cache = 0;
        on_fresh_thread([&] {
            pool.release(std::move(b));
            other_cache = BufferPool::thread_cache_size();
        });
        EXPECT_EQ(other_cache, 1u);
        EXPECT_EQ(BufferPool::thread_cache_size(), 0u);
    });
}

TEST(CopyIntoPooledBuffer, ConsecutiveCopiesCarveOneBlock) {
    on_fresh_thread([] {
        BufferPool pool;
        BufferPool::clear_thread_cache();
        auto ten = bytes_of(10, 1);
        auto twenty = bytes_of(20, 2);
        Bytes a = copy_into_pooled_buffer(pool, ten);
        Bytes b = copy_into_pooled_buffer(pool, twenty);
        EXPECT_EQ(a.size(), 10u);
        EXPECT_EQ(b.size(), 20u);
        EXPECT_EQ(a.data() + 10, b.data());
        EXPECT_EQ(a[0], 1);
        EXPECT_EQ(b[19], 2);
        ASSERT_EQ(BufferPool::thread_cache_size(), 1u);
        EXPECT_EQ(pool.acquire().capacity(), 32738u);
    });
}

TEST(CopyIntoPooledBuffer, CacheServesOldestFirst) {
    on_fresh_thread([] {
        BufferPool pool;
        pool.release(BytesMut(32768));
        pool.release(BytesMut(32768));
        auto data = bytes_of(10);
        Bytes a = copy_into_pooled_buffer(pool, data);
        Bytes b = copy_into_pooled_buffer(pool, data);
        EXPECT_NE(a.data() + 10, b.data());
        EXPECT_EQ(BufferPool::thread_cache_size(), 2u);
    });
}

TEST(CopyIntoPooledBuffer, EmptyAndOversizedCopies) {
    on_fresh_thread([] {
        BufferPool pool;
        Bytes empty = copy_into_pooled_buffer(pool, {});
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(BufferPool::thread_cache_size(), 0u);

        auto big = bytes_of(40000, 7);
        Bytes copy = copy_into_pooled_buffer(pool, big);
        ASSERT_EQ(copy.size(), 40000u);
        EXPECT_EQ(copy[0], 7);
        EXPECT_EQ(copy[39999], 7);
    });
}

TEST(CopyIntoPooledBuffer, CopiesSurviveTheirBlockBeingReused) {
    on_fresh_thread([] {
        BufferPool pool;
        BufferPool::clear_thread_cache();
        std::vector<Bytes> kept;
        for (int i = 0; i < 100; ++i) {
            auto d = bytes_of(500, static_cast<std::uint8_t>(i));
            kept.push_back(copy_into_pooled_buffer(pool, d));
        }
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(kept[i].size(), 500u);
            EXPECT_EQ(kept[i][0], static_cast<std::uint8_t>(i));
            EXPECT_EQ(kept[i][499], static_cast<std::uint8_t>(i));
        }
    });
}
