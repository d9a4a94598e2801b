#include "core/network_rules.hpp"

#include <algorithm>
#include <mutex>

#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>

namespace nqw {

bool IpNetwork::contains(const asio::ip::address& a) const {
    if (a.is_v4() != address.is_v4()) return false;
    auto bytes_of = [](const asio::ip::address& x) {
        std::vector<std::uint8_t> out;
        if (x.is_v4()) {
            auto b = x.to_v4().to_bytes();
            out.assign(b.begin(), b.end());
        } else {
            auto b = x.to_v6().to_bytes();
            out.assign(b.begin(), b.end());
        }
        return out;
    };
    auto na = bytes_of(address), nb = bytes_of(a);
    unsigned bits = prefix;
    for (std::size_t i = 0; i < na.size() && bits > 0; ++i) {
        unsigned take = std::min(bits, 8u);
        auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((na[i] & mask) != (nb[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

std::string IpNetwork::to_string() const {
    return fmt::format("{}/{}", address.to_string(), prefix);
}

namespace {
std::optional<IpNetwork> parse_cidr(const std::string& s) {
    auto slash = s.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::error_code ec;
    auto n4 = asio::ip::make_network_v4(s, ec);
    if (!ec) return IpNetwork{n4.address(), n4.prefix_length()};
    auto n6 = asio::ip::make_network_v6(s, ec);
    if (!ec) return IpNetwork{n6.address(), n6.prefix_length()};
    return std::nullopt;
}

std::optional<IpNetwork> parse_single(const std::string& s) {
    std::error_code ec;
    auto a4 = asio::ip::make_address_v4(s, ec);
    if (!ec) return IpNetwork{a4, 32};
    auto a6 = asio::ip::make_address_v6(s, ec);
    if (!ec && a6.scope_id() == 0) return IpNetwork{a6, 128};
    return std::nullopt;
}
}  // namespace

std::shared_ptr<NetworkRules> NetworkRules::parse(std::vector<std::string> hosts,
                                                  std::vector<std::uint16_t> ports) {
    auto r = std::make_shared<NetworkRules>();
    for (auto& h : hosts) {
        if (h.size() >= 2 && h.compare(0, 2, "*.") == 0) {
            r->suffixes_.push_back(h.substr(1));
        } else if (auto n = parse_cidr(h)) {
            r->networks_.push_back(*n);
        } else if (auto a = parse_single(h)) {
            r->networks_.push_back(*a);
        } else {
            r->exact_.push_back(std::move(h));
        }
    }
    std::sort(ports.begin(), ports.end());
    r->ports_ = std::move(ports);
    return r;
}

std::optional<std::vector<asio::ip::address>> NetworkRules::cached_addresses(
    const std::string& host, std::chrono::steady_clock::time_point now) const {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(host);
    if (it == cache_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.addrs;
}

void NetworkRules::cache_addresses(const std::string& host, std::vector<asio::ip::address> addrs,
                                   std::chrono::steady_clock::time_point now) {
    std::unique_lock lock(cache_mutex_);
    cache_[host] = CacheEntry{std::move(addrs), now + kDnsCacheTtl};
    // Bounded by purging only what has gone stale: fresh entries stay, so the
    // map may remain above the mark.
    if (cache_.size() >= kDnsCachePurgeAt)
        std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
}

std::size_t NetworkRules::cached_host_count() const {
    std::shared_lock lock(cache_mutex_);
    return cache_.size();
}

}  // namespace nqw
