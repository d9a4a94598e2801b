#include "core/tunnel_timeouts.hpp"

#include <fmt/format.h>

#include "core/config.hpp"

namespace nqw {

std::string TunnelTimeouts::debug_string() const {
    return fmt::format("TunnelTimeouts {{ read: {}, guacd_handshake: {} }}",
                       config::format_duration(read), config::format_duration(guacd_handshake));
}

}  // namespace nqw
