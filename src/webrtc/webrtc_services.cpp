#include "webrtc/webrtc_services.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/resource_manager.hpp"
#include "core/uuid.hpp"

namespace nqw::webrtc {
namespace {

// The resource manager's permit behind this module's hook.
class CorePermit : public IceAgentPermit {
public:
    explicit CorePermit(core::IceAgentPermit p) : permit_(std::move(p)) {}

private:
    core::IceAgentPermit permit_;
};

Services default_services() {
    Services s;
    s.read_resource_limits = [] {
        auto l = core::ResourceManager::instance().read_limits();
        ResourceLimitsView v;
        v.max_concurrent_ice_agents = static_cast<std::uint32_t>(std::min<std::uint64_t>(l.max_concurrent_ice_agents, UINT32_MAX));
        v.max_interfaces_per_agent = static_cast<std::uint32_t>(std::min<std::uint64_t>(l.max_interfaces_per_agent, UINT32_MAX));
        v.ice_gather_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(l.ice_gather_timeout_seconds);
        return v;
    };
    s.acquire_ice_agent_permit = []() -> Result<std::unique_ptr<IceAgentPermit>> {
        auto r = core::ResourceManager::instance().acquire_ice_agent_permit();
        if (!r.permit)
            return Error{fmt::format("Resource exhausted: {} limit ({}) exceeded", r.error.resource, r.error.limit)};
        return std::unique_ptr<IceAgentPermit>(new CorePermit(std::move(*r.permit)));
    };
    s.record_ice_gathering_start = [](const std::string&, double) {};
    s.record_ice_gathering_complete = [](const std::string&, double) {};
    s.connection_metrics = [](const std::string&, const std::optional<std::string>&) {
        return std::optional<ConnectionMetricsView>{};
    };
    return s;
}

std::mutex g_services_mu;
Services* g_services = nullptr;

}  // namespace

Services& services() {
    std::lock_guard lk(g_services_mu);
    if (!g_services) g_services = new Services(default_services());
    return *g_services;
}

void install_services(Services s) {
    auto d = default_services();
    if (!s.read_resource_limits) s.read_resource_limits = d.read_resource_limits;
    if (!s.acquire_ice_agent_permit) s.acquire_ice_agent_permit = d.acquire_ice_agent_permit;
    if (!s.record_ice_gathering_start) s.record_ice_gathering_start = d.record_ice_gathering_start;
    if (!s.record_ice_gathering_complete) s.record_ice_gathering_complete = d.record_ice_gathering_complete;
    if (!s.connection_metrics) s.connection_metrics = d.connection_metrics;
    std::lock_guard lk(g_services_mu);
    if (!g_services) g_services = new Services();
    *g_services = std::move(s);
}

std::uint64_t monotonic_ms() { return core::monotonic_ms(); }

std::string new_uuid_v4() { return core::new_uuid_v4(); }

std::chrono::nanoseconds peer_connection_close_timeout() { return config::peer_connection_close_timeout(); }

std::vector<std::string> connectivity_check_endpoints() { return config::connectivity_check_endpoints(); }

}  // namespace nqw::webrtc
