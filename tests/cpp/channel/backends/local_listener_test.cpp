#include "channel/backends/local_listener.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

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

}  // namespace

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
