/*
 * Holds the feature set as a small bit mask that is copied by value, combined with | and queried
 * through contains; bits without a name are kept as they are.
 */
#pragma once
// Optional channel features a tube hands to each of its channels.
#include <cstdint>
#include <string>

namespace nqw::channel {

struct Capabilities {
    static constexpr std::uint32_t NONE = 0;
    static constexpr std::uint32_t MULTI_CHANNEL = 1;
    static constexpr std::uint32_t FRAGMENTATION = 2;
    static constexpr std::uint32_t SESSION_PERSIST = 4;
    static constexpr std::uint32_t ADAPTIVE_CHANNELS = 8;

    std::uint32_t bits = NONE;

    constexpr Capabilities() = default;
    // Explicit, so a bare integer is not silently taken for a capability set.
    constexpr explicit Capabilities(std::uint32_t b) : bits(b) {}

    // Needs every bit of flag: contains(3) is false when bits is 1, and contains(NONE) is true for
    // any set.
    constexpr bool contains(std::uint32_t flag) const noexcept { return (bits & flag) == flag; }
    constexpr bool has_fragmentation() const noexcept { return contains(FRAGMENTATION); }
    constexpr bool empty() const noexcept { return bits == 0; }
    friend constexpr bool operator==(Capabilities, Capabilities) = default;
    friend constexpr Capabilities operator|(Capabilities a, Capabilities b) {
        return Capabilities(a.bits | b.bits);
    }

    // "Capabilities(MULTI_CHANNEL | FRAGMENTATION | 0x10)", "Capabilities(0x0)".
    std::string to_string() const;
};

}  // namespace nqw::channel
