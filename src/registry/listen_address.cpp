#include "registry/listen_address.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/logger.hpp"

namespace nqw::registry {
namespace {

constexpr std::string_view kListenAddressTarget = "norvel_qel_webrtc::tube_registry";

Result<std::uint16_t> parse_port(std::string_view s) {
    unsigned value = 0;
    if (s.empty()) return Error{"missing port"};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return Error{fmt::format("invalid port '{}'", s)};
    return static_cast<std::uint16_t>(value);
}

Result<asio::ip::address> parse_ip(std::string_view s) {
    std::error_code ec;
    auto a = asio::ip::make_address(std::string(s), ec);
    if (ec) return Error{fmt::format("invalid IP address '{}'", s)};
    return a;
}

}  // namespace

std::string ListenAddress::to_string() const { return with_port(port); }

std::string ListenAddress::with_port(std::uint16_t p) const {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), p);
    return fmt::format("{}:{}", address.to_string(), p);
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
    if (text.empty()) return Error{"empty address"};
    ListenAddress out;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Error{"missing ']'"};
        auto ip = parse_ip(text.substr(1, close - 1));
        if (!ip.ok()) return ip.error();
        if (!ip.value().is_v6()) return Error{"brackets hold an IPv6 address only"};
        out.address = ip.value();
        auto rest = text.substr(close + 1);
        if (rest.empty()) return out;
        if (rest.front() != ':') return Error{"expected ':' after ']'"};
        auto port = parse_port(rest.substr(1));
        if (!port.ok()) return port.error();
        out.port = port.value();
        return out;
    }
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons >= 2) {  // a bare IPv6 address: no port can follow without brackets
        auto ip = parse_ip(text);
        if (!ip.ok()) return ip.error();
        out.address = ip.value();
        return out;
    }
    auto host = text;
    if (colons == 1) {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        auto port = parse_port(text.substr(colon + 1));
        if (!port.ok()) return port.error();
        out.port = port.value();
    }
    auto ip = parse_ip(host);
    if (!ip.ok()) return ip.error();
    if (!ip.value().is_v4()) return Error{"an IPv6 address with a port needs brackets"};
    out.address = ip.value();
    return out;
}

Result<ListenAddress> checked_listen_address(std::string_view text, bool allow_non_loopback) {
    auto parsed = parse_listen_address(text);
    if (!parsed.ok()) return Error{fmt::format("Invalid local_listen_addr '{}': {}", text, parsed.message())};
    const auto& a = parsed.value().address;
    const bool loopback = a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                                              asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
    if (!loopback && !allow_non_loopback)
        return Error{fmt::format("Refusing local_listen_addr '{}': not a loopback address (set {} to allow it)", text,
                                 kAllowNonLoopbackListen)};
    // Allowed, but a listener there takes connections from other hosts into
    // the tunnel: say so every time one is asked for.
    if (!loopback)
        NQW_WARN(kListenAddressTarget,
                 "local_listen_addr {} is not a loopback address ({} is set): its listener accepts connections from "
                 "other hosts (local_listen_addr: {})",
                 parsed.value().to_string(), kAllowNonLoopbackListen, text);
    return parsed;
}

}  // namespace nqw::registry
