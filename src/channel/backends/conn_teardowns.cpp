#include "channel/backends/conn_teardowns.hpp"

#include <malloc.h>

#include <functional>

#include <asio/this_coro.hpp>

#include "channel/backends/conn.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kConnTeardownsTarget = "norvel_qel_webrtc::models";
constexpr std::string_view kConnTeardownsClosePath = "norvel_qel_webrtc::channel::core";
// A burst of closes frees the buffers of many connections at once; glibc
// keeps freed pages mapped in the middle of its arenas until asked.
constexpr std::size_t kTrimAfterTeardowns = 64;

asio::awaitable<void> conn_teardown(std::shared_ptr<Conn> conn, std::string channel_id, std::string conversation_id,
                                    std::uint32_t conn_no, std::function<void()> done) {
    co_await graceful_shutdown(*conn, channel_id, conn_no);
    NQW_DEBUG(kConnTeardownsClosePath, "close_single_connection: graceful_shutdown complete (channel_id: {}, conversation_id: {}, conn_no: {})",
              channel_id, conversation_id, conn_no);
    conn.reset();
    done();
}
}  // namespace

void ConnTeardowns::start(const asio::any_io_executor& ex, std::shared_ptr<Conn> conn, std::string channel_id,
                          std::string conversation_id, std::uint32_t conn_no) {
    {
        std::lock_guard lock(m_);
        closing_.insert(conn_no);
    }
    auto self = shared_from_this();
    std::function<void()> done = [self, conn_no] { self->finished(conn_no); };
    core::spawn_logged(ex, core::RunsOn::Executor,
                       conn_teardown(std::move(conn), std::move(channel_id), std::move(conversation_id), conn_no, std::move(done)),
                       kConnTeardownsTarget, "Connection teardown");
}

bool ConnTeardowns::closing(std::uint32_t conn_no) const {
    std::lock_guard lock(m_);
    return closing_.count(conn_no) != 0;
}

std::size_t ConnTeardowns::count() const {
    std::lock_guard lock(m_);
    return closing_.size();
}

void ConnTeardowns::finished(std::uint32_t conn_no) {
    std::vector<std::shared_ptr<core::Notify>> wake;
    bool trim = false;
    {
        std::lock_guard lock(m_);
        if (auto it = closing_.find(conn_no); it != closing_.end()) closing_.erase(it);
        if (++since_trim_ >= kTrimAfterTeardowns && closing_.empty()) {
            since_trim_ = 0;
            trim = true;
        }
        if (closing_.empty()) {
            for (auto& w : idle_)
                if (auto n = w.lock()) wake.push_back(std::move(n));
            idle_.clear();
        }
    }
    if (trim) ::malloc_trim(0);
    for (auto& n : wake) n->notify();
}

asio::awaitable<void> ConnTeardowns::wait_all() {
    auto idle = std::make_shared<core::Notify>(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (closing_.empty()) co_return;
            idle_.push_back(idle);
        }
        co_await idle->wait();
    }
}

}  // namespace nqw::channel
