#pragma once
// Small records shared by the channel, the connections and the registry.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <fmt/format.h>

namespace nqw {

enum class ConversationType : std::uint8_t {
    Tunnel = 0,
    Ssh = 1,
    Rdp = 2,
    Vnc = 3,
    Http = 4,
    Kubernetes = 5,
    Telnet = 6,
    Tn3270 = 7,
    Tn5250 = 8,
    Mysql = 9,
    SqlServer = 10,
    Postgresql = 11,
    Oracle = 12,
    Mariadb = 13,
    Mongodb = 14,
    Redis = 15,
    Elasticsearch = 16,
    Clickhouse = 17,
    Dynamodb = 18,
    PythonHandler = 19,
};
inline constexpr int kConversationTypeCount = 20;

std::string_view conversation_type_name(ConversationType t) noexcept;
// Exact, case-sensitive; "postgres" is accepted for Postgresql.
std::optional<ConversationType> conversation_type_from_str(std::string_view s) noexcept;
// The name a database back end expects ("postgres", "mysql" for mariadb).
std::string_view database_type_name(ConversationType t) noexcept;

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

struct TunnelTimeouts {
    std::chrono::nanoseconds read{std::chrono::seconds(15)};
    std::chrono::nanoseconds guacd_handshake{std::chrono::seconds(10)};
    std::string debug_string() const;  // TunnelTimeouts { read: 15s, guacd_handshake: 10s }
};

// One entry of a tube's signal queue.
struct SignalMessage {
    std::string tube_id;
    std::string kind;
    std::string data;
    std::string conversation_id;
    std::string signal_id;  // UUID version 4 text
    std::string status;     // not passed to the host
    bool is_final = false;  // not passed to the host
};

}  // namespace nqw

template <>
struct fmt::formatter<nqw::ConversationType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(nqw::ConversationType t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(nqw::conversation_type_name(t), ctx);
    }
};
