#pragma once
// Recycles growable buffers for socket reads and frame encoding: a per-thread
// cache in front of a shared, locked queue per pool.
#include <cstddef>
#include <memory>
#include <span>

#include "core/bytes.hpp"

namespace nqw::core {

struct BufferPoolConfig {
    std::size_t buffer_size = 32768;
    std::size_t max_buffers = 64;
    bool drop_oversized = true;
};

inline constexpr BufferPoolConfig DEFAULT_BUFFER_POOL_CONFIG{};

class BufferPool {
public:
    explicit BufferPool(BufferPoolConfig config = DEFAULT_BUFFER_POOL_CONFIG);

    BytesMut acquire();
    void release(BytesMut&& buffer);
    const BufferPoolConfig& config() const noexcept { return config_; }

    // Spare buffers waiting in this pool's shared queue.
    std::size_t shared_queue_size() const;
    // Spare buffers in the calling thread's cache (shared by all pools).
    static std::size_t thread_cache_size() noexcept;
    // Frees the calling thread's cached buffers.
    static void clear_thread_cache() noexcept;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    BufferPoolConfig config_;
};

// Copies `bytes` into pooled memory and hands them out as an immutable view.
Bytes copy_into_pooled_buffer(BufferPool& pool, std::span<const std::uint8_t> bytes);

}  // namespace nqw::core
