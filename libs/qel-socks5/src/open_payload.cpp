// The SOCKS5 open payload carried by OpenConnection: written on the listening
// side, read back on the far side.
#include <fmt/format.h>

#include "qel_socks5/tunnel_protocol.hpp"

namespace nqw::socks5 {
namespace {

// Returns an empty string for well-formed input, which is how the caller recognises success.
std::string utf8_fault(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        unsigned w = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        // A sequence cut off by the end is a fault: a final C3 needs two bytes and has one.
        // Testing this first keeps the reads below in range.
        bool ok = w != 0 && i + w <= s.size();
        for (unsigned k = 1; ok && k < w; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && w == 3 && ((b == 0xE0 && s[i + 1] < 0xA0) || (b == 0xED && s[i + 1] > 0x9F))) ok = false;
        if (ok && w == 4 && ((b == 0xF0 && s[i + 1] < 0x90) || (b == 0xF4 && s[i + 1] > 0x8F))) ok = false;
        if (!ok) return fmt::format("invalid utf-8 sequence at byte {}", i);
        i += w;
    }
    return {};
}

}  // namespace

// Writes connection number, host length, host and port; the fixed fields take 4 + 4 + 2 = 10
// bytes. parse_socks5_target expects its input to start at the host length, so the connection
// number must be taken off first.
void write_socks5_open_payload(BytesMut& out, std::uint32_t conn_no, std::string_view host,
                               std::uint16_t port) {
    out.reserve_additional(10 + host.size());
    out.put_u32(conn_no);
    out.put_u32(static_cast<std::uint32_t>(host.size()));
    out.append(host);
    out.put_u16(port);
}

Result<TunnelTarget> parse_socks5_target(std::span<const std::uint8_t> p) {
    if (p.size() < 4) return Result<TunnelTarget>::err("SOCKS5 payload missing host length");
    const std::uint32_t host_len = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    const std::size_t have = p.size() - 4;
    // The sum is done in 64 bits so that a huge host_len cannot wrap and pass. An 11-byte host
    // needs 13 bytes here; bytes beyond the port are ignored.
    if (have < std::uint64_t(host_len) + 2) {
        return Result<TunnelTarget>::err(fmt::format(
            "SOCKS5 payload too short for host and port data (need {} + 2, have {})", host_len,
            have));
    }
    const auto host = p.subspan(4, host_len);
    if (auto fault = utf8_fault(host); !fault.empty()) {
        return Result<TunnelTarget>::err("Invalid UTF-8 in SOCKS host: " + fault);
    }
    // The port follows the host directly: with an 11-byte host it is at offsets 15 and 16.
    const std::size_t at = 4 + host_len;
    TunnelTarget t;
    t.host.assign(reinterpret_cast<const char*>(host.data()), host.size());
    t.port = std::uint16_t((p[at] << 8) | p[at + 1]);
    return t;
}

}  // namespace nqw::socks5
