// The registry actor with stand-in creations: the concurrency limit, the
// creation time-out and its undo, ordering behind a running creation, the
// metrics, the maps, and the actor's return after a runtime shutdown.
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/wait_until.hpp"
#include "core/block_on.hpp"
#include "core/latch.hpp"
#include "metrics/tube_sweeper.hpp"
#include "registry/registry_sweeper.hpp"
#include "tube/tube.hpp"
#include "registry/tube_registry.hpp"
#include "router/router_test_support.hpp"
#include "tube/tube.hpp"
#include "common/on_runtime.hpp"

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

TEST(RegistryActor, CommandsWaitBehindARunningCreation) {
    core::Latch release;
    auto started = std::make_shared<std::atomic<bool>>(false);
    RegistryOptions o;
    o.creator = registering_then_waiting(release, started);
    auto reg = TubeRegistry::create(o);
    auto rt = core::get_runtime();
    auto create = asio::co_spawn(rt->executor(), core::as_optional(reg->create_tube_via_actor(request("slow"))), asio::use_future);
    ASSERT_TRUE(nqw::test::wait_until([&] { return started->load(); }, 5000ms));
    auto metrics = asio::co_spawn(rt->executor(), core::as_optional(reg->get_metrics()), asio::use_future);
    auto close = asio::co_spawn(rt->executor(), core::as_optional(reg->close_tube_via_actor("absent", std::nullopt)), asio::use_future);
    // Lookups do not go through the actor.
    EXPECT_NE(reg->get_tube_by_conversation_id("slow"), nullptr);
    EXPECT_EQ(metrics.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(close.wait_for(0ms), std::future_status::timeout);
    release.set();
    ASSERT_EQ(create.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(metrics.wait_for(10s), std::future_status::ready);
    auto m = *metrics.get();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().total_creates, 1u);
    ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
    auto c = *close.get();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.message(), "Tube not found: absent");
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
