#include "webrtc/webrtc_network_monitor.hpp"
#include "core/spawn.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/notify.hpp"
#include "webrtc/address_change_watch.hpp"
#include "webrtc/connectivity_probe.hpp"
#include "webrtc/webrtc_errors.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {
namespace {

constexpr const char* kWebrtcNetworkMonitorTarget = "norvel_qel_webrtc::webrtc_network_monitor";
constexpr const char* kCoreTarget = "norvel_qel_webrtc::webrtc_core";

bool monitor_starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string opt_debug(const std::optional<std::string>& s) { return s ? "Some(" + quote_debug(*s) + ")" : "None"; }
const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string instant_debug(std::chrono::steady_clock::time_point t) {
    return fmt::format("Instant {{ ms: {} }}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string interface_debug(const NetworkInterface& i) {
    const auto& q = i.quality_metrics;
    return fmt::format(
        "NetworkInterface {{ name: {}, interface_type: {}, is_active: {}, ip_address: {}, last_seen: {}, "
        "quality_metrics: NetworkQualityMetrics {{ avg_latency_ms: {:.1f}, packet_loss_rate: {:.1f}, bandwidth_bps: {}, "
        "signal_strength: {}, quality_score: {}, last_measured: {} }}, preference_score: {} }}",
        quote_debug(i.name), interface_type_name(i.interface_type), bool_text(i.is_active), opt_debug(i.ip_address),
        instant_debug(i.last_seen), q.avg_latency_ms, q.packet_loss_rate, q.bandwidth_bps, q.signal_strength,
        q.quality_score, instant_debug(q.last_measured), i.preference_score);
}

}  // namespace

const char* interface_type_name(InterfaceType t) noexcept {
    switch (t) {
        case InterfaceType::Ethernet: return "Ethernet";
        case InterfaceType::WiFi: return "WiFi";
        case InterfaceType::Cellular: return "Cellular";
        case InterfaceType::Loopback: return "Loopback";
        case InterfaceType::Vpn: return "Vpn";
        case InterfaceType::Unknown: return "Unknown";
    }
    return "Unknown";
}

InterfaceType classify_interface(std::string_view raw) {
    std::string n;
    for (char c : raw) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == "lo" || n == "lo0" || monitor_starts_with(n, "loopback")) return InterfaceType::Loopback;
    if (monitor_starts_with(n, "eth") || monitor_starts_with(n, "en") || contains(n, "ethernet")) return InterfaceType::Ethernet;
    if (monitor_starts_with(n, "wlan") || monitor_starts_with(n, "wlp") || monitor_starts_with(n, "wifi") || monitor_starts_with(n, "wi-fi") ||
        contains(n, "wireless") || contains(n, "wi-fi"))
        return InterfaceType::WiFi;
    if (monitor_starts_with(n, "wwan") || monitor_starts_with(n, "wwp") || contains(n, "cellular") || contains(n, "mobile") ||
        contains(n, "lte") || contains(n, "5g"))
        return InterfaceType::Cellular;
    if (monitor_starts_with(n, "tun") || monitor_starts_with(n, "tap") || monitor_starts_with(n, "vpn") || contains(n, "utun") ||
        contains(n, "ipsec") || contains(n, "wireguard") || contains(n, "openvpn"))
        return InterfaceType::Vpn;
    return InterfaceType::Unknown;
}

std::uint8_t preference_score(InterfaceType t) noexcept {
    switch (t) {
        case InterfaceType::Ethernet: return 90;
        case InterfaceType::WiFi: return 70;
        case InterfaceType::Cellular: return 50;
        case InterfaceType::Loopback: return 10;
        case InterfaceType::Vpn: return 30;
        case InterfaceType::Unknown: return 40;
    }
    return 40;
}

bool NetworkChangeEvent::requires_ice_restart() const {
    if (auto* a = std::get_if<InterfaceAdded>(&v)) return a->interface.interface_type != InterfaceType::Loopback;
    if (auto* s = std::get_if<InterfaceStatusChanged>(&v)) return s->now_active;
    if (std::holds_alternative<ConnectivityLost>(v)) return false;
    return true;
}

std::string NetworkChangeEvent::debug_string() const {
    struct V {
        std::string operator()(const InterfaceAdded& e) const {
            return "InterfaceAdded { interface: " + interface_debug(e.interface) + " }";
        }
        std::string operator()(const InterfaceRemoved& e) const {
            return "InterfaceRemoved { interface_name: " + quote_debug(e.interface_name) + " }";
        }
        std::string operator()(const InterfaceStatusChanged& e) const {
            return fmt::format("InterfaceStatusChanged {{ interface_name: {}, was_active: {}, now_active: {} }}",
                               quote_debug(e.interface_name), bool_text(e.was_active), bool_text(e.now_active));
        }
        std::string operator()(const IpAddressChanged& e) const {
            return fmt::format("IpAddressChanged {{ interface_name: {}, old_ip: {}, new_ip: {} }}",
                               quote_debug(e.interface_name), opt_debug(e.old_ip), opt_debug(e.new_ip));
        }
        std::string operator()(const PrimaryInterfaceChanged& e) const {
            return fmt::format("PrimaryInterfaceChanged {{ old_interface: {}, new_interface: {} }}",
                               opt_debug(e.old_interface), quote_debug(e.new_interface));
        }
        std::string operator()(const ConnectivityLost&) const { return "ConnectivityLost"; }
        std::string operator()(const ConnectivityRestored&) const { return "ConnectivityRestored"; }
        std::string operator()(const QualityDegraded& e) const {
            return fmt::format("QualityDegraded {{ interface_name: {}, quality_score: {} }}",
                               quote_debug(e.interface_name), e.quality_score);
        }
    };
    return std::visit(V{}, v);
}

std::optional<std::vector<std::pair<std::string, std::string>>> enumerate_host_addresses(std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || !p->ifa_name) continue;
        char buf[INET6_ADDRSTRLEN] = {0};
        if (p->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
        else if (p->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, buf, sizeof buf);
        else
            continue;
        out.emplace_back(p->ifa_name, buf);
    }
    freeifaddrs(list);
    return out;
}

struct MonitorMessageChannel::Core {
    explicit Core(asio::any_io_executor ex) : wake(ex, 1) {}
    std::mutex mu;
    std::deque<std::string> queue;
    bool closed = false;
    // Holds at most one pending wake-up; the queue itself is unbounded.
    asio::experimental::concurrent_channel<void(std::error_code, int)> wake;

    void push(std::string text) {
        {
            std::lock_guard lk(mu);
            queue.push_back(std::move(text));
        }
        wake.try_send(std::error_code{}, 0);
    }
};

struct MonitorMessageChannel::Sender::Token {
    explicit Token(std::shared_ptr<Core> c) : core(std::move(c)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    // The close wakes the receiver through a post: the last sender may go
    // with its task's frame while the runtime tears its context down, and a
    // wake-up sent there would run the waiting receiver inside the teardown.
    // A post made then is dropped with the context instead.
    ~Token() {
        {
            std::lock_guard lk(core->mu);
            core->closed = true;
        }
        auto ex = core->wake.get_executor();
        asio::post(ex, [c = std::move(core)] { c->wake.try_send(std::error_code{}, 0); });
    }
    std::shared_ptr<Core> core;
};

MonitorMessageChannel::MonitorMessageChannel(asio::any_io_executor ex) : core_(std::make_shared<Core>(ex)) {}

MonitorMessageChannel::Sender MonitorMessageChannel::sender() {
    Sender s;
    s.token_ = std::make_shared<Sender::Token>(core_);
    return s;
}

void MonitorMessageChannel::Sender::send(std::string text) const {
    if (token_) token_->core->push(std::move(text));
}

asio::awaitable<std::optional<std::string>> MonitorMessageChannel::receive() {
    auto core = core_;
    while (true) {
        {
            std::lock_guard lk(core->mu);
            if (!core->queue.empty()) {
                std::string text = std::move(core->queue.front());
                core->queue.pop_front();
                co_return text;
            }
            if (core->closed) co_return std::nullopt;
        }
        co_await core->wake.async_receive(asio::use_awaitable);
    }
}

NetworkMonitor::NetworkMonitor(NetworkMonitorConfig config, std::optional<std::string> conversation_id,
                               asio::any_io_executor ex)
    : config_(std::move(config)), conversation_id_(std::move(conversation_id)), ex_(ex), strand_(asio::make_strand(ex)) {}

void NetworkMonitor::add_change_callback(ChangeCallback cb) {
    std::lock_guard lk(callbacks_mu_);
    change_callbacks_.push_back(std::make_shared<ChangeCallback>(std::move(cb)));
}

TubeNetworkRegistration NetworkMonitor::register_change_callback(const std::shared_ptr<NetworkMonitor>& self) {
    TubeNetworkRegistration reg{self, std::make_shared<std::mutex>(), std::make_shared<TubeCallbacks>()};
    auto mu = reg.mu;
    auto callbacks = reg.tube_callbacks;
    auto conv = self->conversation_id_;
    self->add_change_callback([mu, callbacks, conv](NetworkChangeEvent ev) {
        return handle_network_change(std::move(ev), mu, callbacks, conv);
    });
    NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Registered network change callback (conversation_id: {})", or_dash(conv));
    return reg;
}

void NetworkMonitor::register_tube(const TubeNetworkRegistration& reg, const std::string& tube_id,
                                   std::function<void()> cb) {
    {
        std::lock_guard lk(*reg.mu);
        (*reg.tube_callbacks)[tube_id] = std::move(cb);
    }
    NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Registered tube {} for network change notifications (conversation_id: {})", tube_id,
              or_dash(reg.monitor->conversation_id_));
}

void NetworkMonitor::unregister_change_callback(const TubeNetworkRegistration& reg, const std::string& tube_id) {
    bool removed;
    {
        std::lock_guard lk(*reg.mu);
        removed = reg.tube_callbacks->erase(tube_id) > 0;
    }
    if (removed)
        NQW_INFO(kWebrtcNetworkMonitorTarget, "Unregistered tube {} from network change notifications (conversation_id: {})", tube_id,
                 or_dash(reg.monitor->conversation_id_));
}

void NetworkMonitor::trigger_ice_restart(const TubeNetworkRegistration& reg, const std::string& tube_id,
                                         const std::string& reason) {
    std::function<void()> cb;
    {
        std::lock_guard lk(*reg.mu);
        auto it = reg.tube_callbacks->find(tube_id);
        if (it != reg.tube_callbacks->end()) cb = it->second;
    }
    const auto& conv = or_dash(reg.monitor->conversation_id_);
    if (!cb) {
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "No ICE restart callback registered for tube {} (conversation_id: {})", tube_id, conv);
        return;
    }
    NQW_INFO(kWebrtcNetworkMonitorTarget, "Triggering ICE restart for tube {} due to: {} (conversation_id: {})", tube_id, reason, conv);
    cb();
}

asio::awaitable<void> NetworkMonitor::handle_network_change(NetworkChangeEvent ev, std::shared_ptr<std::mutex> mu,
                                                            std::shared_ptr<TubeCallbacks> callbacks,
                                                            std::optional<std::string> conversation_id) {
    const auto& conv = or_dash(conversation_id);
    if (!ev.requires_ice_restart()) {
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Network change does not require ICE restart: {} (conversation_id: {})", ev.debug_string(),
                  conv);
        co_return;
    }
    NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Network change requires ICE restart: {} (conversation_id: {})", ev.debug_string(), conv);
    std::vector<std::pair<std::string, std::function<void()>>> targets;
    {
        std::lock_guard lk(*mu);
        targets.assign(callbacks->begin(), callbacks->end());
    }
    for (auto& [tube, cb] : targets) {
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Triggering ICE restart for tube {} due to network change (conversation_id: {})", tube, conv);
        cb();
    }
}

void NetworkMonitor::spawn(ChangeCallback cb, NetworkChangeEvent ev) {
    auto step = cb(std::move(ev));
    core::spawn_logged(ex_, core::RunsOn::Executor, std::move(step), kWebrtcNetworkMonitorTarget, "Network change step");
}

asio::awaitable<void> NetworkMonitor::deliver_network_change(NetworkChangeEvent ev) {
    asio::steady_timer t(ex_, config_.change_notification_delay);
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard lk(callbacks_mu_);
    for (auto& cb : change_callbacks_) spawn(*cb, ev);
}

std::map<std::string, NetworkInterface> NetworkMonitor::interfaces() const {
    std::lock_guard lk(interfaces_mu_);
    return interfaces_;
}

asio::awaitable<void> NetworkMonitor::network_scan_task(std::string tube_id, InterfaceEnumerator enumerate) {
    auto self = shared_from_this();
    const auto& conv = or_dash(conversation_id_);
    NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Triggering initial network scan (WebRTC connection established, conversation_id: {})", conv);
    auto scan = rescan_interfaces(std::move(enumerate));
    co_await std::move(scan);
    NQW_DEBUG(kCoreTarget, "Initial network scan triggered successfully for tube {} (event-driven, conversation_id: -)",
              tube_id);
}

std::vector<NetworkInterface> NetworkMonitor::read_interfaces(const InterfaceEnumerator& enumerate) const {
    const auto& conv = or_dash(conversation_id_);
    if (log::is_verbose_logging()) NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Scanning network interfaces... (conversation_id: {})", conv);
    const auto seen = std::chrono::steady_clock::now();
    std::vector<NetworkInterface> current;
    std::string error;
    auto entries = enumerate(error);
    if (!entries) {
        NQW_WARN(kWebrtcNetworkMonitorTarget, "Failed to enumerate network interfaces: {} (conversation_id: {})", error, conv);
        return current;
    }
    for (auto& [name, addr] : *entries) {
        if (std::any_of(current.begin(), current.end(), [&](const NetworkInterface& n) { return n.name == name; })) continue;
        auto type = classify_interface(name);
        if (type == InterfaceType::Loopback) continue;
        NetworkInterface ni;
        ni.name = name;
        ni.interface_type = type;
        ni.is_active = true;
        ni.ip_address = addr;
        ni.last_seen = seen;
        ni.quality_metrics.last_measured = std::chrono::steady_clock::now();
        ni.preference_score = preference_score(type);
        current.push_back(std::move(ni));
    }
    if (log::is_verbose_logging())
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Detected {} network interfaces (conversation_id: {})", current.size(), conv);
    return current;
}

asio::awaitable<void> NetworkMonitor::rescan_interfaces(InterfaceEnumerator enumerate) {
    auto self = shared_from_this();
    const auto& conv = or_dash(conversation_id_);
    const auto order = read_interfaces(enumerate);
    std::map<std::string, NetworkInterface> current;
    for (const auto& ni : order) current.emplace(ni.name, ni);
    std::vector<NetworkChangeEvent> events;
    auto known = interfaces();
    // The first scan runs on a connection that has just come up: what it
    // finds is the network that connection was made on, not a change.
    if (!baseline_taken_.exchange(true)) {
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Initial network scan recorded {} interfaces as baseline (conversation_id: {})",
                  current.size(), conv);
        known = current;
    }
    for (const auto& ni : order) {
        const auto& name = ni.name;
        auto it = known.find(name);
        if (it != known.end()) {
            if (it->second.ip_address != ni.ip_address && config_.monitor_ip_changes)
                events.push_back({NetworkChangeEvent::IpAddressChanged{name, it->second.ip_address, ni.ip_address}});
        } else if (config_.monitor_interface_changes) {
            events.push_back({NetworkChangeEvent::InterfaceAdded{ni}});
        }
    }
    for (const auto& [name, _] : known)
        if (!current.count(name)) events.push_back({NetworkChangeEvent::InterfaceRemoved{name}});
    {
        std::lock_guard lk(interfaces_mu_);
        interfaces_ = std::move(current);
    }
    for (auto& ev : events) {
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Network change detected: {} (conversation_id: {})", ev.debug_string(), conv);
        co_await deliver_network_change(ev);
    }
}

// A connection keeps reading Connected for seconds after the address it
// runs on is gone; rescanning on each change lets the restart start then.
// The host's change notifications wake the rescan, so an idle host costs
// nothing; without them it rescans on a timer.
std::shared_ptr<void> subscribe_address_changes(std::function<void()> on_change) {
    return AddressChangeWatch::subscribe(std::move(on_change));
}

asio::awaitable<void> NetworkMonitor::interface_watch_task(InterfaceEnumerator enumerate, ChangeSubscriber subscribe) {
    auto self = shared_from_this();
    auto running = running_;
    auto ex = co_await asio::this_coro::executor;
    auto changed = std::make_shared<core::Notify>(ex);
    // Declared after `changed`, so it goes first: once it has gone the
    // watch's thread no longer touches the wake-up.
    auto watch = subscribe([weak = std::weak_ptr<core::Notify>(changed)] {
        if (auto n = weak.lock()) n->notify();
    });
    if (!watch)
        NQW_DEBUG(kWebrtcNetworkMonitorTarget, "No address change notifications here, rescanning interfaces every {} ms "
                                               "(conversation_id: {})",
                  config_.interface_scan_interval.count(), or_dash(conversation_id_));
    asio::steady_timer tick(ex);
    while (running->load()) {
        // Monitoring starts as the connection is established: the first of
        // these scans at once is the baseline, unless the scan on Connected
        // took it already.
        auto scan = rescan_interfaces(enumerate);
        co_await std::move(scan);
        if (watch) {
            auto wait = changed->wait();
            co_await std::move(wait);
            continue;
        }
        tick.expires_after(config_.interface_scan_interval);
        co_await tick.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> NetworkMonitor::monitor_message_task(std::optional<std::string> conversation_id,
                                                           std::shared_ptr<MonitorMessageChannel> messages) {
    const auto& conv = or_dash(conversation_id);
    while (auto text = co_await messages->receive())
        NQW_ERROR(kWebrtcNetworkMonitorTarget, "Network monitoring: {} (conversation_id: {})", *text, conv);
}

// Holds the only sender of the error channel: when this task ends, the
// channel closes and the error-log task ends with it.
asio::awaitable<void> NetworkMonitor::connectivity_monitor_task(MonitorMessageChannel::Sender errors) {
    auto self = shared_from_this();
    auto error_sender = std::move(errors);  // sends nothing today; its lifetime is the signal
    (void)error_sender;
    auto running = running_;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer tick(ex);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        tick.expires_at(next);
        co_await tick.async_wait(asio::use_awaitable);
        next += config_.connectivity_check_interval;
        if (!running->load()) co_return;
        // One probe for every monitor of the process; an answer at most half
        // a period old is as good as a new one.
        auto check = ConnectivityProbe::shared().check(config_.connectivity_endpoints, config_.connectivity_timeout,
                                                       config_.connectivity_check_interval / 2);
        const bool ok = co_await std::move(check);
        std::uint8_t now = ok ? 2 : 1;
        std::uint8_t old = connectivity_state_->exchange(now);
        if (old == 0 || old == now) continue;
        NetworkChangeEvent ev;
        if (now == 1)
            ev.v = NetworkChangeEvent::ConnectivityLost{};
        else
            ev.v = NetworkChangeEvent::ConnectivityRestored{};
        co_await deliver_network_change(std::move(ev));
    }
}

void NetworkMonitor::start_monitoring() {
    if (running_->exchange(true)) return;
    const auto& conv = or_dash(conversation_id_);
    NQW_DEBUG(kWebrtcNetworkMonitorTarget,
              "Starting network monitoring background task (initial scan deferred until WebRTC Connected, "
              "conversation_id: {})",
              conv);
    auto messages = std::make_shared<MonitorMessageChannel>(ex_);
    auto errors = messages->sender();
    spawn_tracked(connectivity_monitor_task(std::move(errors)));
    auto conversation = conversation_id_;
    spawn_tracked(monitor_message_task(std::move(conversation), std::move(messages)));
    if (config_.monitor_ip_changes || config_.monitor_interface_changes) spawn_tracked(interface_watch_task(enumerate_, subscribe_));
    NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Network monitoring started ({} tasks tracked, conversation_id: {})", tracked_tasks(),
              conv);
}

void NetworkMonitor::spawn_tracked(asio::awaitable<void> task) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    auto live = live_tasks_;
    live->fetch_add(1);
    // The completion handler keeps the signal alive until the task is done:
    // the task's pending wait still refers to it after `stop` drops its copy.
    core::spawn_logged(strand_, core::RunsOn::Executor, std::move(task), kWebrtcNetworkMonitorTarget, "Network change delivery",
                       core::SpawnHooks{sig->slot(), [sig, live] { live->fetch_sub(1); }});
    std::lock_guard lk(tasks_mu_);
    tasks_.push_back(sig);
}

std::size_t NetworkMonitor::tracked_tasks() {
    std::lock_guard lk(tasks_mu_);
    return tasks_.size();
}

void NetworkMonitor::stop() {
    running_->store(false);
    const auto& conv = or_dash(conversation_id_);
    std::unique_lock lk(tasks_mu_, std::try_to_lock);
    if (lk.owns_lock()) {
        auto tasks = std::move(tasks_);
        tasks_.clear();
        lk.unlock();
        if (!tasks.empty()) {
            for (auto& sig : tasks)
                asio::post(strand_, [sig] { sig->emit(asio::cancellation_type::terminal); });
            NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Network monitoring: Aborted {} tasks immediately (conversation_id: {})", tasks.size(),
                      conv);
        }
    } else {
        NQW_DEBUG(kWebrtcNetworkMonitorTarget,
                  "Network monitoring: Lock held, tasks will exit via flag (max 5s delay, conversation_id: {})", conv);
    }
    NQW_DEBUG(kWebrtcNetworkMonitorTarget, "Network monitoring stopped (conversation_id: {})", conv);
}

}  // namespace nqw::webrtc
