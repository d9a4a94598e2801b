#pragma once
// Shared records the channel reads: conversation types, destination rules,
// time-outs and close reasons. Kept behind this one header so the channel
// code names them the same way wherever they are defined.
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace nqw::channel {

enum class ConversationType : std::uint8_t {
    Tunnel = 0, Ssh, Rdp, Vnc, Http, Kubernetes, Telnet, Tn3270, Tn5250, Mysql, SqlServer,
    Postgresql, Oracle, Mariadb, Mongodb, Redis, Elasticsearch, Clickhouse, Dynamodb, PythonHandler,
};
std::optional<ConversationType> conversation_type_from_str(std::string_view s);
const char* conversation_type_name(ConversationType t) noexcept;
// postgresql -> "postgres", mariadb -> "mysql", else the name.
const char* database_type_name(ConversationType t) noexcept;

struct IpNetwork {
    asio::ip::address addr;
    unsigned prefix = 0;
    bool contains(const asio::ip::address& a) const noexcept;
};

struct NetworkRules {
    std::vector<IpNetwork> networks;
    std::vector<std::string> exact_hosts;
    std::vector<std::string> wildcard_suffixes;  // with the leading dot
    std::vector<std::uint16_t> ports;            // ascending
    struct CacheEntry {
        std::vector<asio::ip::address> addrs;
        std::chrono::steady_clock::time_point expires;
    };
    std::chrono::seconds cache_ttl{300};
    // Shared by every connection of the channel.
    std::shared_ptr<std::shared_mutex> cache_lock = std::make_shared<std::shared_mutex>();
    std::shared_ptr<std::unordered_map<std::string, CacheEntry>> cache =
        std::make_shared<std::unordered_map<std::string, CacheEntry>>();

    static NetworkRules parse(std::vector<std::string> hosts, std::vector<std::uint16_t> ports);
};

struct TunnelTimeouts {
    std::chrono::milliseconds read{15000};
    std::chrono::milliseconds guacd_handshake{10000};
};

// Close-reason codes (there is no 3).
namespace reason {
inline constexpr std::uint16_t Normal = 0, Error = 1, Timeout = 2, ServerRefuse = 4, Client = 5,
                               Unknown = 6, InvalidInstruction = 7, GuacdRefuse = 8,
                               ConnectionLost = 9, ConnectionFailed = 10, TunnelClosed = 11,
                               AdminClosed = 12, ErrorRecording = 13, GuacdError = 14, AIClosed = 15,
                               AddressResolutionFailed = 16, DecryptionFailed = 17,
                               ConfigurationError = 18, ProtocolError = 19, UpstreamClosed = 20,
                               ProxyError = 21, HandlerError = 22, SecurityThreat = 23;
inline constexpr std::uint16_t None = 0xFFFF;
}  // namespace reason
const char* close_reason_name(std::uint16_t code) noexcept;
bool close_reason_is_critical(std::uint16_t code) noexcept;

}  // namespace nqw::channel

namespace nqw::channel {
// NORVEL_GATEWAY_DISCONNECT_TO_EOF_DELAY_MS, read at each use (default 100 ms).
std::chrono::milliseconds disconnect_to_eof_delay();
// Short duration text as in "100ms" or "1.5s".
std::string short_duration(std::chrono::milliseconds d);
}  // namespace nqw::channel
