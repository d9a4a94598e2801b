#pragma once
// The destinations a channel may reach.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace nqw {

// One allowed IP network (a single address is a full-length prefix).
struct IpNetwork {
    asio::ip::address address;
    unsigned prefix = 0;
    bool contains(const asio::ip::address& a) const;
    std::string to_string() const;
};

// Destinations a channel may reach. Immutable once built, except the cache
// of resolved names, which has its own lock.
class NetworkRules {
public:
    static constexpr std::chrono::seconds kDnsCacheTtl{300};

    static std::shared_ptr<NetworkRules> parse(std::vector<std::string> hosts,
                                               std::vector<std::uint16_t> ports);

    const std::vector<IpNetwork>& allowed_networks() const noexcept { return networks_; }
    const std::vector<std::string>& allowed_exact_hosts() const noexcept { return exact_; }
    const std::vector<std::string>& allowed_wildcard_suffixes() const noexcept { return suffixes_; }
    const std::vector<std::uint16_t>& allowed_ports() const noexcept { return ports_; }

    // An insert that brings the cache to this many entries drops the stale ones.
    static constexpr std::size_t kDnsCachePurgeAt = 1001;

    // Resolved addresses of `host` while their cache entry is fresh.
    std::optional<std::vector<asio::ip::address>> cached_addresses(
        const std::string& host,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
    // Stores (replaces) the entry of `host`, fresh for kDnsCacheTtl from `now`.
    void cache_addresses(const std::string& host, std::vector<asio::ip::address> addrs,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    std::size_t cached_host_count() const;

private:
    struct CacheEntry {
        std::vector<asio::ip::address> addrs;
        std::chrono::steady_clock::time_point expires;
    };
    std::vector<IpNetwork> networks_;
    std::vector<std::string> exact_;
    std::vector<std::string> suffixes_;
    std::vector<std::uint16_t> ports_;
    mutable std::shared_mutex cache_mutex_;
    std::unordered_map<std::string, CacheEntry> cache_;
};

}  // namespace nqw
