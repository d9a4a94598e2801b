#pragma once
// Reaching a backend: name resolution, the SOCKS5 destination rules and the
// TCP connect that starts a connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/backends/backend_to_peer.hpp"
#include "core/network_rules.hpp"
#include "core/result.hpp"

namespace nqw::channel {

// The host's addresses in resolver order (an address literal as it is).
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_backend_addr(std::string host);

// First address of host:port; `what` names the target in the error texts
// ("Guacd", "PortForward", "DatabaseProxy").
asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_target(std::string host, std::uint16_t port,
                                                                std::string what);

// True when `host` is one of the exact names or lies under a suffix rule
// ("*.example.com" admits "a.example.com", never "evilexample.com"); host
// names compare without regard to letter case.
bool host_allowed_by_name(const NetworkRules& rules, std::string_view host);

// All addresses of a host; empty when it does not resolve.
using HostResolver = std::function<asio::awaitable<std::vector<asio::ip::address>>(std::string)>;

// Usable addresses of a SOCKS5 destination, or nothing when it is not
// allowed or does not resolve. Names go to `resolve` (the system resolver
// when it is empty).
asio::awaitable<std::optional<std::vector<asio::ip::address>>> socks5_destination_check(NetworkRules& rules,
                                                                                        std::string host,
                                                                                        HostResolver resolve);
asio::awaitable<std::optional<std::vector<asio::ip::address>>> socks5_destination_check(NetworkRules& rules,
                                                                                        std::string host);

bool port_allowed(const NetworkRules& rules, std::uint16_t port);

struct BackendConnectInfo {
    std::string channel_id;
    std::string conversation_id;
    std::uint32_t conn_no = 0;
    ActiveProtocol protocol = ActiveProtocol::PortForward;
    bool server_mode = false;
};

// TCP connect with TCP_NODELAY set; the error text is the system's.
asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::socket>>> connect_backend(asio::ip::tcp::endpoint target,
                                                                                BackendConnectInfo info);

}  // namespace nqw::channel
