#include "core/buffer_pool.hpp"

#include <deque>
#include <mutex>

namespace nqw::core {

namespace {
// One cache per thread, shared by every pool used on it; no lock needed.
// Its buffers are freed with the thread.
thread_local std::deque<BytesMut> t_cache;

BytesMut new_buffer(std::size_t capacity) { return BytesMut(capacity); }
}  // namespace

struct BufferPool::Shared {
    explicit Shared(const BufferPoolConfig& c) : config(c) {}
    std::mutex m;
    std::deque<BytesMut> queue;
    BufferPoolConfig config;
};

// Nothing is made ahead: a pool per channel and listener, each filling its
// thread's cache, cost an idle tube buffers it never used. The caches fill
// from what the flow of messages releases.
BufferPool::BufferPool(BufferPoolConfig config)
    : shared_(std::make_shared<Shared>(config)), config_(config) {}

BytesMut BufferPool::acquire() {
    if (!t_cache.empty()) {
        BytesMut b = std::move(t_cache.front());
        t_cache.pop_front();
        b.clear();
        return b;
    }
    {
        std::lock_guard lock(shared_->m);
        if (!shared_->queue.empty()) {
            BytesMut b = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            b.clear();
            return b;
        }
    }
    return new_buffer(config_.buffer_size);
}

void BufferPool::release(BytesMut&& buffer) {
    BytesMut b = std::move(buffer);
    b.clear();
    if (config_.drop_oversized && b.capacity() > config_.buffer_size * 2) return;
    if (t_cache.size() < config_.max_buffers) {
        t_cache.push_back(std::move(b));
        return;
    }
    std::lock_guard lock(shared_->m);
    if (shared_->queue.size() < config_.max_buffers) shared_->queue.push_back(std::move(b));
}

std::size_t BufferPool::shared_queue_size() const {
    std::lock_guard lock(shared_->m);
    return shared_->queue.size();
}

std::size_t BufferPool::thread_cache_size() noexcept { return t_cache.size(); }

void BufferPool::clear_thread_cache() noexcept { t_cache.clear(); }

Bytes copy_into_pooled_buffer(BufferPool& pool, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    BytesMut buf = pool.acquire();
    if (buf.capacity() - buf.size() < bytes.size()) buf.reserve_additional(bytes.size());
    buf.append(bytes);
    Bytes out = buf.split();
    pool.release(std::move(buf));
    return out;
}

}  // namespace nqw::core
