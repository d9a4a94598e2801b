#pragma once
// Whether a SOCKS5 destination named by the far end may be reached, and at
// which addresses.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "channel/backends/open_backend.hpp"
#include "channel/backends/records.hpp"

namespace nqw::channel {

struct Socks5Decision {
    enum class Kind { Allowed, HostRefused, PortRefused };
    Kind kind = Kind::HostRefused;
    std::vector<asio::ip::address> addrs;  // Allowed
};

// The destination rule of socks5_destination_check, then the port rule.
asio::awaitable<Socks5Decision> check_socks5_destination(NetworkRules& rules, const std::string& host,
                                                         std::uint16_t port, HostResolver resolve);

}  // namespace nqw::channel
