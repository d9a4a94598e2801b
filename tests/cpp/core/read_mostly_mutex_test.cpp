#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/read_mostly_mutex.hpp"
#include "core/spin_lock.hpp"

namespace nqw::core {
namespace {

using namespace std::chrono_literals;

// Readers see the two halves of a pair a writer changes together.
TEST(ReadMostlyMutex, WritersExcludeReadersAndEachOther) {
    ReadMostlyMutex m;
    long a = 0, b = 0;
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t < 2 && i % 10 == 0) {
                    std::unique_lock lock(m);
                    ++a;
                    ++b;
                } else {
                    std::shared_lock lock(m);
                    if (a != b) torn.fetch_add(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 2 * 2000);
    EXPECT_EQ(b, a);
}

// Readers that follow one another without pause must not keep a writer out:
// they run until the writer got in, or give up after a bound.
TEST(ReadMostlyMutex, ContinuousReadersDoNotStarveAWriter) {
    ReadMostlyMutex m;
    std::atomic<bool> written{false};
    std::atomic<int> reading{0};
    std::atomic<bool> gave_up{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            auto until = std::chrono::steady_clock::now() + 5s;
            bool counted = false;
            while (!written.load()) {
                {
                    std::shared_lock lock(m);
                    volatile int spin = 0;
                    for (int k = 0; k < 2000; ++k) spin = spin + k;
                }
                if (!counted) {
                    counted = true;
                    reading.fetch_add(1);
                }
                if (std::chrono::steady_clock::now() > until) {
                    gave_up = true;
                    return;
                }
            }
        });
    while (reading.load() < 8 && !gave_up.load()) std::this_thread::yield();
    {
        std::unique_lock lock(m);
        written = true;
    }
    for (auto& t : readers) t.join();
    EXPECT_FALSE(gave_up.load()) << "the writer waited until the readers stopped";
}

TEST(SpinLock, MutualExclusion) {
    SpinLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard g(lock);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace nqw::core
