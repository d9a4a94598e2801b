#pragma once
// The local listening address of a server-mode tube, read from the
// `local_listen_addr` setting as a socket address: "127.0.0.1:0",
// "[::1]:0", or a bare address ("::1", "127.0.0.1") meaning port 0.
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "core/result.hpp"

namespace nqw::registry {

// The setting that lets a tube listen on an address other than loopback.
inline constexpr const char* kAllowNonLoopbackListen = "allow_non_loopback_listen";
inline constexpr const char* kDefaultListenHost = "127.0.0.1";

struct ListenAddress {
    asio::ip::address address;
    std::uint16_t port = 0;

    // "127.0.0.1:5000", "[::1]:5000".
    std::string to_string() const;
    // The same with another port.
    std::string with_port(std::uint16_t p) const;
};

Result<ListenAddress> parse_listen_address(std::string_view text);

// Parses the text and refuses a non-loopback address unless `allow_non_loopback`.
Result<ListenAddress> checked_listen_address(std::string_view text, bool allow_non_loopback);

}  // namespace nqw::registry
