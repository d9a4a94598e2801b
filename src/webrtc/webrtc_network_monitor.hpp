#pragma once
// The per-tube network monitor: the host's interfaces and the reachability
// of a few outside endpoints, turned into change events; events that need an
// ICE restart call the restart callback of every registered tube.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <deque>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>


namespace nqw::webrtc {

enum class InterfaceType : std::uint8_t { Ethernet = 0, WiFi = 1, Cellular = 2, Loopback = 3, Vpn = 4, Unknown = 5 };
const char* interface_type_name(InterfaceType t) noexcept;
InterfaceType classify_interface(std::string_view name);
std::uint8_t preference_score(InterfaceType t) noexcept;

struct NetworkQualityMetrics {
    double avg_latency_ms = 50.0;
    double packet_loss_rate = 0.0;
    std::uint64_t bandwidth_bps = 1000000;
    std::uint8_t signal_strength = 80;
    std::uint8_t quality_score = 80;
    std::chrono::steady_clock::time_point last_measured;
};

struct NetworkInterface {
    std::string name;
    InterfaceType interface_type = InterfaceType::Unknown;
    bool is_active = true;
    std::optional<std::string> ip_address;
    std::chrono::steady_clock::time_point last_seen;
    NetworkQualityMetrics quality_metrics;
    std::uint8_t preference_score = 40;
};

struct NetworkChangeEvent {
    struct InterfaceAdded { NetworkInterface interface; };
    struct InterfaceRemoved { std::string interface_name; };
    struct InterfaceStatusChanged { std::string interface_name; bool was_active; bool now_active; };
    struct IpAddressChanged { std::string interface_name; std::optional<std::string> old_ip, new_ip; };
    struct PrimaryInterfaceChanged { std::optional<std::string> old_interface; std::string new_interface; };
    struct ConnectivityLost {};
    struct ConnectivityRestored {};
    struct QualityDegraded { std::string interface_name; std::uint8_t quality_score; };
    std::variant<InterfaceAdded, InterfaceRemoved, InterfaceStatusChanged, IpAddressChanged, PrimaryInterfaceChanged,
                 ConnectivityLost, ConnectivityRestored, QualityDegraded>
        v;

    bool requires_ice_restart() const;
    std::string debug_string() const;
};

struct NetworkMonitorConfig {
    std::vector<std::string> connectivity_endpoints;
    std::chrono::milliseconds connectivity_check_interval = std::chrono::seconds(5);
    std::chrono::milliseconds connectivity_timeout = std::chrono::seconds(3);
    std::chrono::milliseconds change_notification_delay = std::chrono::milliseconds(500);
    bool monitor_ip_changes = true;
    bool monitor_interface_changes = true;
    // Period of the interface rescan while monitoring runs, where the
    // host's change notifications cannot be had.
    std::chrono::milliseconds interface_scan_interval = std::chrono::seconds(1);
    // Reserved: read by nothing yet.
    bool reserved_flag = true;
    std::uint32_t reserved_count = 60;
};

using ChangeCallback = std::function<asio::awaitable<void>(NetworkChangeEvent)>;
using TubeCallbacks = std::map<std::string, std::function<void()>>;

class NetworkMonitor;

// An unbounded queue of error texts from the monitoring tasks to the task
// that logs them. It closes when the last copy of its sender is gone, which
// ends the receiving task.
class MonitorMessageChannel {
    struct Core;

public:
    class Sender {
    public:
        void send(std::string text) const;

    private:
        friend class MonitorMessageChannel;
        struct Token;
        std::shared_ptr<Token> token_;
    };

    explicit MonitorMessageChannel(asio::any_io_executor ex);
    // A new sending end; one channel has at most one (copy it to share it).
    Sender sender();
    // The next text in order; nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<std::string>> receive();

private:
    std::shared_ptr<Core> core_;
};

struct TubeNetworkRegistration {
    std::shared_ptr<NetworkMonitor> monitor;
    std::shared_ptr<std::mutex> mu;
    std::shared_ptr<TubeCallbacks> tube_callbacks;
};

// Interface entries: one per unicast address (name, address text).
using InterfaceEnumerator = std::function<std::optional<std::vector<std::pair<std::string, std::string>>>(std::string& error)>;
std::optional<std::vector<std::pair<std::string, std::string>>> enumerate_host_addresses(std::string& error);
// Subscribes a wake-up to the host's link and address changes and returns
// the subscription, which ends when the last copy goes; nothing when changes
// cannot be had. The wake-up must not block.
using ChangeSubscriber = std::function<std::shared_ptr<void>(std::function<void()>)>;
std::shared_ptr<void> subscribe_address_changes(std::function<void()> on_change);

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
public:
    NetworkMonitor(NetworkMonitorConfig config, std::optional<std::string> conversation_id, asio::any_io_executor ex);

    static TubeNetworkRegistration register_change_callback(const std::shared_ptr<NetworkMonitor>& self);
    static void register_tube(const TubeNetworkRegistration& reg, const std::string& tube_id, std::function<void()> cb);
    static void unregister_change_callback(const TubeNetworkRegistration& reg, const std::string& tube_id);
    static void trigger_ice_restart(const TubeNetworkRegistration& reg, const std::string& tube_id,
                                    const std::string& reason);
    void start_monitoring();
    void stop();

    // The first interface scan (the first Connected): the baseline.
    asio::awaitable<void> network_scan_task(std::string tube_id, InterfaceEnumerator enumerate = enumerate_host_addresses);
    // One scan against the last; its events go to the callbacks.
    asio::awaitable<void> rescan_interfaces(InterfaceEnumerator enumerate);
    // What the rescan while monitoring runs reads (tests replace it).
    void set_interface_enumerator(InterfaceEnumerator enumerate) { enumerate_ = std::move(enumerate); }
    // What tells the rescan that something changed (tests replace it).
    void set_change_subscriber(ChangeSubscriber subscribe) { subscribe_ = std::move(subscribe); }
    // Hands one event to every change callback after the notification delay.
    asio::awaitable<void> deliver_network_change(NetworkChangeEvent ev);
    // Decides on one event and calls the tube callbacks.
    static asio::awaitable<void> handle_network_change(NetworkChangeEvent ev, std::shared_ptr<std::mutex> mu,
                                                       std::shared_ptr<TubeCallbacks> callbacks,
                                                       std::optional<std::string> conversation_id);

    // Logs every text of the channel at error level until it closes.
    static asio::awaitable<void> monitor_message_task(std::optional<std::string> conversation_id,
                                                      std::shared_ptr<MonitorMessageChannel> messages);

    void add_change_callback(ChangeCallback cb);
    bool is_running() const noexcept { return running_->load(); }
    std::uint8_t connectivity_state() const noexcept { return connectivity_state_->load(); }
    std::map<std::string, NetworkInterface> interfaces() const;
    const NetworkMonitorConfig& config() const noexcept { return config_; }
    std::size_t tracked_tasks();
    // Monitoring tasks started and not yet ended.
    std::size_t live_tasks() const noexcept { return live_tasks_->load(); }

private:
    asio::awaitable<void> connectivity_monitor_task(MonitorMessageChannel::Sender errors);
    asio::awaitable<void> interface_watch_task(InterfaceEnumerator enumerate, ChangeSubscriber subscribe);
    std::vector<NetworkInterface> read_interfaces(const InterfaceEnumerator& enumerate) const;
    void spawn(ChangeCallback cb, NetworkChangeEvent ev);
    void spawn_tracked(asio::awaitable<void> task);

    NetworkMonitorConfig config_;
    std::optional<std::string> conversation_id_;
    asio::any_io_executor ex_;
    asio::strand<asio::any_io_executor> strand_;  // the tracked task and its cancellation
    std::atomic<bool> baseline_taken_{false};  // the first scan only records the interfaces
    InterfaceEnumerator enumerate_ = enumerate_host_addresses;
    ChangeSubscriber subscribe_ = subscribe_address_changes;
    mutable std::mutex interfaces_mu_;
    std::map<std::string, NetworkInterface> interfaces_;
    std::mutex callbacks_mu_;
    std::vector<std::shared_ptr<ChangeCallback>> change_callbacks_;
    std::shared_ptr<std::atomic<std::uint8_t>> connectivity_state_ = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex tasks_mu_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> tasks_;
    std::shared_ptr<std::atomic<std::size_t>> live_tasks_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace nqw::webrtc
