#include "channel/backends/open_backend.hpp"

#include <sys/socket.h>

#include "common/wait_until.hpp"
#include "core/task_handle.hpp"
#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using asio::ip::make_address;

TEST(BackendRules, HostNamesMatchOnLabelBoundariesIgnoringCase) {
    auto rules = NetworkRules::parse({"*.example.com", "db.internal", "10.0.0.0/8"}, {});
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"a.example.com", true},     {"A.Example.COM", true},  {"deep.a.example.com", true},
        {"evilexample.com", false},  {"example.com", false},   {"example.com.evil", false},
        {"db.internal", true},       {"DB.Internal", true},    {"xdb.internal", false},
        {"10.1.2.3", false},  // literals go by networks, not by name
    };
    for (auto& c : cases) EXPECT_EQ(host_allowed_by_name(*rules, c.host), c.ok) << c.host;
}

TEST(BackendRules, PortList) {
    auto any = NetworkRules::parse({}, {});
    auto some = NetworkRules::parse({}, {443, 22, 8080});
    EXPECT_TRUE(port_allowed(*any, 1));
    EXPECT_TRUE(port_allowed(*some, 22));
    EXPECT_TRUE(port_allowed(*some, 8080));
    EXPECT_FALSE(port_allowed(*some, 80));
}

TEST(BackendRules, DestinationCheck) {
    test::IoPool pool;
    struct Case {
        const char* name;
        std::vector<std::string> rules;
        const char* host;
        bool ok;
        std::vector<std::string> addrs;  // checked when not empty
    } cases[] = {
        {"no rules admit all", {}, "127.0.0.7", true, {"127.0.0.7"}},
        {"exact name", {"localhost"}, "localhost", true, {}},
        {"exact name, literal refused", {"localhost"}, "127.0.0.1", false, {}},
        {"literal inside a network", {"127.0.0.0/8"}, "127.9.9.9", true, {"127.9.9.9"}},
        {"literal outside", {"10.0.0.0/8"}, "127.0.0.1", false, {}},
        {"name resolving outside", {"10.0.0.0/8"}, "localhost", false, {}},
        {"name resolving inside", {"127.0.0.0/8"}, "localhost", true, {"127.0.0.1"}},
        {"suffix lookalike", {"*.example.com"}, "evilexample.com", false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rules = NetworkRules::parse(c.rules, {});
        auto r = pool.run(socks5_destination_check(*rules, c.host));
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.addrs.empty()) {
            std::vector<std::string> got;
            for (auto& a : *r) got.push_back(a.to_string());
            EXPECT_EQ(got, c.addrs);
        }
    }
}

TEST(BackendConnect, ConnectsWithNoDelayOrReportsTheSystemError) {
    test::IoPool pool;
    asio::ip::tcp::acceptor acc(pool.io(), {make_address("127.0.0.1"), 0});
    BackendConnectInfo info{"oc", "conv", 3, ActiveProtocol::PortForward, false};
    auto ok = pool.run(connect_backend(acc.local_endpoint(), info));
    ASSERT_TRUE(ok.ok()) << ok.message();
    asio::ip::tcp::no_delay nd;
    (*ok)->get_option(nd);
    EXPECT_TRUE(nd.value());
    auto dead = acc.local_endpoint();
    acc.close();
    auto refused = pool.run(connect_backend(dead, info));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Connection refused");

    auto target = pool.run(resolve_target("127.0.0.1", 4822, "Guacd"));
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->port(), 4822);
    auto bad = pool.run(resolve_target("no-such-host.invalid", 1, "Guacd"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message().rfind("DNS lookup failed for Guacd host no-such-host.invalid:1: ", 0), 0u) << bad.message();
}

// A handshake that is not over when connect() returns (here the listener's
// queue is full, so the SYN waits for its retry) is awaited, and the wait
// ends when the task is aborted, as a channel closing mid-connect does.
TEST(BackendConnect, AHandshakeStillInFlightIsAwaitedAndAborts) {
    test::IoPool pool;
    BackendConnectInfo info{"oc", "conv", 4, ActiveProtocol::PortForward, false};
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "aborted" : "completes");
        asio::ip::tcp::acceptor acc(pool.io(), asio::ip::tcp::v4());
        acc.bind({make_address("127.0.0.1"), 0});
        acc.listen(0);
        // Fill the accept queue (Linux keeps backlog + 1) without accepting.
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> queued;
        for (int i = 0; i < 2; ++i) {
            queued.push_back(std::make_unique<asio::ip::tcp::socket>(pool.io()));
            queued.back()->open(asio::ip::tcp::v4());
            queued.back()->non_blocking(true);
            const auto to = acc.local_endpoint();
            (void)::connect(queued.back()->native_handle(), to.data(), socklen_t(to.size()));
        }
        auto got = std::make_shared<Result<std::shared_ptr<asio::ip::tcp::socket>>>(Error{"not run"});
        auto h = core::TaskHandle::spawn(pool.ex(), [](asio::ip::tcp::endpoint to, BackendConnectInfo i,
                                                       decltype(got) out) -> asio::awaitable<void> {
            *out = co_await connect_backend(to, std::move(i));
        }(acc.local_endpoint(), info, got));
        EXPECT_EQ(pool.run(h.join_for(std::chrono::milliseconds(200))).outcome, core::TaskHandle::Outcome::TimedOut)
            << "the connect finished although the listener's queue was full";
        if (abort) {
            h.abort();
            auto r = pool.run(h.join_for(std::chrono::seconds(5)));
            EXPECT_EQ(r.outcome, core::TaskHandle::Outcome::Failed);
            EXPECT_EQ(r.error, "task was cancelled");
            continue;
        }
        // Room in the queue: a retried SYN gets in.
        acc.non_blocking(true);
        std::vector<asio::ip::tcp::socket> taken;
        EXPECT_TRUE(test::wait_until(
            [&] {
                asio::ip::tcp::socket s(pool.io());
                std::error_code ec;
                acc.accept(s, ec);
                if (!ec) taken.push_back(std::move(s));
                return h.is_finished();
            },
            std::chrono::seconds(10)));
        auto r = pool.run(h.join_for(std::chrono::seconds(1)));
        ASSERT_EQ(r.outcome, core::TaskHandle::Outcome::Completed) << r.error;
        ASSERT_TRUE(got->ok()) << got->message();
        std::error_code ec;
        EXPECT_EQ(got->value()->remote_endpoint(ec), acc.local_endpoint());
        EXPECT_FALSE(got->value()->non_blocking());
    }
}
