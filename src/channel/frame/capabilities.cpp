/*
 * Builds the readable form of a capability set, naming the known bits in table order and gathering
 * the others into one hex number.
 */
#include "channel/frame/capabilities.hpp"

#include <fmt/format.h>

namespace nqw::channel {

std::string Capabilities::to_string() const {
    static constexpr std::pair<std::uint32_t, const char*> NAMES[] = {
        {MULTI_CHANNEL, "MULTI_CHANNEL"},
        {FRAGMENTATION, "FRAGMENTATION"},
        {SESSION_PERSIST, "SESSION_PERSIST"},
        {ADAPTIVE_CHANNELS, "ADAPTIVE_CHANNELS"},
    };
    std::string out = "Capabilities(";
    std::uint32_t rest = bits;
    bool first = true;
    for (const auto& [flag, name] : NAMES) {
        if (bits & flag) {
            if (!first) out += " | ";
            out += name;
            first = false;
            rest &= ~flag;
        }
    }
    // first is still true when no name matched, so an empty set prints 0x0. Bits 0x12 print as
    // FRAGMENTATION, leaving rest at 0x10 for the hex part.
    if (rest != 0 || first) {
        if (!first) out += " | ";
        out += fmt::format("0x{:x}", rest);
    }
    out += ')';
    return out;
}

}  // namespace nqw::channel
