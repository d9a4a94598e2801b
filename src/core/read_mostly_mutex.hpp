#pragma once
// A reader-writer lock for data read on every message and written rarely.
// Each reader counts itself on one of several cache lines chosen by its
// thread, so readers on different threads never contend. A writer announces
// itself before it waits for the readers already inside to leave, and new
// readers wait for it, so no stream of readers can starve a writer.
//
// Usable with std::shared_lock and std::unique_lock. A shared hold must be
// released on the thread that took it, so never across a suspension.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace nqw::core {

class ReadMostlyMutex {
public:
    ReadMostlyMutex() = default;
    ReadMostlyMutex(const ReadMostlyMutex&) = delete;
    ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared() noexcept;

private:
    static constexpr std::size_t kShards = 32;
    struct alignas(64) Shard {
        std::atomic<std::uint32_t> readers{0};
    };
    Shard& my_shard() noexcept;

    Shard shards_[kShards];
    alignas(64) std::atomic<bool> writer_{false};
    std::mutex writers_;  // one writer at a time
};

}  // namespace nqw::core
