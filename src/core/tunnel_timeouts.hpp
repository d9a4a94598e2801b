#pragma once
// Time-outs of a tunnel's backend reads and its guacd handshake.
#include <chrono>
#include <string>

namespace nqw {

struct TunnelTimeouts {
    std::chrono::nanoseconds read{std::chrono::seconds(15)};
    std::chrono::nanoseconds guacd_handshake{std::chrono::seconds(10)};
    std::string debug_string() const;  // TunnelTimeouts { read: 15s, guacd_handshake: 10s }
};

}  // namespace nqw
