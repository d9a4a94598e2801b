#include "channel/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace nqw::channel {

namespace {
constexpr std::array<const char*, 20> kTypeNames = {
    "tunnel", "ssh", "rdp", "vnc", "http", "kubernetes", "telnet", "tn3270", "tn5250", "mysql",
    "sql-server", "postgresql", "oracle", "mariadb", "mongodb", "redis", "elasticsearch",
    "clickhouse", "dynamodb", "python_handler"};

std::optional<IpNetwork> parse_cidr(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::error_code ec;
    auto addr = asio::ip::make_address(std::string(s.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    std::string_view p = s.substr(slash + 1);
    unsigned prefix = 0;
    auto [ptr, e] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (e != std::errc() || ptr != p.data() + p.size() || p.empty()) return std::nullopt;
    if (prefix > (addr.is_v4() ? 32u : 128u)) return std::nullopt;
    return IpNetwork{addr, prefix};
}
}  // namespace

std::optional<ConversationType> conversation_type_from_str(std::string_view s) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (s == kTypeNames[i]) return ConversationType(i);
    if (s == "postgres") return ConversationType::Postgresql;
    return std::nullopt;
}

const char* conversation_type_name(ConversationType t) noexcept {
    auto i = std::size_t(t);
    return i < kTypeNames.size() ? kTypeNames[i] : "tunnel";
}

const char* database_type_name(ConversationType t) noexcept {
    if (t == ConversationType::Postgresql) return "postgres";
    if (t == ConversationType::Mariadb) return "mysql";
    return conversation_type_name(t);
}

bool IpNetwork::contains(const asio::ip::address& a) const noexcept {
    if (a.is_v4() != addr.is_v4()) return false;
    auto cmp = [this](const auto& x, const auto& y) {
        unsigned bits = prefix;
        for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
            unsigned take = std::min(bits, 8u);
            std::uint8_t mask = std::uint8_t(0xFF << (8 - take));
            if ((x[i] & mask) != (y[i] & mask)) return false;
            bits -= take;
        }
        return true;
    };
    if (a.is_v4()) return cmp(a.to_v4().to_bytes(), addr.to_v4().to_bytes());
    return cmp(a.to_v6().to_bytes(), addr.to_v6().to_bytes());
}

NetworkRules NetworkRules::parse(std::vector<std::string> hosts, std::vector<std::uint16_t> ports) {
    NetworkRules r;
    for (auto& h : hosts) {
        if (h.size() >= 2 && h.compare(0, 2, "*.") == 0) {
            r.wildcard_suffixes.push_back(h.substr(1));
            continue;
        }
        if (auto net = parse_cidr(h)) {
            r.networks.push_back(*net);
            continue;
        }
        std::error_code ec;
        auto addr = asio::ip::make_address(h, ec);
        if (!ec) {
            r.networks.push_back(IpNetwork{addr, addr.is_v4() ? 32u : 128u});
            continue;
        }
        r.exact_hosts.push_back(std::move(h));
    }
    std::sort(ports.begin(), ports.end());
    r.ports = std::move(ports);
    return r;
}

const char* close_reason_name(std::uint16_t c) noexcept {
    static const char* names[] = {"Normal", "Error", "Timeout", "Unknown", "ServerRefuse", "Client",
                                  "Unknown", "InvalidInstruction", "GuacdRefuse", "ConnectionLost",
                                  "ConnectionFailed", "TunnelClosed", "AdminClosed", "ErrorRecording",
                                  "GuacdError", "AIClosed", "AddressResolutionFailed",
                                  "DecryptionFailed", "ConfigurationError", "ProtocolError",
                                  "UpstreamClosed", "ProxyError", "HandlerError", "SecurityThreat"};
    return c < 24 ? names[c] : "Unknown";
}

bool close_reason_is_critical(std::uint16_t c) noexcept {
    switch (c) {
        case 1: case 13: case 14: case 17: case 18: case 19: case 21: return true;
        default: return false;
    }
}

}  // namespace nqw::channel

#include <cstdlib>

#include <fmt/format.h>

namespace nqw::channel {

std::chrono::milliseconds disconnect_to_eof_delay() {
    const char* v = std::getenv("NORVEL_GATEWAY_DISCONNECT_TO_EOF_DELAY_MS");
    if (!v) return std::chrono::milliseconds(100);
    std::string_view s = v;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || e != std::errc() || p != s.data() + s.size()) return std::chrono::milliseconds(100);
    return std::chrono::milliseconds(n);
}

std::string short_duration(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0 && ms != 0) return fmt::format("{}s", ms / 1000);
    if (ms >= 1000) return fmt::format("{}.{}s", ms / 1000, fmt::format("{:03}", ms % 1000).substr(0, ms % 100 == 0 ? 1 : ms % 10 == 0 ? 2 : 3));
    return fmt::format("{}ms", ms);
}

}  // namespace nqw::channel
