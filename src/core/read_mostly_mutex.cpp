#include "core/read_mostly_mutex.hpp"

#include <thread>

#include "core/spin_lock.hpp"

namespace nqw::core {
namespace {
std::atomic<std::size_t> g_next_shard{0};
}

ReadMostlyMutex::Shard& ReadMostlyMutex::my_shard() noexcept {
    // Constant-initialised, so reading it needs no guard on every call.
    thread_local std::size_t index = SIZE_MAX;
    if (index == SIZE_MAX) index = g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards_[index];
}

void ReadMostlyMutex::lock_shared() {
    Shard& s = my_shard();
    for (;;) {
        // Count first, then look for a writer; the writer does the reverse,
        // so one of the two always sees the other.
        s.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst)) return;
        s.readers.fetch_sub(1, std::memory_order_seq_cst);
        writer_.wait(true, std::memory_order_acquire);
    }
}

void ReadMostlyMutex::unlock_shared() noexcept { my_shard().readers.fetch_sub(1, std::memory_order_release); }

void ReadMostlyMutex::lock() {
    writers_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (Shard& s : shards_) {
        Backoff backoff;
        while (s.readers.load(std::memory_order_seq_cst) != 0) backoff.pause();
    }
}

void ReadMostlyMutex::unlock() {
    writer_.store(false, std::memory_order_release);
    writer_.notify_all();
    writers_.unlock();
}

}  // namespace nqw::core
