#include "core/resource_manager.hpp"

#include <gtest/gtest.h>

#include <set>

#include <mutex>

#include "core/logger.hpp"

using namespace nqw::core;
using namespace std::chrono_literals;

namespace {
// Captures records so cases can check what was logged.
class CaptureLogger : public nqw::log::Logger {
public:
    bool enabled(nqw::log::Level) const noexcept override { return true; }
    void log(nqw::log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m);
        records.push_back(std::move(r));
    }
    bool saw(std::string_view text) {
        std::lock_guard lock(m);
        for (auto& r : records)
            if (r.message == text) return true;
        return false;
    }
    std::mutex m;
    std::vector<nqw::log::LogMessage> records;
};

CaptureLogger& capture() {
    static auto logger = [] {
        auto l = std::make_shared<CaptureLogger>();
        nqw::log::set_logger(l);
        nqw::log::set_max_level(nqw::log::LevelFilter::Trace);
        return l;
    }();
    return *logger;
}
}  // namespace

TEST(ResourceManager, FreshStatusReportsDefaults) {
    ResourceManager rm(ResourceLimits{});
    auto j = rm.status_json();
    for (const char* k : {"sockets_allocated", "sockets_released", "ice_agents_created",
                          "ice_agents_destroyed", "turn_connections_pooled",
                          "turn_connections_reused", "resource_exhaustion_errors"})
        EXPECT_EQ(j.at(k), 0) << k;
    EXPECT_TRUE(j.at("last_exhaustion_timestamp").is_null());
    auto& l = j.at("current_limits");
    EXPECT_EQ(l.size(), 13u);
    EXPECT_EQ(l.at("ice_gather_timeout_seconds"), 30);
    EXPECT_TRUE(l.at("ice_transport_policy").is_null());
    EXPECT_EQ(l.at("bundle_policy"), "max-bundle");
    EXPECT_EQ(l.at("ice_candidate_pool_size"), 4);
    EXPECT_EQ(l.at("ice_backup_candidate_pair_ping_interval_seconds"), 25);
}

TEST(ResourceManager, PermitsFollowInitialCountNotUpdatedLimits) {
    auto& log = capture();
    ResourceLimits small;
    small.max_concurrent_ice_agents = 2;
    ResourceManager rm(small);
    {
        auto a = rm.acquire_ice_agent_permit();
        auto b = rm.acquire_ice_agent_permit();
        ASSERT_TRUE(a.permit && b.permit);
        EXPECT_EQ(rm.ice_agents_held(), 2u);
        auto c = rm.acquire_ice_agent_permit();
        EXPECT_FALSE(c.permit);
        EXPECT_EQ(c.error.resource, "ice_agents");
        EXPECT_EQ(c.error.limit, 2u);
        auto j = rm.status_json();
        EXPECT_EQ(j.at("resource_exhaustion_errors"), 1);
        EXPECT_TRUE(j.at("last_exhaustion_timestamp").is_number_float());
        // Raising the reported limit does not add permits.
        ResourceLimits big = rm.read_limits();
        big.max_concurrent_ice_agents = 10;
        rm.update_limits(big);
        EXPECT_FALSE(rm.acquire_ice_agent_permit().permit);
        EXPECT_EQ(rm.read_limits().max_concurrent_ice_agents, 10u);
    }
    EXPECT_EQ(rm.ice_agents_held(), 0u);
    auto s = rm.stats();
    EXPECT_EQ(s.ice_agents_created, 2u);
    EXPECT_EQ(s.ice_agents_destroyed, 2u);
    EXPECT_TRUE(rm.acquire_ice_agent_permit().permit);  // given back on drop
    EXPECT_TRUE(log.saw("Acquired ICE agent permit, total: 2"));
    EXPECT_TRUE(log.saw("Released ICE agent permit, remaining: 0"));
    EXPECT_TRUE(log.saw("Updated resource limits: max_sockets=100000, max_ice_agents=10"));
}

TEST(ResourceManager, LoweredLimitStillGrantsFromInitialCount) {
    capture();
    ResourceManager rm(ResourceLimits{});
    ResourceLimits two = rm.read_limits();
    two.max_concurrent_ice_agents = 2;
    rm.update_limits(two);
    auto a = rm.acquire_ice_agent_permit();
    auto b = rm.acquire_ice_agent_permit();
    auto c = rm.acquire_ice_agent_permit();
    EXPECT_TRUE(a.permit && b.permit && c.permit);
    EXPECT_TRUE(capture().saw(
        "WARNING: Resource limit changes only affect reported limits, not actual semaphore "
        "capacity. Semaphores are fixed at initialization time. For testing, increase default "
        "limits instead."));
}

TEST(ResourceManager, TurnPoolEvictsOldestAndSharesTheLeastUsedEntry) {
    ResourceManager rm(ResourceLimits{});
    for (int i = 0; i < 5; ++i)
        rm.pool_turn_connection("turn:a", "user" + std::to_string(i), "pw");
    EXPECT_EQ(rm.pooled_turn_connections("turn:a"), 4u);
    EXPECT_EQ(rm.stats().turn_connections_pooled, 5u);
    EXPECT_FALSE(rm.get_pooled_turn_connection("turn:none"));

    // A later tube to the same server reuses pooled credentials, spreading
    // the uses over the entries (user0 was evicted).
    std::set<std::string> users;
    for (int i = 0; i < 4; ++i) {
        auto e = rm.get_pooled_turn_connection("turn:a");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->password, "pw");
        EXPECT_EQ(e->use_count->load(), 2u);
        users.insert(e->username);
    }
    EXPECT_EQ(users, (std::set<std::string>{"user1", "user2", "user3", "user4"}));
    EXPECT_EQ(rm.stats().turn_connections_reused, 4u);

    auto handle = rm.pool_turn_connection("turn:b", "u", "p");
    handle->store(0);  // released by its user: dropped by the next lookup
    EXPECT_FALSE(rm.get_pooled_turn_connection("turn:b"));
    EXPECT_EQ(rm.pooled_turn_connections("turn:b"), 0u);
    EXPECT_EQ(rm.stats().turn_connections_reused, 4u);
}

TEST(ResourceManager, CleanupRemovesEntriesAtMaxAge) {
    ResourceManager rm(ResourceLimits{});
    rm.pool_turn_connection("turn:a", "u", "p");
    auto now = std::chrono::steady_clock::now();
    rm.cleanup_stale_turn_connections(now + 299s);
    EXPECT_EQ(rm.pooled_turn_connections("turn:a"), 1u);
    rm.cleanup_stale_turn_connections(now + 300s);
    EXPECT_EQ(rm.pooled_turn_connections("turn:a"), 0u);
}

TEST(ResourceManager, SingletonIsShared) {
    EXPECT_EQ(&ResourceManager::instance(), &ResourceManager::instance());
}
