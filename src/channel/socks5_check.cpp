#include "channel/socks5_check.hpp"

#include <algorithm>
#include <mutex>

namespace nqw::channel {

namespace {
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool in_networks(const NetworkRules& rules, const asio::ip::address& a) {
    return std::any_of(rules.networks.begin(), rules.networks.end(), [&](const IpNetwork& n) { return n.contains(a); });
}
}  // namespace

asio::awaitable<Socks5Decision> check_socks5_destination(const NetworkRules& rules, const std::string& host,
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

    if (rules.networks.empty() && rules.exact_hosts.empty() && rules.wildcard_suffixes.empty()) {
        allow_resolved(co_await resolve(host));
    } else if (std::find(rules.exact_hosts.begin(), rules.exact_hosts.end(), host) != rules.exact_hosts.end()) {
        allow_resolved(co_await resolve(host));
    } else if (std::any_of(rules.wildcard_suffixes.begin(), rules.wildcard_suffixes.end(),
                           [&](const std::string& s) { return ends_with(host, s); })) {
        allow_resolved(co_await resolve(host));
    } else if (is_literal) {
        if (in_networks(rules, literal)) {
            d.kind = Socks5Decision::Kind::Allowed;
            d.addrs = {literal};
        }
    } else if (!rules.networks.empty()) {
        std::vector<asio::ip::address> addrs;
        bool cached = false;
        {
            std::shared_lock lock(*rules.cache_lock);
            auto it = rules.cache->find(host);
            if (it != rules.cache->end() && it->second.expires > std::chrono::steady_clock::now()) {
                addrs = it->second.addrs;
                cached = true;
            }
        }
        if (!cached) {
            addrs = co_await resolve(host);
            if (addrs.empty()) co_return d;
            std::unique_lock lock(*rules.cache_lock);
            auto now = std::chrono::steady_clock::now();
            (*rules.cache)[host] = NetworkRules::CacheEntry{addrs, now + rules.cache_ttl};
            if (rules.cache->size() > 1000) {
                for (auto it = rules.cache->begin(); it != rules.cache->end();)
                    it = it->second.expires <= now ? rules.cache->erase(it) : std::next(it);
            }
        }
        std::vector<asio::ip::address> inside;
        for (auto& a : addrs)
            if (in_networks(rules, a)) inside.push_back(a);
        allow_resolved(std::move(inside));
    }
    if (d.kind != Socks5Decision::Kind::Allowed) co_return d;
    if (!rules.ports.empty() && !std::binary_search(rules.ports.begin(), rules.ports.end(), port)) {
        d.kind = Socks5Decision::Kind::PortRefused;
        d.addrs.clear();
    }
    co_return d;
}

}  // namespace nqw::channel
