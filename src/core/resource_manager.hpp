#pragma once
// Process-wide resource limits: ICE-agent permits, a small pool of TURN
// relay credentials per server, and counters of what was handed out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nqw::core {

struct ResourceLimits {
    std::uint64_t max_concurrent_sockets = 100000;
    std::uint64_t max_interfaces_per_agent = 8;
    std::uint64_t max_concurrent_ice_agents = 100000;
    std::uint64_t max_turn_connections_per_server = 4;
    bool socket_reuse_enabled = true;
    std::chrono::seconds ice_gather_timeout_seconds{30};
    bool enable_mdns_candidates = false;
    std::optional<std::uint8_t> ice_candidate_pool_size = 4;
    std::optional<std::string> ice_transport_policy;
    std::string bundle_policy = "max-bundle";
    std::string rtcp_mux_policy = "require";
    std::optional<std::chrono::seconds> ice_connection_receiving_timeout_seconds =
        std::chrono::seconds(30);
    std::optional<std::chrono::seconds> ice_backup_candidate_pair_ping_interval_seconds =
        std::chrono::seconds(25);

    // The thirteen limits by name; durations in whole seconds, absent as null.
    nlohmann::json to_json() const;
};

struct ResourceStats {
    std::uint64_t sockets_allocated = 0;
    std::uint64_t sockets_released = 0;
    std::uint64_t ice_agents_created = 0;
    std::uint64_t ice_agents_destroyed = 0;
    std::uint64_t turn_connections_pooled = 0;
    std::uint64_t turn_connections_reused = 0;
    std::uint64_t resource_exhaustion_errors = 0;
    std::optional<std::chrono::system_clock::time_point> last_exhaustion_timestamp;
};

struct PooledTurnConnection {
    std::string server;
    std::string username;
    std::string password;
    std::chrono::steady_clock::time_point created_at;
    std::shared_ptr<std::atomic<std::uint64_t>> use_count;
};

// A resource that had no permit left.
struct ResourceExhausted {
    std::string resource;
    std::uint64_t limit = 0;
};

class ResourceManager;

// One held ICE-agent permit; dropping it gives the permit back.
class IceAgentPermit {
public:
    IceAgentPermit(IceAgentPermit&& o) noexcept : owner_(std::move(o.owner_)) {}
    IceAgentPermit& operator=(IceAgentPermit&&) = delete;
    IceAgentPermit(const IceAgentPermit&) = delete;
    ~IceAgentPermit();

private:
    friend class ResourceManager;
    struct Owner;
    explicit IceAgentPermit(std::shared_ptr<Owner> o) : owner_(std::move(o)) {}
    std::shared_ptr<Owner> owner_;
};

struct IceAgentPermitResult {
    std::optional<IceAgentPermit> permit;
    ResourceExhausted error;  // meaningful when permit is empty
};

class ResourceManager {
public:
    static constexpr std::chrono::seconds kTurnEntryMaxAge{300};

    explicit ResourceManager(ResourceLimits limits);
    // The process-wide instance, built on first use from the default limits.
    static ResourceManager& instance();

    ResourceLimits read_limits() const;
    // Replaces the reported limits; permit counts stay as created.
    void update_limits(ResourceLimits limits);

    IceAgentPermitResult acquire_ice_agent_permit();
    std::uint64_t ice_agents_held() const noexcept;

    std::shared_ptr<std::atomic<std::uint64_t>> pool_turn_connection(std::string server,
                                                                     std::string username,
                                                                     std::string password);
    std::optional<PooledTurnConnection> get_pooled_turn_connection(const std::string& server);
    void cleanup_stale_turn_connections();
    // Same, judged at `now` (entries this old or older than the max age go).
    void cleanup_stale_turn_connections(std::chrono::steady_clock::time_point now);
    std::size_t pooled_turn_connections(const std::string& server) const;

    ResourceStats stats() const;
    // Counters, "last_exhaustion_timestamp" and "current_limits".
    nlohmann::json status_json() const;

private:
    friend class IceAgentPermit;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    mutable std::shared_mutex limits_mutex_;
    ResourceLimits limits_;
    mutable std::mutex pool_mutex_;
    std::map<std::string, std::vector<PooledTurnConnection>> pool_;
};

}  // namespace nqw::core
