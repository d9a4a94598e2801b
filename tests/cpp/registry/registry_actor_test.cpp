// The registry actor with stand-in creations: creations at once up to the
// concurrency limit, commands served while creations run, the creation
// time-out and its undo (a peer connection made after it included), the
// metrics, the maps, creations naming one tube id, and the actor's return
// after a runtime shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/wait_until.hpp"
#include "core/block_on.hpp"
#include "core/resource_manager.hpp"
#include "core/latch.hpp"
#include "metrics/tube_sweeper.hpp"
#include "registry/registry_sweeper.hpp"
#include "registry/tube_registry.hpp"
#include "router/router_test_support.hpp"
#include "tube/tube.hpp"
#include "tube/tube_peer_connection.hpp"
#include "common/on_runtime.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::registry::test {
namespace {

using router::test::ScopedEnv;
using nqw::test::on_runtime;
using namespace std::chrono_literals;

CreateTubeRequest request(const std::string& conv) {
    CreateTubeRequest r;
    r.conversation_id = conv;
    return r;
}

// A creation that answers a fixed tube id at once.
TubeCreator instant(std::string tube_id) {
    return [tube_id](TubeRegistry&, CreateTubeRequest, std::shared_ptr<CreationProgress>) -> asio::awaitable<CreateResult> {
        co_return CreateResult(CreateResultMap{{"tube_id", tube_id}});
    };
}

// A creation that registers a real tube, then waits until `release` is set
// (or its task is aborted).
TubeCreator registering_then_waiting(core::Latch release, std::shared_ptr<std::atomic<bool>> started) {
    return [release, started](TubeRegistry& r, CreateTubeRequest req,
                              std::shared_ptr<CreationProgress> progress) -> asio::awaitable<CreateResult> {
        auto made = tube::Tube::create(false, req.conversation_id, {}, req.tube_id, channel::Capabilities(0));
        if (!made.ok()) co_return CreateResult(made.error());
        auto tube = made.value();
        {
            std::lock_guard lk(progress->m);
            r.tubes().insert(tube->id, tube);
            r.conversations().insert(req.conversation_id, tube->id);
            progress->registered = tube;
        }
        started->store(true);
        auto copy = release;
        co_await copy.wait();
        co_return CreateResult(Error{"released"});
    };
}

TEST(RegistryActor, ConcurrencyLimitOfZeroRejectsEveryRequest) {
    RegistryOptions o;
    o.max_concurrent = 0;
    o.creator = instant("never");
    auto reg = TubeRegistry::create(o);
    for (int i = 0; i < 3; ++i) {
        auto r = on_runtime(reg->create_tube_via_actor(request("c" + std::to_string(i))));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), "System overloaded: 0 active creates (max 0). Please retry with backoff.");
    }
    auto m = on_runtime(reg->get_metrics());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().total_failures, 3u);
    EXPECT_EQ(m.value().total_creates, 0u);
    EXPECT_EQ(m.value().active_creates, 0u);
    EXPECT_EQ(m.value().max_concurrent, 0u);
    EXPECT_EQ(m.value().avg_create_time, 0ns);
}

TEST(RegistryActor, CreateTimesKeepTheLastHundred) {
    RegistryOptions o;
    o.creator = instant("t");
    auto reg = TubeRegistry::create(o);
    auto before = on_runtime(reg->get_metrics());
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before.value().queue_depth, 0u);
    EXPECT_EQ(before.value().avg_create_time, 0ns);
    for (int i = 0; i < 101; ++i) {
        auto r = on_runtime(reg->create_tube_via_actor(request("c")));
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r.value().at("tube_id"), "t");
    }
    auto m = on_runtime(reg->get_metrics());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().total_creates, 101u);
    EXPECT_EQ(m.value().total_failures, 0u);
    EXPECT_GT(m.value().avg_create_time, 0ns);
    EXPECT_LT(m.value().avg_create_time, 1s);
}

TEST(RegistryActor, TimedOutCreationIsAnsweredCountedAndUndone) {
    ScopedEnv limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "1");
    core::Latch release;
    auto started = std::make_shared<std::atomic<bool>>(false);
    RegistryOptions o;
    o.creator = registering_then_waiting(release, started);
    auto reg = TubeRegistry::create(o);
    auto req = request("conv-timeout");
    req.tube_id = "tube-timeout";
    auto r = on_runtime(reg->create_tube_via_actor(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Tube creation timed out after 1s - check router connectivity and network");
    EXPECT_TRUE(started->load());
    // The tube the host never learned of is gone from both maps.
    EXPECT_EQ(reg->get_tube_by_id("tube-timeout"), nullptr);
    EXPECT_EQ(reg->get_tube_by_conversation_id("conv-timeout"), nullptr);
    EXPECT_FALSE(reg->conversations().contains("conv-timeout"));
    auto m = on_runtime(reg->get_metrics());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().active_creates, 0u);
    EXPECT_EQ(m.value().total_creates, 1u);
    EXPECT_EQ(m.value().total_failures, 1u);
    EXPECT_GE(m.value().avg_create_time, 1s);
    release.set();
}

TEST(RegistryActor, FailedCreationAfterRegistrationIsUndone) {
    core::Latch release;
    release.set();  // the creation fails as soon as it registered
    auto started = std::make_shared<std::atomic<bool>>(false);
    RegistryOptions o;
    o.creator = registering_then_waiting(release, started);
    auto reg = TubeRegistry::create(o);
    auto req = request("conv-failed");
    req.tube_id = "tube-failed";
    auto r = on_runtime(reg->create_tube_via_actor(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "released");
    EXPECT_EQ(reg->get_tube_by_id("tube-failed"), nullptr);
    EXPECT_FALSE(reg->conversations().contains("conv-failed"));
}

// Sets the latch when the test ends, however it ends: a failed check leaves
// no creation waiting behind it.
struct ReleaseAtExit {
    core::Latch latch;
    ~ReleaseAtExit() { latch.set(); }
};

template <class T>
std::future<std::optional<T>> spawn_command(asio::awaitable<T> op) {
    return asio::co_spawn(core::get_runtime()->executor(), core::as_optional(std::move(op)), asio::use_future);
}

TEST(RegistryActor, CommandsAreServedWhileACreationRuns) {
    // Long enough that only a creation that is released ends it.
    ScopedEnv limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "120");
    core::Latch release;
    ReleaseAtExit release_at_end{release};
    auto started = std::make_shared<std::atomic<bool>>(false);
    RegistryOptions o;
    o.creator = registering_then_waiting(release, started);
    auto reg = TubeRegistry::create(o);
    auto other = tube::Tube::create(false, std::string("conv-other"), {}, std::string("tube-other"), channel::Capabilities(0));
    ASSERT_TRUE(other.ok());
    reg->tubes().insert("tube-other", other.value());
    auto create = spawn_command(reg->create_tube_via_actor(request("slow")));
    ASSERT_TRUE(nqw::test::wait_until([&] { return started->load(); }, 5000ms));
    // Lookups do not go through the actor.
    EXPECT_NE(reg->get_tube_by_conversation_id("slow"), nullptr);

    auto metrics = spawn_command(reg->get_metrics());
    ASSERT_EQ(metrics.wait_for(20s), std::future_status::ready);
    auto m = *metrics.get();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().active_creates, 1u);
    EXPECT_EQ(m.value().total_creates, 0u);
    auto close = spawn_command(reg->close_tube_via_actor("tube-other", std::nullopt));
    ASSERT_EQ(close.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(close.get()->ok());
    EXPECT_EQ(reg->get_tube_by_id("tube-other"), nullptr);
    EXPECT_EQ(create.wait_for(0ms), std::future_status::timeout);

    release.set();
    ASSERT_EQ(create.wait_for(20s), std::future_status::ready);
    auto after = on_runtime(reg->get_metrics());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value().active_creates, 0u);
    EXPECT_EQ(after.value().total_creates, 1u);
}

// A creation that answers its own tube id once `release` is set; `started`
// counts the creations under way.
TubeCreator answering_when_released(core::Latch release, std::shared_ptr<std::atomic<int>> started) {
    return [release, started](TubeRegistry&, CreateTubeRequest req,
                              std::shared_ptr<CreationProgress>) -> asio::awaitable<CreateResult> {
        started->fetch_add(1);
        auto copy = release;
        co_await copy.wait();
        co_return CreateResult(CreateResultMap{{"tube_id", "t-" + req.conversation_id}});
    };
}

TEST(RegistryActor, CreationsRunAtOnceUpToTheLimitAndOneMoreIsRefused) {
    ScopedEnv limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "120");
    core::Latch release;
    ReleaseAtExit release_at_end{release};
    auto started = std::make_shared<std::atomic<int>>(0);
    RegistryOptions o;
    o.max_concurrent = 3;
    o.creator = answering_when_released(release, started);
    auto reg = TubeRegistry::create(o);
    std::vector<std::future<std::optional<CreateResult>>> creates;
    for (int i = 0; i < 3; ++i)
        creates.push_back(spawn_command(reg->create_tube_via_actor(request("c" + std::to_string(i)))));
    ASSERT_TRUE(nqw::test::wait_until([&] { return started->load() == 3; }, 10000ms)) << started->load();

    auto refused = on_runtime(reg->create_tube_via_actor(request("c3")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "System overloaded: 3 active creates (max 3). Please retry with backoff.");
    EXPECT_EQ(started->load(), 3);

    release.set();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(creates[i].wait_for(20s), std::future_status::ready);
        auto r = *creates[i].get();
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(r.value().at("tube_id"), "t-c" + std::to_string(i));
    }
    auto m = on_runtime(reg->get_metrics());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().active_creates, 0u);
    EXPECT_EQ(m.value().total_creates, 3u);
    EXPECT_EQ(m.value().total_failures, 1u);
}

// Waits for `l` the way an await on the stack does: an abort of the task
// does not wake it, and the task goes on once it is set.
asio::awaitable<void> wait_through_abort(core::Latch l) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await l.wait();
}

bool close_completed(const std::string& tube_id) {
    const std::string line = "Tube " + tube_id + " close() completed successfully";
    for (const auto& r : webrtc::test::LogRecords::get().records())
        if (r.message.find(line) != std::string::npos) return true;
    return false;
}

TEST(RegistryActor, ACreationTimedOutClosesThePeerConnectionItMadeLate) {
    webrtc::test::LogRecords::get();
    ScopedEnv limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "1");
    core::Latch release, finished;
    ReleaseAtExit release_at_end{release};
    auto made = std::make_shared<TubePtr>();
    auto late_status = std::make_shared<std::optional<Status>>();
    RegistryOptions o;
    o.creator = [=](TubeRegistry& r, CreateTubeRequest req,
                    std::shared_ptr<CreationProgress> progress) -> asio::awaitable<CreateResult> {
        auto fresh = tube::Tube::create(false, req.conversation_id, {}, req.tube_id, channel::Capabilities(0));
        if (!fresh.ok()) co_return CreateResult(fresh.error());
        auto tube = fresh.value();
        {
            std::lock_guard lk(progress->m);
            r.tubes().insert(tube->id, tube);
            progress->registered = tube;
        }
        *made = tube;
        auto wait = wait_through_abort(release);
        co_await std::move(wait);
        auto pc = tube::create_peer_connection(tube, tube::PeerConnectionRequest{});
        *late_status = co_await std::move(pc);
        auto done = finished;
        done.set();
        co_return CreateResult(Error{"late"});
    };
    auto reg = TubeRegistry::create(o);
    const auto agents_before = core::ResourceManager::instance().ice_agents_held();
    auto req = request("conv-late-pc");
    req.tube_id = "tube-late-pc";
    auto r = on_runtime(reg->create_tube_via_actor(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Tube creation timed out after 1s - check router connectivity and network");
    ASSERT_TRUE(*made);
    auto tube = *made;
    // The undo's close has run to its end before the peer connection exists.
    ASSERT_TRUE(nqw::test::wait_until([&] { return close_completed("tube-late-pc"); }, 30000ms));
    EXPECT_EQ(reg->get_tube_by_id("tube-late-pc"), nullptr);

    release.set();
    ASSERT_TRUE(nqw::test::wait_until([&] { return finished.is_set(); }, 30000ms));
    ASSERT_TRUE(late_status->has_value());
    EXPECT_FALSE((*late_status)->ok());
    // Nothing is left running on the closed tube, which is still held here.
    EXPECT_EQ(tube->peer_connection(), nullptr);
    EXPECT_TRUE(nqw::test::wait_until(
        [&] { return core::ResourceManager::instance().ice_agents_held() == agents_before; }, 30000ms))
        << core::ResourceManager::instance().ice_agents_held() << " ICE agents held, " << agents_before << " before";
}

// Stand-in creations that, like the real one, reuse a tube they find
// registered and otherwise build one; a new one is held until `release`.
struct HeldCreations {
    core::Latch release;
    bool register_early = true;  // before the hold (as the real creation does) or after it
    bool fail_first = false;  // the first new tube's creation fails
    std::atomic<int> new_tubes{0};
    std::atomic<int> reuses{0};
    std::mutex m;
    std::vector<TubePtr> made;
};

TubeCreator held_unless_registered(std::shared_ptr<HeldCreations> h) {
    return [h](TubeRegistry& r, CreateTubeRequest req,
               std::shared_ptr<CreationProgress> progress) -> asio::awaitable<CreateResult> {
        const std::string id = req.tube_id.value_or("");
        if (r.get_tube_by_id(id)) {
            h->reuses.fetch_add(1);
            r.conversations().insert(req.conversation_id, id);
            co_return CreateResult(CreateResultMap{{"tube_id", id}, {"path", "reuse"}});
        }
        auto made = tube::Tube::create(false, req.conversation_id, {}, req.tube_id, channel::Capabilities(0));
        if (!made.ok()) co_return CreateResult(made.error());
        auto tube = made.value();
        {
            std::lock_guard lk(h->m);
            h->made.push_back(tube);
        }
        auto enter = [&] {
            std::lock_guard lk(progress->m);
            r.tubes().insert(tube->id, tube);
            r.conversations().insert(req.conversation_id, tube->id);
            progress->registered = tube;
        };
        if (h->register_early) enter();
        const bool fail = h->new_tubes.fetch_add(1) == 0 && h->fail_first;
        auto copy = h->release;
        co_await copy.wait();
        if (fail) co_return CreateResult(Error{"held creation failed"});
        if (!h->register_early) enter();
        co_return CreateResult(CreateResultMap{{"tube_id", tube->id}, {"path", "new"}});
    };
}

bool waiting_logged(const std::string& tube_id) {
    const std::string line = "Tube " + tube_id + " is being created - waiting for that creation to end";
    for (const auto& r : webrtc::test::LogRecords::get().records())
        if (r.message.find(line) != std::string::npos) return true;
    return false;
}

TEST(RegistryActor, ASecondCreationNamingATubeBeingCreatedWaitsForItsEnd) {
    webrtc::test::LogRecords::get();
    ScopedEnv limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "120");
    struct Case {
        const char* name;
        bool register_early;
        bool first_fails;
    };
    const Case cases[] = {
        // Without the wait the second one reuses a tube that has no peer connection yet.
        {"registered early, succeeds: the second reuses it once done", true, false},
        // Without the wait the second one registers a tube of its own in its place.
        {"registered late, succeeds: the second reuses it once done", false, false},
        {"registered early, fails: the second builds the tube anew", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "tube-dup-" + std::to_string(n++);
        auto h = std::make_shared<HeldCreations>();
        ReleaseAtExit release_at_end{h->release};
        h->register_early = c.register_early;
        h->fail_first = c.first_fails;
        RegistryOptions o;
        o.creator = held_unless_registered(h);
        auto reg = TubeRegistry::create(o);
        auto first_req = request("conv-first-" + id);
        first_req.tube_id = id;
        auto second_req = request("conv-second-" + id);
        second_req.tube_id = id;

        auto first = spawn_command(reg->create_tube_via_actor(first_req));
        ASSERT_TRUE(nqw::test::wait_until([&] { return h->new_tubes.load() == 1; }, 10000ms));
        auto second = spawn_command(reg->create_tube_via_actor(second_req));
        if (!nqw::test::wait_until([&] { return waiting_logged(id); }, 10000ms)) {
            ADD_FAILURE() << "no wait: " << h->new_tubes.load() << " new, " << h->reuses.load() << " reused";
            continue;
        }
        EXPECT_EQ(h->new_tubes.load(), 1);
        EXPECT_EQ(h->reuses.load(), 0);
        EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);

        h->release.set();
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        auto r1 = *first.get();
        EXPECT_EQ(r1.ok(), !c.first_fails);
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        auto r2 = *second.get();
        ASSERT_TRUE(r2.ok()) << r2.message();
        EXPECT_EQ(r2.value().at("tube_id"), id);
        EXPECT_EQ(r2.value().at("path"), c.first_fails ? "new" : "reuse");

        std::lock_guard lk(h->m);
        ASSERT_EQ(h->made.size(), c.first_fails ? 2u : 1u);
        // The one tube registered under the id is the last one built: none is left unreachable.
        EXPECT_EQ(reg->get_tube_by_id(id), h->made.back());
        EXPECT_EQ(reg->get_tube_by_conversation_id(second_req.conversation_id), h->made.back());
        EXPECT_EQ(reg->conversations().contains(first_req.conversation_id), !c.first_fails);
        auto m = on_runtime(reg->get_metrics());
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m.value().active_creates, 0u);
        EXPECT_EQ(m.value().total_creates, 2u);
    }
}

TEST(RegistryActor, ACreationWaitingForAnotherOfItsTubeIdEndsAtItsOwnTimeOut) {
    ScopedEnv long_limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "120");
    auto h = std::make_shared<HeldCreations>();
    ReleaseAtExit release_at_end{h->release};
    RegistryOptions o;
    o.creator = held_unless_registered(h);
    auto reg = TubeRegistry::create(o);
    auto first_req = request("conv-first-wait");
    first_req.tube_id = "tube-dup-wait";
    auto second_req = request("conv-second-wait");
    second_req.tube_id = "tube-dup-wait";
    auto first = spawn_command(reg->create_tube_via_actor(first_req));
    ASSERT_TRUE(nqw::test::wait_until([&] { return h->new_tubes.load() == 1; }, 10000ms));
    {
        ScopedEnv short_limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "1");
        auto r2 = on_runtime(reg->create_tube_via_actor(second_req));
        ASSERT_FALSE(r2.ok());
        EXPECT_EQ(r2.message(), "Tube creation timed out after 1s - check router connectivity and network");
    }
    // The second never reached the creation; the first goes on undisturbed.
    EXPECT_EQ(h->new_tubes.load(), 1);
    EXPECT_EQ(h->reuses.load(), 0);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    h->release.set();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    auto r1 = *first.get();
    ASSERT_TRUE(r1.ok()) << r1.message();
    // The waiter that gave up holds nothing: the next request reuses the tube.
    auto third = on_runtime(reg->create_tube_via_actor(second_req));
    ASSERT_TRUE(third.ok()) << third.message();
    EXPECT_EQ(third.value().at("path"), "reuse");
    std::lock_guard lk(h->m);
    ASSERT_EQ(h->made.size(), 1u);
    EXPECT_EQ(reg->get_tube_by_id("tube-dup-wait"), h->made.front());
}

TEST(RegistryActor, ServerModeAndConversationAssociation) {
    RegistryOptions o;
    o.creator = instant("t");
    auto reg = TubeRegistry::create(o);
    auto mode = on_runtime(reg->get_server_mode());
    ASSERT_TRUE(mode.ok());
    EXPECT_FALSE(mode.value());
    ASSERT_TRUE(reg->set_server_mode(true).ok());
    mode = on_runtime(reg->get_server_mode());
    ASSERT_TRUE(mode.ok());
    EXPECT_TRUE(mode.value());
    ASSERT_TRUE(reg->set_server_mode(false).ok());
    EXPECT_FALSE(on_runtime(reg->get_server_mode()).value());

    // An association may name a tube that does not exist; lookups find nothing.
    EXPECT_TRUE(on_runtime(reg->associate_conversation("ghost-tube", "conv-x")).ok());
    EXPECT_EQ(reg->conversations().get("conv-x"), std::optional<std::string>("ghost-tube"));
    EXPECT_EQ(reg->get_tube_by_conversation_id("conv-x"), nullptr);
    EXPECT_TRUE(on_runtime(reg->associate_conversation("other-tube", "conv-x")).ok());
    EXPECT_EQ(reg->conversations().get("conv-x"), std::optional<std::string>("other-tube"));
}

TEST(RegistryActor, ShutdownCommandEndsTheActorForGood) {
    RegistryOptions o;
    o.creator = instant("t");
    auto reg = TubeRegistry::create(o);
    ASSERT_TRUE(on_runtime(reg->get_metrics()).ok());
    ASSERT_TRUE(reg->shutdown_actor().ok());
    ASSERT_TRUE(nqw::test::wait_until([&] { return !reg->actor_running(); }, 5000ms));
    auto r = on_runtime(reg->close_tube_via_actor("t", std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), kRegistryUnavailable);
}

TEST(RegistryActor, ComesBackAfterTheRuntimeWasShutDown) {
    RegistryOptions o;
    o.creator = instant("t1");
    auto reg = TubeRegistry::create(o);
    ASSERT_TRUE(reg->set_server_mode(true).ok());
    ASSERT_TRUE(on_runtime(reg->get_metrics()).ok());
    ASSERT_TRUE(reg->actor_running());
    core::shutdown_runtime_sync();
    // The next command builds a new runtime and a new actor there; the
    // state kept by the registry survives.
    auto r = on_runtime(reg->create_tube_via_actor(request("after")));
    ASSERT_TRUE(r.ok()) << r.message();
    auto m = on_runtime(reg->get_metrics());
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(m.value().total_creates, 1u);
    EXPECT_TRUE(on_runtime(reg->get_server_mode()).value());
}

TEST(RegistryActor, ACreationDroppedWithItsRuntimeGivesItsSlotBack) {
    ScopedEnv limit("NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS", "120");
    // Never set: the creation waiting on it belongs to a runtime that is gone.
    core::Latch release;
    auto started = std::make_shared<std::atomic<int>>(0);
    RegistryOptions o;
    o.max_concurrent = 1;
    // Only the first creation waits, until its runtime is gone.
    o.creator = [release, started](TubeRegistry&, CreateTubeRequest req,
                                   std::shared_ptr<CreationProgress>) -> asio::awaitable<CreateResult> {
        if (started->fetch_add(1) == 0) {
            auto copy = release;
            co_await copy.wait();
        }
        co_return CreateResult(CreateResultMap{{"tube_id", "t-" + req.conversation_id}});
    };
    auto reg = TubeRegistry::create(o);
    auto held = spawn_command(reg->create_tube_via_actor(request("held")));
    ASSERT_TRUE(nqw::test::wait_until([&] { return started->load() == 1; }, 10000ms));
    core::shutdown_runtime_sync();
    // The new actor finds the one slot free.
    auto r = on_runtime(reg->create_tube_via_actor(request("after")));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().at("tube_id"), "t-after");
}

}  // namespace
}  // namespace nqw::registry::test

namespace nqw::registry::test {
namespace {

TEST(RegistryClose, BackToBackClosesAreIdempotentAndTheThirdFindsNothing) {
    auto reg = TubeRegistry::create();
    auto made = tube::Tube::create(false, std::string("conv-close"), {}, std::string("tube-close"), channel::Capabilities(0));
    ASSERT_TRUE(made.ok());
    auto tube = made.value();
    reg->tubes().insert("tube-close", tube);
    reg->conversations().insert("conv-close", "tube-close");
    reg->conversations().insert("conv-other", "tube-close");
    auto rt = core::get_runtime();
    auto first = asio::co_spawn(rt->executor(), core::as_optional(reg->close_tube_via_actor("tube-close", std::nullopt)),
                                asio::use_future);
    auto second = asio::co_spawn(rt->executor(), core::as_optional(reg->close_tube_via_actor("tube-close", std::nullopt)),
                                 asio::use_future);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first.get()->ok());
    EXPECT_TRUE(second.get()->ok());
    EXPECT_TRUE(tube->is_closing());
    EXPECT_EQ(tube->get_status(), tube::TubeStatus::Closed);
    // Every conversation naming the tube went with it.
    EXPECT_EQ(reg->tubes().size(), 0u);
    EXPECT_EQ(reg->conversations().size(), 0u);
    auto third = on_runtime(reg->close_tube_via_actor("tube-close", std::nullopt));
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.message(), "Tube not found: tube-close");
    auto m = on_runtime(reg->get_metrics());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().forced_removals, 0u);
    EXPECT_EQ(m.value().close_timeouts, 0u);
}

// The collector's stale-tube sweep over the registry: a terminal tube without
// channels is closed through the actor; a live one stays.
TEST(RegistrySweep, TerminalEmptyTubeIsClosedAndALiveOneStays) {
    auto reg = TubeRegistry::create();
    auto add = [&](const std::string& id, tube::TubeStatus status) {
        auto made = tube::Tube::create(false, "conv-" + id, {}, id, channel::Capabilities(0));
        EXPECT_TRUE(made.ok());
        auto tube = made.value();
        tube->set_status(status);
        reg->tubes().insert(id, tube);
        reg->conversations().insert("conv-" + id, id);
        return tube;
    };
    auto failed = add("tube-failed", tube::TubeStatus::Failed);
    auto live = add("tube-live", tube::TubeStatus::Connecting);
    auto sweeper = make_registry_sweeper(*reg);
    auto ids = sweeper->tube_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"tube-failed", "tube-live"}));
    auto swept = sweeper->find_tube("tube-failed");
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->conversation_id(), std::optional<std::string>("conv-tube-failed"));
    auto stats = on_runtime(swept->get_connection_stats());
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.message(), "No peer connection available for stats");
    EXPECT_FALSE(sweeper->find_tube("tube-gone"));

    auto closed = on_runtime(metrics::close_stale_tubes(sweeper));
    EXPECT_EQ(closed, (std::vector<std::string>{"tube-failed"}));
    EXPECT_FALSE(reg->get_tube_by_id("tube-failed"));
    EXPECT_TRUE(failed->is_closing());
    EXPECT_TRUE(reg->get_tube_by_id("tube-live"));
    EXPECT_FALSE(live->is_closing());
}

}  // namespace
}  // namespace nqw::registry::test
