#pragma once
// Name resolution and TCP connections under a deadline. The platform
// resolver cannot be interrupted, so a lookup runs as a task of its own and
// the caller stops waiting for it at the deadline.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "connectivity/test_record.hpp"

namespace nqw::connectivity {

struct Resolved {
    std::error_code error;
    std::vector<asio::ip::tcp::endpoint> endpoints;
};

// An IP literal yields itself without a query. nullopt: the deadline passed.
asio::awaitable<std::optional<Resolved>> resolve_until(std::string host, std::uint16_t port,
                                                       Clock::time_point deadline);

enum class ConnectOutcome { Connected, Failed, TimedOut };
struct Connected {
    ConnectOutcome outcome = ConnectOutcome::Failed;
    std::error_code error;  // when Failed
};

// Resolves and connects, the whole attempt bounded by `deadline`; the
// connection is closed again at once.
asio::awaitable<Connected> tcp_connect_until(std::string host, std::uint16_t port, Clock::time_point deadline);

}  // namespace nqw::connectivity
