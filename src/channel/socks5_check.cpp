#include "channel/socks5_check.hpp"

#include <algorithm>
#include <mutex>

#include "channel/connections_open.hpp"

namespace nqw::channel {

namespace {
bool in_networks(const NetworkRules& rules, const asio::ip::address& a) {
    return std::any_of(rules.allowed_networks().begin(), rules.allowed_networks().end(), [&](const IpNetwork& n) { return n.contains(a); });
}
}  // namespace

asio::awaitable<Socks5Decision> check_socks5_destination(NetworkRules& rules, const std::string& host,
                                                         std::uint16_t port, HostResolver resolve) {
    Socks5Decision d;
    auto allow_resolved = [&](std::vector<asio::ip::address> addrs) {
        if (addrs.empty()) return;
        d.kind = Socks5Decision::Kind::Allowed;
        d.addrs = std::move(addrs);
    };
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    const bool is_literal = !ec;

    if (rules.allowed_networks().empty() && rules.allowed_exact_hosts().empty() && rules.allowed_wildcard_suffixes().empty()) {
        allow_resolved(co_await resolve(host));
    } else if (host_allowed_by_name(rules, host)) {
        // Names compare without case, suffixes only on a label boundary.
        allow_resolved(co_await resolve(host));
    } else if (is_literal) {
        if (in_networks(rules, literal)) {
            d.kind = Socks5Decision::Kind::Allowed;
            d.addrs = {literal};
        }
    } else if (!rules.allowed_networks().empty()) {
        std::vector<asio::ip::address> addrs;
        if (auto cached = rules.cached_addresses(host)) {
            addrs = std::move(*cached);
        } else {
            addrs = co_await resolve(host);
            if (addrs.empty()) co_return d;
            rules.cache_addresses(host, addrs);
        }
        std::vector<asio::ip::address> inside;
        for (auto& a : addrs)
            if (in_networks(rules, a)) inside.push_back(a);
        allow_resolved(std::move(inside));
    }
    if (d.kind != Socks5Decision::Kind::Allowed) co_return d;
    const auto& ports = rules.allowed_ports();
    if (!ports.empty() && !std::binary_search(ports.begin(), ports.end(), port)) {
        d.kind = Socks5Decision::Kind::PortRefused;
        d.addrs.clear();
    }
    co_return d;
}

}  // namespace nqw::channel
