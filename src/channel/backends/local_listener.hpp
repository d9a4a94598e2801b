#pragma once
// The loopback listener of a server-mode channel: binds a literal address,
// admits only loopback clients and hands each admitted one, numbered, to a
// connection task. What it needs of its channel comes in as ListenerHooks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/cancellation_token.hpp"
#include "core/queue.hpp"
#include "core/task_handle.hpp"
#include "core/result.hpp"

namespace nqw::channel {

// IPv4 127/8 or exactly ::1; a v4-mapped address is not loopback here.
bool is_loopback_peer(const asio::ip::address& a) noexcept;

// Binds a literal "ip:port" / "[ipv6]:port" address (no name lookup), with
// no address reuse so that no other socket can take it while it listens.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> bind_listener(const asio::any_io_executor& ex,
                                                               const std::string& address);

struct ListenerHooks {
    std::string channel_id;
    std::string conversation_id;
    std::shared_ptr<core::Latch> should_exit;
    // Waits for the data channel: true open, false timed out, error closing.
    std::function<asio::awaitable<Result<bool>>(std::chrono::milliseconds)> wait_for_channel_open;
    // Refuses a client (e.g. the SOCKS5 rejection); empty closes it unwritten.
    std::function<asio::awaitable<Status>(asio::ip::tcp::socket)> reject;
    // Takes an admitted client with its number; false when the channel cannot
    // serve it (the socket is closed and the number not used).
    std::function<bool(asio::ip::tcp::socket, std::uint32_t conn_no)> dispatch;
};

asio::awaitable<void> server_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener, ListenerHooks hooks);

// Aborts the accept task and waits for it at most 5 s, then pauses 200 ms.
asio::awaitable<void> stop_server(std::optional<core::TaskHandle> task, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                  std::string channel_id, std::string conversation_id);

}  // namespace nqw::channel
