// Releasing the stack layer's objects where the stack's own threads run:
// from inside the stack's callbacks, from many threads at once, with video
// factories sharing the pool's threads. A data-only factory runs every role
// on its network thread, so a callback and the teardown it starts share
// that one thread, and a video factory's signaling thread calls into it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <openssl/rand.h>

#include "rtc_base/event.h"
#include "rtc_base/thread.h"
#include "test_support.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/internal.hpp"
#include "webrtc/stack/peer_connection.hpp"

namespace nqw::webrtc::stack {
namespace {

using test::Inbox;
using test::IoThread;
using test::threads_named;
using test::wait_until;

// The pool drains (every task posted to its threads has run) within the
// bound: a teardown that waits on itself or on another pool thread hangs here.
bool pool_drains_within(std::chrono::seconds bound) {
    auto done = std::async(std::launch::async, [] { drain_thread_pool(); });
    return done.wait_for(bound) == std::future_status::ready;
}

asio::awaitable<std::string> sdp_after_gathering(std::shared_ptr<PeerConnection> pc) {
    for (int i = 0; i < 1000 && pc->ice_gathering_state() != IceGatheringState::Complete; ++i)
        co_await test::sleep_for(std::chrono::milliseconds(10));
    co_return pc->local_description()->sdp;
}

// One side of a connected pair; every handle may be dropped from any thread.
struct Side {
    std::mutex mu;
    std::shared_ptr<Factory> factory;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> dc;

    std::shared_ptr<DataChannel> channel() {
        std::lock_guard lk(mu);
        return dc;
    }
    // Drops this side's last handles on the calling thread.
    void release() {
        std::shared_ptr<Factory> f;
        std::shared_ptr<PeerConnection> p;
        std::shared_ptr<DataChannel> d;
        {
            std::lock_guard lk(mu);
            f = std::move(factory);
            p = std::move(pc);
            d = std::move(dc);
        }
        d.reset();
        p.reset();
        f.reset();
    }
};

// Two factories, a peer connection each, one data channel opened by `a`;
// candidates travel in the SDP.
struct Pair {
    Side a, b;

    explicit Pair(FactoryOptions options = {}) {
        a.factory = Factory::create(options);
        b.factory = Factory::create(options);
        a.pc = a.factory->create_peer_connection_sync({}).value();
        b.pc = b.factory->create_peer_connection_sync({}).value();
    }

    static asio::awaitable<bool> negotiate(std::shared_ptr<PeerConnection> a, std::shared_ptr<PeerConnection> b) {
        auto offer = co_await a->create_offer();
        if (!offer.ok()) co_return false;
        auto st = co_await a->set_local_description(SdpType::Offer, offer.value());
        if (!st.ok()) co_return false;
        auto offer_sdp = co_await sdp_after_gathering(a);
        st = co_await b->set_remote_description(SdpType::Offer, offer_sdp);
        if (!st.ok()) co_return false;
        auto answer = co_await b->create_answer();
        if (!answer.ok()) co_return false;
        st = co_await b->set_local_description(SdpType::Answer, answer.value());
        if (!st.ok()) co_return false;
        auto answer_sdp = co_await sdp_after_gathering(b);
        st = co_await a->set_remote_description(SdpType::Answer, answer_sdp);
        co_return st.ok();
    }

    // Both ends open; false when they did not get there in time.
    bool open(IoThread& io) {
        b.pc->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
            std::lock_guard lk(b.mu);
            if (b.pc) b.dc = std::move(ch);
        });
        a.dc = a.pc->create_data_channel("data").value();
        if (!io.run(negotiate(a.pc, b.pc))) return false;
        return wait_until([&] {
            auto far = b.channel();
            return a.dc->ready_state() == DataState::Open && far && far->ready_state() == DataState::Open;
        });
    }
};

// A fresh pair still connects and carries a message both ways: the pool's
// threads came through what the test did to them.
void expect_pool_still_works(IoThread& io) {
    Pair p;
    ASSERT_TRUE(p.open(io));
    Inbox at_a, at_b;
    p.a.dc->on_message([&](Bytes m, bool) { at_a.push(m); });
    p.b.channel()->on_message([&](Bytes m, bool) { at_b.push(m); });
    EXPECT_TRUE(io.run(p.a.dc->send(Bytes::copy_from("ping"))).ok());
    EXPECT_TRUE(io.run(p.b.channel()->send(Bytes::copy_from("pong"))).ok());
    EXPECT_TRUE(wait_until([&] { return at_a.size() == 1 && at_b.size() == 1; }));
    p.a.dc->on_message(nullptr);
    p.b.channel()->on_message(nullptr);
}

class StackTeardown : public ::testing::Test {
protected:
    static void TearDownTestSuite() { drain_thread_pool(); }
    IoThread io;
};

// Where the far side drops its last handles (channel, peer connection,
// factory), on the stack thread that runs the callback.
enum class ReleaseIn { Announcement, Message, Close };
struct ReleaseCase {
    const char* name;
    ReleaseIn where;
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleasedFromItsOwnCallback : public StackTeardown, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleasedFromItsOwnCallback, TearsDownWithoutWaitingOnItself) {
    const auto where = GetParam().where;
    ASSERT_TRUE(pool_drains_within(std::chrono::seconds(20)));  // earlier tests' factories are gone
    const auto before = thread_pool_info().factories;
    {
        Pair p;
        std::atomic<bool> released{false};
        std::atomic<bool> near_closed{false};
        auto release_far = [&] {
            if (released.exchange(true)) return;
            p.b.release();
        };
        if (where == ReleaseIn::Announcement) {
            p.b.pc->on_data_channel([&](std::shared_ptr<DataChannel>) { release_far(); });
            p.a.dc = p.a.pc->create_data_channel("data").value();
            ASSERT_TRUE(io.run(Pair::negotiate(p.a.pc, p.b.pc)));
        } else {
            ASSERT_TRUE(p.open(io));
            auto far = p.b.channel();
            if (where == ReleaseIn::Message) far->on_message([&](Bytes, bool) { release_far(); });
            if (where == ReleaseIn::Close) far->on_close([&] { release_far(); });
            far.reset();
            if (where == ReleaseIn::Message) {
                EXPECT_TRUE(io.run(p.a.dc->send(Bytes::copy_from("last"))).ok());
            }
            if (where == ReleaseIn::Close) p.a.dc->close();
        }
        ASSERT_TRUE(wait_until([&] { return released.load(); }));
        if (where != ReleaseIn::Close) {
            // The far end went with its peer connection: this end hears it.
            p.a.dc->on_close([&] { near_closed = true; });
            EXPECT_TRUE(wait_until([&] { return near_closed.load() || p.a.dc->ready_state() == DataState::Closed; }));
        }
        p.a.release();
    }
    EXPECT_TRUE(pool_drains_within(std::chrono::seconds(20)));
    EXPECT_EQ(thread_pool_info().factories, before);
    expect_pool_still_works(io);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReleasedFromItsOwnCallback,
                         ::testing::Values(ReleaseCase{"announcement", ReleaseIn::Announcement},
                                           ReleaseCase{"message", ReleaseIn::Message},
                                           ReleaseCase{"close", ReleaseIn::Close}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler runs on the stack's thread and may call back into the channel
// there: a send and a state query from inside it run at once (a blocking
// call to its own thread would never return), and the echoes come back whole
// and in order.
TEST_F(StackTeardown, AHandlerSendsAndQueriesFromTheStacksThread) {
    Pair p;
    ASSERT_TRUE(p.open(io));
    auto far = p.b.channel();
    std::atomic<int> not_open{0};
    std::weak_ptr<DataChannel> weak_far = far;
    far->on_message([weak_far, &not_open](Bytes m, bool) {
        auto ch = weak_far.lock();
        if (!ch) return;
        if (ch->ready_state() != DataState::Open) ++not_open;
        ch->post_send(std::move(m));
    });
    Inbox echoes;
    p.a.dc->on_message([&](Bytes m, bool) { echoes.push(m); });
    constexpr int kCount = 200;
    io.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
            auto st = co_await p.a.dc->send(Bytes::copy_from(std::to_string(i)));
            EXPECT_TRUE(st.ok());
        }
    }());
    ASSERT_TRUE(wait_until([&] { return echoes.size() == kCount; })) << echoes.size();
    auto got = echoes.snapshot();
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(not_open.load(), 0);
    far->on_message(nullptr);
    p.a.dc->on_message(nullptr);
}

// Many pairs with data in flight, and video factories whose signaling thread
// calls into the same network threads, all released from their own threads
// at once: nothing waits on anything else, and every factory is gone.
TEST_F(StackTeardown, ManyPairsReleasedAtOnceWhileSending) {
    constexpr int kPairs = 6;
    constexpr int kVideo = 2;
    ASSERT_TRUE(pool_drains_within(std::chrono::seconds(20)));  // earlier tests' factories are gone
    const auto before = thread_pool_info().factories;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        ASSERT_TRUE(pairs.back()->open(io)) << "pair " << i;
    }
    FactoryOptions video;
    video.video = true;
    std::vector<std::unique_ptr<Side>> videos;
    for (int i = 0; i < kVideo; ++i) {
        auto s = std::make_unique<Side>();
        s->factory = Factory::create(video);
        ASSERT_TRUE(s->factory);
        s->pc = s->factory->create_peer_connection_sync({}).value();
        s->dc = s->pc->create_data_channel("v").value();
        videos.push_back(std::move(s));
    }
    // Every channel is busy: a burst queued on each, the video peers making offers.
    const std::string chunk(32 * 1024, 'x');
    for (auto& p : pairs)
        for (int i = 0; i < 32; ++i) {
            p->a.dc->post_send(Bytes::copy_from(chunk));
            p->b.channel()->post_send(Bytes::copy_from(chunk));
        }
    std::vector<Side*> sides;
    for (auto& p : pairs) sides.insert(sides.end(), {&p->a, &p->b});
    for (auto& v : videos) sides.push_back(v.get());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto* s : sides)
        threads.emplace_back([&, s] {
            ++ready;
            // Bounded: the main thread lets every thread go at once.
            for (int i = 0; i < 20000 && !go.load(); ++i) std::this_thread::yield();
            if (auto ch = s->channel()) ch->close();
            s->release();
        });
    std::vector<std::future<StackResult<std::string>>> offers;
    for (auto& v : videos) {
        auto pc = v->pc;
        offers.push_back(std::async(std::launch::async, [&io = io, pc] { return io.run(pc->create_offer()); }));
    }
    ASSERT_TRUE(wait_until([&] { return ready.load() == static_cast<int>(sides.size()); }));
    go = true;
    for (auto& t : threads) t.join();
    for (auto& o : offers) EXPECT_EQ(o.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    offers.clear();  // their tasks hold the video peer connections
    pairs.clear();
    videos.clear();
    EXPECT_TRUE(pool_drains_within(std::chrono::seconds(20)));
    EXPECT_EQ(thread_pool_info().factories, before);
    expect_pool_still_works(io);
}

// A process may exit the moment it has made its first factory: nothing the
// pool started for it may still run once the exit has torn down the
// libraries it uses (a late task calling into a cleaned-up OpenSSL crashes
// the exit). The exit handler, registered before the stack initialises
// OpenSSL and so run after OpenSSL's own, lets the pool finish what it
// started, as a host's shutdown does. A fresh process, so the pool is new.
// A data-only peer connection gathers the network half of a stats report
// in a task its request posts to its one thread. A close queued behind the
// request, ahead of that task, must neither wait there for ever nor lose
// the report: both requests wait behind a gate on the thread, so they run
// in that order.
struct StatsInFlightCase {
    const char* name;
    bool typed;    // the typed report, else the summary one
    bool release;  // the last handle dropped, else close()
};
void PrintTo(const StatsInFlightCase& c, std::ostream* os) { *os << c.name; }

class ClosedWithStatsInFlight : public StackTeardown, public ::testing::WithParamInterface<StatsInFlightCase> {};

// Sets `done` once `op` has finished; parameters, not captures, so they live
// in the coroutine's own frame.
template <class Op>
asio::awaitable<void> mark_when_done(Op op, std::shared_ptr<std::atomic<bool>> done) {
    (void)co_await std::move(op);
    *done = true;
}

TEST_P(ClosedWithStatsInFlight, EndsAndDeliversTheReport) {
    const auto& c = GetParam();
    Pair p;
    ASSERT_TRUE(p.open(io));
    rtc::Thread* thread = p.a.pc->impl().signaling;
    rtc::Event gate;
    thread->PostTask([&gate] { gate.Wait(rtc::Event::kForever); });
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The coroutines hold the requests, not the peer connection.
    if (c.typed)
        asio::co_spawn(io.io(), mark_when_done(p.a.pc->get_stats_report(), delivered), asio::detached);
    else
        asio::co_spawn(io.io(), mark_when_done(p.a.pc->get_stats(), delivered), asio::detached);
    io.run([]() -> asio::awaitable<void> { co_return; }());  // the request is queued behind the gate
    if (c.release) {
        p.a.release();
    } else {
        asio::co_spawn(io.io(), mark_when_done(p.a.pc->close(), closed), asio::detached);
        io.run([]() -> asio::awaitable<void> { co_return; }());
    }
    gate.Set();
    EXPECT_TRUE(wait_until([&] { return delivered->load() && (c.release || closed->load()); }, std::chrono::seconds(10)))
        << "delivered " << delivered->load() << ", closed " << closed->load();
    EXPECT_TRUE(pool_drains_within(std::chrono::seconds(10))) << "a network thread waits on itself";
}

INSTANTIATE_TEST_SUITE_P(Requests, ClosedWithStatsInFlight,
                         ::testing::Values(StatsInFlightCase{"SummaryThenClose", false, false},
                                           StatsInFlightCase{"TypedThenClose", true, false},
                                           StatsInFlightCase{"SummaryThenRelease", false, true},
                                           StatsInFlightCase{"TypedThenRelease", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StackExit, AProcessExitsCleanlyRightAfterItsFirstFactory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { drain_thread_pool(); });
            auto f = Factory::create();
            std::exit(f ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Data-only tubes cost no thread beyond the pool's network threads: the
// signaling threads start only with the video factories that use them. A
// fresh process, so no other test has started one.
TEST(StackThreads, SignalingThreadsStartOnlyWithVideoFactories) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto data = Factory::create();
            auto pc = data->create_peer_connection_sync(RtcConfiguration{});
            bool data_only_clean = data && pc.ok() && threads_named("nqw-net-") > 0 && threads_named("nqw-sig-") == 0;
            FactoryOptions video_options;
            video_options.video = true;
            auto video = Factory::create(video_options);
            bool video_started_one = video && threads_named("nqw-sig-") == 1;
            std::exit(data_only_clean && video_started_one ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A process may exit with tubes open, their network threads still calling
// into OpenSSL (random transaction ids while gathering, keys, ciphers). Here
// a pool thread does so without a break. The late exit handler runs after
// OpenSSL's clean-up (registered before the stack sets OpenSSL up) and waits
// until the pool is parked or the busy thread has called into the cleaned-up
// OpenSSL again, which crashes.
std::atomic<std::uint64_t> g_openssl_rounds{0};

void call_openssl_forever(rtc::Thread* t) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    g_openssl_rounds.fetch_add(1);
    t->PostTask([t] { call_openssl_forever(t); });
}

TEST(StackExit, AProcessExitsCleanlyWhileAPoolThreadCallsIntoOpenSsl) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                auto start = g_openssl_rounds.load();
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!thread_pool_info().parked_for_exit && g_openssl_rounds.load() < start + 2 &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            });
            auto f = Factory::create();
            auto* network = f->impl().network;
            network->PostTask([network] { call_openssl_forever(network); });
            for (int i = 0; i < 100000 && g_openssl_rounds.load() == 0; ++i) std::this_thread::yield();
            std::exit(g_openssl_rounds.load() > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nqw::webrtc::stack
