#include "channel/backends/local_listener.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>

#include <condition_variable>

#include <asio/read.hpp>

#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;
using asio::ip::make_address;
using nqw::log::Level;

namespace {

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<asio::ip::address_v4> local_non_loopback_v4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address_v4> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        if (!a.is_loopback()) found = a;
    }
    freeifaddrs(list);
    return found;
}

struct ListenerRig {
    test::IoPool& pool;
    std::shared_ptr<asio::ip::tcp::acceptor> acc;
    std::mutex m;
    std::vector<std::uint32_t> admitted;
    std::atomic<int> rejected{0};
    bool accept_dispatch = true;
    std::optional<core::TaskHandle> task;
    ListenerHooks hooks;

    ListenerRig(test::IoPool& p, const std::string& addr) : pool(p) {
        auto r = bind_listener(p.ex(), addr);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
        acc = *r;
        hooks.channel_id = "srv";
        hooks.conversation_id = "conv";
        hooks.should_exit = std::make_shared<core::Latch>();
        hooks.wait_for_channel_open = [](std::chrono::milliseconds) -> asio::awaitable<Result<bool>> { co_return true; };
        hooks.reject = [this](asio::ip::tcp::socket s) -> asio::awaitable<Status> {
            ++rejected;
            co_await asio::async_write(s, asio::buffer(std::string_view("NO")), asio::use_awaitable);
            co_return Status{};
        };
        hooks.dispatch = [this](asio::ip::tcp::socket s, std::uint32_t n) {
            if (!accept_dispatch) return false;
            std::lock_guard lock(m);
            admitted.push_back(n);
            asio::write(s, asio::buffer(std::string_view("OK")));
            return true;
        };
    }
    void start() { task = core::TaskHandle::spawn(pool.ex(), server_accept_loop(acc, hooks)); }
    unsigned short port() { return acc->local_endpoint().port(); }
    // Connects from `source` and returns what the listener wrote back.
    std::string knock(const asio::ip::address& source, const asio::ip::address& dest) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.open(dest.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
        s.bind({source, 0});
        s.connect({dest, port()});
        std::string got(2, '\0');
        std::error_code ec;
        asio::read(s, asio::buffer(got), ec);
        return ec ? "" : got;
    }
};

// Clients connected before the listener starts (the kernel completes their
// handshakes without an accept), then clients connected while the first
// hand-on is held: what each hand-on saw of the backlog, and the order.
struct BurstRig {
    test::IoPool& pool;
    ListenerRig rig;
    std::shared_ptr<core::Latch> open = std::make_shared<core::Latch>();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::uint32_t, unsigned short>> handed;  // conn_no, client port
    bool backlog_at_first = false;
    bool first_entered = false;
    bool release_first = false;
    asio::io_context client_io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;

    BurstRig(test::IoPool& p, bool hold_first) : pool(p), rig(p, "127.0.0.1:0") {
        rig.hooks.wait_for_channel_open = [open = open](std::chrono::milliseconds) -> asio::awaitable<Result<bool>> {
            const bool opened = co_await open->wait_for(10s);
            co_return opened;
        };
        rig.hooks.dispatch = [this, hold_first](asio::ip::tcp::socket s, std::uint32_t n) {
            std::error_code ec;
            const auto peer = s.remote_endpoint(ec);
            std::unique_lock lock(m);
            if (handed.empty()) {
                pollfd waiting{rig.acc->native_handle(), POLLIN, 0};
                backlog_at_first = ::poll(&waiting, 1, 0) == 1;
                first_entered = true;
                cv.notify_all();
                if (hold_first) cv.wait_for(lock, 10s, [this] { return release_first; });
            }
            handed.emplace_back(n, ec ? 0 : peer.port());
            cv.notify_all();
            return true;
        };
    }
    // Connects `n` clients one after another; false when one is still
    // connecting after 5 s: the full backlog dropped its SYN.
    bool connect(int n) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<asio::ip::tcp::socket>(client_io);
            std::optional<std::error_code> done;
            s->async_connect({make_address("127.0.0.1"), rig.port()}, [&](std::error_code ec) { done = ec; });
            client_io.restart();
            while (!done && client_io.run_one_until(until)) {
            }
            if (!done) {
                s->close();
                client_io.restart();
                client_io.run();  // the aborted connect's handler
                ADD_FAILURE() << "client " << i << " was not let in";
                return false;
            }
            if (*done) {
                ADD_FAILURE() << "client " << i << ": " << done->message();
                return false;
            }
            clients.push_back(std::move(s));
        }
        return true;
    }
    bool wait_handed(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return handed.size() >= n; });
    }
};

}  // namespace

// A burst of connects must find the backlog emptied before any client's
// set-up runs, and go on being let in while a set-up is held up: set-up may
// wait on the runtime's locks, or the runtime may be busy, while connects
// keep coming, and a full backlog (128) drops SYNs that the clients resend
// only a second later. Clients are still numbered and handed on in the
// order they came.
TEST(LocalListener, EmptiesTheBacklogBeforeHandingOnAndKeepsTheOrder) {
    struct Case {
        const char* name;
        int before_start;
        int while_held;  // connected while the first hand-on is held
    } cases[] = {{"waiting at start", 40, 0},
                 {"arriving during a hand-on", 60, 60},
                 {"more than the backlog during a hand-on", 1, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::IoPool pool;
        BurstRig b(pool, c.while_held > 0);
        b.rig.start();
        ASSERT_TRUE(b.connect(c.before_start));
        b.open->set();
        if (c.while_held > 0) {
            {
                std::unique_lock lock(b.m);
                ASSERT_TRUE(b.cv.wait_for(lock, 10s, [&] { return b.first_entered; }));
            }
            const bool all_in = b.connect(c.while_held);
            {
                std::lock_guard lock(b.m);
                b.release_first = true;
            }
            b.cv.notify_all();
            if (!all_in) {
                b.rig.task->abort();
                (void)pool.run(b.rig.task->join_for(5s));
                continue;
            }
        }
        const std::size_t total = std::size_t(c.before_start + c.while_held);
        ASSERT_TRUE(b.wait_handed(total));
        std::lock_guard lock(b.m);
        EXPECT_FALSE(b.backlog_at_first) << "clients were left in the backlog while the first was set up";
        ASSERT_EQ(b.handed.size(), total);
        for (std::size_t i = 0; i < total; ++i) {
            EXPECT_EQ(b.handed[i].first, i + 1);
            EXPECT_EQ(b.handed[i].second, b.clients[i]->local_endpoint().port()) << "client " << i;
        }
        b.rig.task->abort();
        EXPECT_NE(pool.run(b.rig.task->join_for(5s)).outcome, core::TaskHandle::Outcome::TimedOut);
    }
}

TEST(LocalListener, LoopbackInTheNarrowSense) {
    struct Case {
        const char* addr;
        bool ok;
    } cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},
                 {"10.0.0.5", false}, {"::ffff:127.0.0.1", false}, {"fe80::1", false}, {"0.0.0.0", false}};
    for (auto& c : cases) EXPECT_EQ(is_loopback_peer(make_address(c.addr)), c.ok) << c.addr;
}

TEST(LocalListener, BindRules) {
    test::IoPool pool;
    auto a = bind_listener(pool.ex(), "127.0.0.1:0");
    ASSERT_TRUE(a.ok()) << a.message();
    auto port = (*a)->local_endpoint().port();
    EXPECT_NE(port, 0);
    auto again = bind_listener(pool.ex(), "127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message().rfind("Failed to bind to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << again.message();
    for (const char* bad : {"localhost:8080", "127.0.0.1", "::1:80", "[127.0.0.1]:80", "127.0.0.1:99999"}) {
        auto r = bind_listener(pool.ex(), bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.message().rfind(std::string("Invalid server address '") + bad + "': ", 0), 0u) << r.message();
    }
    EXPECT_TRUE(bind_listener(pool.ex(), "[::1]:0").ok());
}

TEST(LocalListener, AdmitsLoopbackClientsNumberedAndRefusesOthers) {
    test::IoPool pool;
    ListenerRig rig(pool, "0.0.0.0:0");
    rig.start();
    auto lo = make_address("127.0.0.1");
    EXPECT_EQ(rig.knock(lo, lo), "OK");
    EXPECT_EQ(rig.knock(make_address("127.0.0.2"), lo), "OK");
    if (auto outside = local_non_loopback_v4()) {
        EXPECT_EQ(rig.knock(*outside, *outside), "NO");
        EXPECT_EQ(rig.rejected.load(), 1);
    }
    rig.accept_dispatch = false;  // the channel cannot serve this one
    EXPECT_EQ(rig.knock(lo, lo), "");
    rig.accept_dispatch = true;
    EXPECT_EQ(rig.knock(lo, lo), "OK");
    {
        std::lock_guard lock(rig.m);
        EXPECT_EQ(rig.admitted, (std::vector<std::uint32_t>{1, 2, 3}));
    }
    pool.run(stop_server(rig.task, rig.acc, "srv", "conv"));
    EXPECT_TRUE(rig.task->is_finished());
    if (!local_non_loopback_v4()) GTEST_SKIP() << "no non-loopback address to test refusal with";
}

TEST(LocalListener, EndsWhenTheChannelDoesNotOpenOrOnExit) {
    auto& logs = test::logger();
    test::IoPool pool;
    ListenerRig closed(pool, "127.0.0.1:0");
    closed.hooks.wait_for_channel_open = [](std::chrono::milliseconds) -> asio::awaitable<Result<bool>> { co_return false; };
    closed.start();
    EXPECT_EQ(pool.run(closed.task->join_for(2s)).outcome, core::TaskHandle::Outcome::Completed);
    EXPECT_TRUE(logs.any("Channel(srv): Data channel did not open (closed or timed out), server task exiting", Level::Warn));

    ListenerRig quitting(pool, "127.0.0.1:0");
    quitting.start();
    quitting.hooks.should_exit->set();  // seen before the next accept
    {
        // Only connect: whether this client is still accepted depends on timing.
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({make_address("127.0.0.1"), quitting.port()});
    }
    EXPECT_EQ(pool.run(quitting.task->join_for(2s)).outcome, core::TaskHandle::Outcome::Completed);

    logs.clear();
    auto t0 = std::chrono::steady_clock::now();
    pool.run(stop_server(std::nullopt, nullptr, "srv-none", "conv"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    EXPECT_TRUE(logs.any("Endpoint srv-none: Server stopped (conversation_id: conv)", Level::Info));
}
