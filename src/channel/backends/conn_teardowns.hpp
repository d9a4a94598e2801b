#pragma once
// The bounded teardowns of a channel's connections once they are out of its
// map, run beside whoever closed them: a close answered in the run loop
// never holds up the channel's other connections (a backend that stopped
// reading keeps its writer up to 2 s, its outbound task up to 3 s).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/notify.hpp"

namespace nqw::channel {

struct Conn;

class ConnTeardowns : public std::enable_shared_from_this<ConnTeardowns> {
public:
    // Runs `graceful_shutdown` of `conn` as a task of its own.
    void start(const asio::any_io_executor& ex, std::shared_ptr<Conn> conn, std::string channel_id,
               std::string conversation_id, std::uint32_t conn_no);
    // Whether `conn_no` is still being torn down.
    bool closing(std::uint32_t conn_no) const;
    // Teardowns under way.
    std::size_t count() const;
    // Returns once every teardown started before or during the wait is over.
    asio::awaitable<void> wait_all();

private:
    void finished(std::uint32_t conn_no);

    mutable std::mutex m_;
    std::multiset<std::uint32_t> closing_;           // under m_
    std::vector<std::weak_ptr<core::Notify>> idle_;  // under m_: waiters of wait_all
    std::size_t since_trim_ = 0;                     // under m_: teardowns since the heap was last trimmed
};

}  // namespace nqw::channel
