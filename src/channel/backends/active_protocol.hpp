#pragma once
// The protocol a channel (and each of its connections) carries.
#include <cstdint>

namespace nqw::channel {

enum class ActiveProtocol : std::uint8_t { Socks5 = 0, Guacd = 1, PortForward = 2, PythonHandler = 3, DatabaseProxy = 4 };

constexpr const char* active_protocol_name(ActiveProtocol p) noexcept {
    switch (p) {
        case ActiveProtocol::Socks5: return "Socks5";
        case ActiveProtocol::Guacd: return "Guacd";
        case ActiveProtocol::PortForward: return "PortForward";
        case ActiveProtocol::PythonHandler: return "PythonHandler";
        case ActiveProtocol::DatabaseProxy: return "DatabaseProxy";
    }
    return "Unknown";
}

}  // namespace nqw::channel
