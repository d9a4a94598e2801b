#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "test_support.hpp"
#include "webrtc/webrtc_network_monitor.hpp"

namespace nqw::webrtc {
namespace {
using namespace std::chrono_literals;
using E = NetworkChangeEvent;

// Error lines of the monitor among the binary's captured records.
struct MonitorLog {
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : test::LogRecords::get().records())
            if (r.level == log::Level::Error && r.target == "norvel_qel_webrtc::webrtc_network_monitor")
                out.push_back(r.message);
        return out;
    }
    static MonitorLog& get() {
        test::LogRecords::get();
        static MonitorLog inst;
        return inst;
    }
};

TEST(ClassifyInterface, FirstMatchingRuleWins) {
    const std::pair<const char*, InterfaceType> cases[] = {
        {"lo", InterfaceType::Loopback},          {"Loopback Pseudo-Interface 1", InterfaceType::Loopback},
        {"lo1", InterfaceType::Unknown},          {"en0", InterfaceType::Ethernet},
        {"enp3s0", InterfaceType::Ethernet},      {"vEthernet (WSL)", InterfaceType::Ethernet},
        {"WLAN0", InterfaceType::WiFi},           {"Wi-Fi", InterfaceType::WiFi},
        {"wwan0", InterfaceType::Cellular},       {"Mobile broadband", InterfaceType::Cellular},
        {"tap0", InterfaceType::Vpn},             {"my wireguard", InterfaceType::Vpn},
        {"e", InterfaceType::Unknown},            {"", InterfaceType::Unknown},
    };
    for (auto [name, type] : cases) EXPECT_EQ(classify_interface(name), type) << name;
}

TEST(NetworkChangeEvent, WhichEventsAskForARestart) {
    NetworkInterface lo;
    lo.interface_type = InterfaceType::Loopback;
    NetworkInterface eth;
    eth.interface_type = InterfaceType::Ethernet;
    const std::pair<E, bool> cases[] = {
        {{E::InterfaceAdded{lo}}, false},
        {{E::InterfaceAdded{eth}}, true},
        {{E::InterfaceRemoved{"eth0"}}, true},
        {{E::InterfaceStatusChanged{"eth0", true, false}}, false},
        {{E::InterfaceStatusChanged{"eth0", false, true}}, true},
        {{E::IpAddressChanged{"eth0", "10.0.0.1", "10.0.0.2"}}, true},
        {{E::PrimaryInterfaceChanged{std::nullopt, "eth1"}}, true},
        {{E::ConnectivityLost{}}, false},
        {{E::ConnectivityRestored{}}, true},
        {{E::QualityDegraded{"eth0", 10}}, true},
    };
    for (const auto& [ev, restart] : cases) EXPECT_EQ(ev.requires_ice_restart(), restart) << ev.debug_string();
    E changed{E::IpAddressChanged{"eth0", std::nullopt, "::1"}};
    EXPECT_EQ(changed.debug_string(),
              "IpAddressChanged { interface_name: \"eth0\", old_ip: None, new_ip: Some(\"::1\") }");
}

class Monitor : public ::testing::Test {
protected:
    test::IoThread io;
    NetworkMonitorConfig cfg = [] {
        NetworkMonitorConfig c;
        c.change_notification_delay = 1ms;
        return c;
    }();
    std::shared_ptr<NetworkMonitor> monitor = std::make_shared<NetworkMonitor>(cfg, "conv", io.io().get_executor());
    TubeNetworkRegistration reg = NetworkMonitor::register_change_callback(monitor);
};

TEST_F(Monitor, RestartEventsCallEveryRegisteredTubeOnce) {
    std::atomic<int> a{0}, b{0};
    NetworkMonitor::register_tube(reg, "ta", [&] { ++a; });
    NetworkMonitor::register_tube(reg, "tb", [&] { b += 100; });
    NetworkMonitor::register_tube(reg, "tb", [&] { ++b; });  // replaces the first
    io.run(NetworkMonitor::handle_network_change({E::ConnectivityRestored{}}, reg.mu, reg.tube_callbacks, "conv"));
    io.run(NetworkMonitor::handle_network_change({E::ConnectivityLost{}}, reg.mu, reg.tube_callbacks, "conv"));
    EXPECT_EQ(a.load(), 1);
    EXPECT_EQ(b.load(), 1);
    NetworkMonitor::unregister_change_callback(reg, "ta");
    NetworkMonitor::unregister_change_callback(reg, "nobody");
    NetworkMonitor::trigger_ice_restart(reg, "ta", "connection failed");
    NetworkMonitor::trigger_ice_restart(reg, "tb", "connection failed");
    EXPECT_EQ(a.load(), 1);
    EXPECT_EQ(b.load(), 2);
}

TEST_F(Monitor, FirstScanIsABaselineLaterScansReportChangedAndRemovedInterfaces) {
    std::atomic<int> restarts{0};
    NetworkMonitor::register_tube(reg, "t1", [&] { ++restarts; });
    std::vector<std::pair<std::string, std::string>> entries = {
        {"lo", "127.0.0.1"}, {"eth0", "10.0.0.1"}, {"eth0", "fe80::1"}, {"wlan0", "10.0.1.1"}};
    auto enumerate = [&](std::string&) { return std::optional(entries); };
    io.run(monitor->network_scan_task("t1", enumerate));
    auto seen = monitor->interfaces();
    ASSERT_EQ(seen.size(), 2u);  // loopback skipped, first address of eth0 kept
    EXPECT_EQ(seen.at("eth0").ip_address, "10.0.0.1");
    EXPECT_EQ(seen.at("eth0").preference_score, 90);
    EXPECT_EQ(seen.at("wlan0").preference_score, 70);
    // The interfaces a healthy connection was made on restart nothing: one
    // direct restart event, queued behind anything the scan spawned, is the
    // only restart.
    io.run(NetworkMonitor::handle_network_change({E::ConnectivityRestored{}}, reg.mu, reg.tube_callbacks, "conv"));
    EXPECT_EQ(restarts.load(), 1);

    entries = {{"eth0", "10.0.0.9"}};
    io.run(monitor->network_scan_task("t1", enumerate));
    EXPECT_TRUE(test::wait_until([&] { return restarts.load() == 3; }));  // address changed, wlan0 removed
    EXPECT_EQ(monitor->interfaces().size(), 1u);

    auto failing = [](std::string& err) -> std::optional<std::vector<std::pair<std::string, std::string>>> {
        err = "denied";
        return std::nullopt;
    };
    io.run(monitor->network_scan_task("t1", failing));
    EXPECT_TRUE(monitor->interfaces().empty());
}

TEST_F(Monitor, ConnectivityCheckStartsOnceAndStops) {
    auto m = std::make_shared<NetworkMonitor>(
        [] {
            NetworkMonitorConfig c;
            c.connectivity_check_interval = 20ms;
            return c;
        }(),
        std::nullopt, io.io().get_executor());
    m->start_monitoring();
    m->start_monitoring();
    EXPECT_EQ(m->tracked_tasks(), 3u);  // the check, its error-log task, the interface rescan
    EXPECT_EQ(m->live_tasks(), 3u);
    EXPECT_TRUE(test::wait_until([&] { return m->connectivity_state() == 2; }));  // empty list: reachable
    m->stop();
    EXPECT_FALSE(m->is_running());
    EXPECT_EQ(m->tracked_tasks(), 0u);
    EXPECT_TRUE(test::wait_until([&] { return m->live_tasks() == 0; }));
}

// Every monitor of the process checks the outside at the same period: one
// connection answers them all (before, each tube opened its own to the same
// public resolvers), and the answer each gets is still the real one.
TEST_F(Monitor, MonitorsShareOneConnectivityProbe) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    constexpr int kMonitors = 8;
    std::vector<std::shared_ptr<NetworkMonitor>> monitors;
    for (int i = 0; i < kMonitors; ++i) {
        NetworkMonitorConfig c;
        c.connectivity_check_interval = 1h;  // each checks once, at its start
        c.connectivity_endpoints = {endpoint};
        monitors.push_back(std::make_shared<NetworkMonitor>(c, std::nullopt, io.io().get_executor()));
        monitors.back()->start_monitoring();
    }
    EXPECT_TRUE(test::wait_until([&] {
        return std::all_of(monitors.begin(), monitors.end(), [](const auto& m) { return m->connectivity_state() == 2; });
    }));
    for (auto& m : monitors) m->stop();
    // Connections the probes made, accepted or not (each stays queued).
    int connections = 0;
    for (int i = 0; i < 2 * kMonitors && ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0; ++i) ++connections;
    ::close(listener);
    EXPECT_EQ(connections, 1);
}

// While monitoring runs, each change the host reports (or, where it
// reports none, each tick of the rescan) scans the interfaces again: an
// address that goes away after the baseline asks for a restart without any
// state change of the connection. With change reports there is no tick to
// find it: only the report does.
TEST_F(Monitor, RunningMonitoringRescansAndReportsARemovedInterface) {
    struct Case {
        const char* name;
        bool reports_changes;
        std::chrono::milliseconds scan_interval;
    };
    const Case cases[] = {{"change reports", true, std::chrono::hours(1)}, {"no change reports", false, 10ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = std::make_shared<NetworkMonitor>(
            [&] {
                NetworkMonitorConfig cfg;
                cfg.change_notification_delay = 1ms;
                cfg.interface_scan_interval = c.scan_interval;
                return cfg;
            }(),
            std::nullopt, io.io().get_executor());
        auto r = NetworkMonitor::register_change_callback(m);
        std::atomic<int> restarts{0};
        NetworkMonitor::register_tube(r, "t1", [&] { ++restarts; });
        std::mutex mu;
        std::vector<std::pair<std::string, std::string>> entries = {{"eth0", "10.0.0.1"}, {"eth1", "10.0.1.1"}};
        std::atomic<int> scans{0};
        auto enumerate = [&](std::string&) {
            ++scans;
            std::lock_guard lk(mu);
            return std::optional(entries);
        };
        std::function<void()> report;
        std::atomic<bool> subscribed{false};
        m->set_interface_enumerator(enumerate);
        m->set_change_subscriber([&](std::function<void()> on_change) -> std::shared_ptr<void> {
            subscribed = true;
            if (!c.reports_changes) return nullptr;
            report = std::move(on_change);  // the test stands in for the host's report
            return std::make_shared<int>(0);
        });
        m->start_monitoring();
        ASSERT_TRUE(test::wait_until([&] { return subscribed.load() && scans.load() >= 1; }));  // the baseline
        {
            std::lock_guard lk(mu);
            entries.pop_back();
        }
        if (report) report();
        EXPECT_TRUE(test::wait_until([&] { return restarts.load() == 1; }));
        EXPECT_EQ(m->interfaces().count("eth1"), 0u);
        m->stop();
        EXPECT_TRUE(test::wait_until([&] { return m->live_tasks() == 0; }));
    }
}

TEST_F(Monitor, ErrorLogTaskLogsEveryTextUntilItsLastSenderIsGone) {
    auto& captured = MonitorLog::get();
    const std::pair<std::optional<std::string>, std::string> cases[] = {{"conv-7", "conv-7"}, {std::nullopt, "-"}};
    for (const auto& [conv, shown] : cases) {
        auto before = captured.lines().size();
        auto messages = std::make_shared<MonitorMessageChannel>(io.io().get_executor());
        auto first = std::make_optional(messages->sender());
        first->send("probe failed");
        auto second = std::make_optional(*first);  // a copy shares the channel
        first.reset();
        second->send("second text");
        std::atomic<bool> ended{false};
        auto c = conv;
        asio::co_spawn(io.io(), NetworkMonitor::monitor_message_task(std::move(c), messages),
                       [&](std::exception_ptr) { ended = true; });
        EXPECT_TRUE(test::wait_until([&] { return captured.lines().size() == before + 2; }));
        EXPECT_FALSE(ended.load());  // one sender is still alive
        second.reset();
        EXPECT_TRUE(test::wait_until([&] { return ended.load(); }));
        auto lines = captured.lines();
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(lines[before], "Network monitoring: probe failed (conversation_id: " + shown + ")");
        EXPECT_EQ(lines[before + 1], "Network monitoring: second text (conversation_id: " + shown + ")");
    }
}

// A runtime torn down while the logging task waits for a text and a
// monitoring task holding the last sender is suspended: the sender goes
// with its task's frame inside the teardown, and its close must not run the
// waiting receiver there.
TEST(MonitorMessageChannelTeardown, ContextGoesWithBothEndsSuspended) {
    for (int round = 0; round < 20; ++round) {
        auto io = std::make_unique<asio::io_context>();
        {
            // Every handle on the context goes before it; the tasks hold theirs.
            auto strand = asio::make_strand(io->get_executor());
            auto messages = std::make_shared<MonitorMessageChannel>(strand);
            asio::co_spawn(
                strand,
                [](std::shared_ptr<MonitorMessageChannel> m) -> asio::awaitable<void> { (void)co_await m->receive(); }(
                    messages),
                asio::detached);
            asio::co_spawn(
                strand,
                [](MonitorMessageChannel::Sender) -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                    co_await t.async_wait(asio::use_awaitable);
                }(messages->sender()),
                asio::detached);
        }
        io->poll();  // both tasks start and suspend
        io.reset();
    }
}

}  // namespace
}  // namespace nqw::webrtc
