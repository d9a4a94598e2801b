#include "core/resource_manager.hpp"

#include <algorithm>

#include "core/logger.hpp"

namespace nqw::core {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::resource_manager";
}

// Permit counters and stats, shared with every permit so a permit may
// outlive the manager that issued it.
struct ResourceManager::Shared {
    std::atomic<std::uint64_t> ice_available;
    std::atomic<std::uint64_t> socket_available;
    std::atomic<std::uint64_t> ice_held{0};
    std::mutex stats_mutex;
    ResourceStats stats;
};

struct IceAgentPermit::Owner {
    std::shared_ptr<ResourceManager::Shared> shared;
};

IceAgentPermit::~IceAgentPermit() {
    if (!owner_) return;
    auto& s = *owner_->shared;
    auto remaining = s.ice_held.fetch_sub(1) - 1;
    {
        std::lock_guard lock(s.stats_mutex);
        ++s.stats.ice_agents_destroyed;
    }
    NQW_INFO(kTarget, "Released ICE agent permit, remaining: {}", remaining);
    s.ice_available.fetch_add(1);
}

nlohmann::json ResourceLimits::to_json() const {
    auto opt_secs = [](const std::optional<std::chrono::seconds>& d) -> nlohmann::json {
        if (!d) return nullptr;
        return d->count();
    };
    nlohmann::json j;
    j["max_concurrent_sockets"] = max_concurrent_sockets;
    j["max_interfaces_per_agent"] = max_interfaces_per_agent;
    j["max_concurrent_ice_agents"] = max_concurrent_ice_agents;
    j["max_turn_connections_per_server"] = max_turn_connections_per_server;
    j["socket_reuse_enabled"] = socket_reuse_enabled;
    j["ice_gather_timeout_seconds"] = ice_gather_timeout_seconds.count();
    j["enable_mdns_candidates"] = enable_mdns_candidates;
    j["ice_candidate_pool_size"] = ice_candidate_pool_size
                                       ? nlohmann::json(static_cast<unsigned>(*ice_candidate_pool_size))
                                       : nlohmann::json(nullptr);
    j["ice_transport_policy"] =
        ice_transport_policy ? nlohmann::json(*ice_transport_policy) : nlohmann::json(nullptr);
    j["bundle_policy"] = bundle_policy;
    j["rtcp_mux_policy"] = rtcp_mux_policy;
    j["ice_connection_receiving_timeout_seconds"] = opt_secs(ice_connection_receiving_timeout_seconds);
    j["ice_backup_candidate_pair_ping_interval_seconds"] =
        opt_secs(ice_backup_candidate_pair_ping_interval_seconds);
    return j;
}

ResourceManager::ResourceManager(ResourceLimits limits)
    : shared_(std::make_shared<Shared>()), limits_(std::move(limits)) {
    shared_->ice_available = limits_.max_concurrent_ice_agents;
    shared_->socket_available = limits_.max_concurrent_sockets;
}

ResourceManager& ResourceManager::instance() {
    static ResourceManager* manager = new ResourceManager(ResourceLimits{});  // lives to exit
    return *manager;
}

ResourceLimits ResourceManager::read_limits() const {
    std::shared_lock lock(limits_mutex_);
    return limits_;
}

void ResourceManager::update_limits(ResourceLimits limits) {
    std::unique_lock lock(limits_mutex_);
    limits_ = std::move(limits);
    NQW_INFO(kTarget, "Updated resource limits: max_sockets={}, max_ice_agents={}",
             limits_.max_concurrent_sockets, limits_.max_concurrent_ice_agents);
    NQW_WARN(kTarget,
             "WARNING: Resource limit changes only affect reported limits, not actual semaphore "
             "capacity. Semaphores are fixed at initialization time. For testing, increase "
             "default limits instead.");
}

IceAgentPermitResult ResourceManager::acquire_ice_agent_permit() {
    auto& s = *shared_;
    std::uint64_t avail = s.ice_available.load();
    while (avail > 0 && !s.ice_available.compare_exchange_weak(avail, avail - 1)) {
    }
    if (avail == 0) {
        {
            std::lock_guard lock(s.stats_mutex);
            ++s.stats.resource_exhaustion_errors;
            s.stats.last_exhaustion_timestamp = std::chrono::system_clock::now();
        }
        std::uint64_t limit;
        {
            std::shared_lock lock(limits_mutex_);
            limit = limits_.max_concurrent_ice_agents;
        }
        return {std::nullopt, ResourceExhausted{"ice_agents", limit}};
    }
    auto held = s.ice_held.fetch_add(1) + 1;
    {
        std::lock_guard lock(s.stats_mutex);
        ++s.stats.ice_agents_created;
    }
    NQW_DEBUG(kTarget, "Acquired ICE agent permit, total: {}", held);
    IceAgentPermitResult r;
    r.permit.emplace(IceAgentPermit(std::make_shared<IceAgentPermit::Owner>(IceAgentPermit::Owner{shared_})));
    return r;
}

std::uint64_t ResourceManager::ice_agents_held() const noexcept { return shared_->ice_held.load(); }

std::shared_ptr<std::atomic<std::uint64_t>> ResourceManager::pool_turn_connection(
    std::string server, std::string username, std::string password) {
    std::lock_guard pool_lock(pool_mutex_);
    auto& list = pool_[server];
    {
        std::shared_lock lock(limits_mutex_);
        if (!list.empty() && list.size() >= limits_.max_turn_connections_per_server)
            list.erase(list.begin());
    }
    auto count = std::make_shared<std::atomic<std::uint64_t>>(1);
    list.push_back(PooledTurnConnection{std::move(server), std::move(username),
                                        std::move(password), std::chrono::steady_clock::now(),
                                        count});
    {
        std::lock_guard lock(shared_->stats_mutex);
        ++shared_->stats.turn_connections_pooled;
    }
    return count;
}

std::optional<PooledTurnConnection> ResourceManager::get_pooled_turn_connection(
    const std::string& server) {
    std::lock_guard pool_lock(pool_mutex_);
    auto it = pool_.find(server);
    if (it == pool_.end()) return std::nullopt;
    auto& list = it->second;
    // Released entries and credentials past their age are not handed out again.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(list, [&](const PooledTurnConnection& e) {
        return e.use_count->load() == 0 || now - e.created_at >= kTurnEntryMaxAge;
    });
    if (list.empty()) return std::nullopt;
    // Relay credentials may serve several allocations: share the least used.
    auto best = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.use_count->load() < b.use_count->load();
    });
    best->use_count->fetch_add(1);
    {
        std::lock_guard lock(shared_->stats_mutex);
        ++shared_->stats.turn_connections_reused;
    }
    return *best;
}

void ResourceManager::cleanup_stale_turn_connections() {
    cleanup_stale_turn_connections(std::chrono::steady_clock::now());
}

void ResourceManager::cleanup_stale_turn_connections(std::chrono::steady_clock::time_point now) {
    std::lock_guard pool_lock(pool_mutex_);
    for (auto it = pool_.begin(); it != pool_.end();) {
        std::erase_if(it->second, [&](const PooledTurnConnection& e) {
            return now - e.created_at >= kTurnEntryMaxAge || e.use_count->load() == 0;
        });
        it = it->second.empty() ? pool_.erase(it) : std::next(it);
    }
}

std::size_t ResourceManager::pooled_turn_connections(const std::string& server) const {
    std::lock_guard pool_lock(pool_mutex_);
    auto it = pool_.find(server);
    return it == pool_.end() ? 0 : it->second.size();
}

ResourceStats ResourceManager::stats() const {
    std::lock_guard lock(shared_->stats_mutex);
    return shared_->stats;
}

nlohmann::json ResourceManager::status_json() const {
    ResourceStats s = stats();
    ResourceLimits l = read_limits();
    nlohmann::json j;
    j["sockets_allocated"] = s.sockets_allocated;
    j["sockets_released"] = s.sockets_released;
    j["ice_agents_created"] = s.ice_agents_created;
    j["ice_agents_destroyed"] = s.ice_agents_destroyed;
    j["turn_connections_pooled"] = s.turn_connections_pooled;
    j["turn_connections_reused"] = s.turn_connections_reused;
    j["resource_exhaustion_errors"] = s.resource_exhaustion_errors;
    if (s.last_exhaustion_timestamp) {
        std::chrono::duration<double> since = s.last_exhaustion_timestamp->time_since_epoch();
        j["last_exhaustion_timestamp"] = since.count();
    } else {
        j["last_exhaustion_timestamp"] = nullptr;
    }
    j["current_limits"] = l.to_json();
    return j;
}

}  // namespace nqw::core
