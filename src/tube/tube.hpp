#pragma once
// One tube: a peer connection with its data channels, the channel run on
// each, its status, its signal queue to the host and the bookkeeping its
// close needs. Shared by pointer among the registry and every task of the
// tube; only its identity is public. Every field that changes after
// construction is a private cell of its own (a mutex-guarded value, an
// atomic or an atomically swapped slot), reached through operations. The
// cells' mutexes are held only to copy or replace a value, never across a
// wait, and never two at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "channel/backends/guarded_cell.hpp"
#include "channel/channel.hpp"
#include "channel/frame/capabilities.hpp"
#include "channel/redaction.hpp"
#include "core/close_reason.hpp"
#include "core/latch.hpp"
#include "core/queue.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "tube/channel_metadata.hpp"
#include "tube/tube_status.hpp"
#include "tube/webrtc_data_channel.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/types.hpp"
#include "webrtc/video_sender.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::tube {

inline constexpr std::string_view kTubeTarget = "norvel_qel_webrtc::tube";
inline constexpr std::string_view kControlChannelLabel = "control";
inline constexpr std::string_view kNoPeerConnection = "No peer connection available";

// A value behind its own mutex. The lock is held only for a copy or a
// replacement, so it never waits long and never spans a suspension.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : v_(std::move(v)) {}
    T load() const {
        std::lock_guard lock(m_);
        return v_;
    }
    void store(T v) {
        std::lock_guard lock(m_);
        v_ = std::move(v);
    }
    T exchange(T v) {
        std::lock_guard lock(m_);
        return std::exchange(v_, std::move(v));
    }
    // Runs `f(T&)` under the lock and returns what it returns.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(m_);
        return std::forward<F>(f)(v_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(m_);
        return std::forward<F>(f)(v_);
    }
    // Like with(), but skipped (false) when the lock is busy.
    template <class F>
    bool try_with(F&& f) {
        std::unique_lock lock(m_, std::try_to_lock);
        if (!lock) return false;
        std::forward<F>(f)(v_);
        return true;
    }

private:
    mutable std::mutex m_;
    T v_{};
};

using PeerConnectionPtr = std::shared_ptr<webrtc::WebRTCPeerConnection>;

// The tube's peer connection: readers take a snapshot without locking,
// writers replace the whole content in one step.
class PeerConnectionSlot {
public:
    PeerConnectionPtr load() const noexcept { return p_.load(); }
    void store(PeerConnectionPtr p) noexcept { p_.store(std::move(p)); }
    PeerConnectionPtr exchange(PeerConnectionPtr p) noexcept { return p_.exchange(std::move(p)); }

private:
    std::atomic<PeerConnectionPtr> p_;
};

// One message per ended background task of the tube; Tube::close counts them.
using SpawnedTaskDone = channel::HandlerTaskDone;
using SpawnedTaskTx = core::QueueTx<SpawnedTaskDone>;
using SpawnedTaskRx = core::QueueRx<SpawnedTaskDone>;

// The "channel_closed" signal's data (tube_channel_run.cpp).
struct ChannelClosedDocument {
    std::string channel_id;
    std::string outcome;
    std::optional<CloseConnectionReason> close_reason;
    std::optional<bool> terminates_tube;
    std::optional<std::string> error_message;
};

// What the on-data-channel handler of a tube holds (tube_remote_channel.cpp).
struct RemoteChannelCaptures {
    std::string callback_token;
    std::string qzv_config;  // empty when the request had none
    channel::SettingsMap protocol_settings;
    PeerConnectionPtr peer_connection;
};

// What a channel run task owns (tube_channel_run.cpp).
struct ChannelRunPayload {
    std::shared_ptr<channel::Channel> channel;
    std::string channel_name;
    std::string tube_id;
    std::optional<std::string> conversation_id;
};
using DataChannelMap = std::map<std::string, std::shared_ptr<WebRTCDataChannel>>;
enum class DataChannelAdmission { Added, Duplicate, Full };

// The channel of a data channel the far end opened, or of one this side made.
enum class ChannelOrigin { Remote, Local };

class Tube : public std::enable_shared_from_this<Tube> {
    struct Token {};

public:
    // tube.cpp. Fails only when no fresh id can be drawn.
    static Result<std::shared_ptr<Tube>> create(bool is_server_mode, std::optional<std::string> conversation_id,
                                                webrtc::SignalSender signal_sender,
                                                std::optional<std::string> tube_id,
                                                channel::Capabilities capabilities);
    Tube(Token, std::string id, std::optional<std::string> conversation_id, webrtc::SignalSender signal_sender,
         channel::Capabilities capabilities, bool is_server_mode);
    // tube.cpp: the release, without waiting (busy cells are skipped).
    ~Tube();
    Tube(const Tube&) = delete;
    Tube& operator=(const Tube&) = delete;

    // Identity, fixed at construction.
    const std::string id;
    const std::optional<std::string> conversation_id;
    const channel::Capabilities capabilities;
    const bool is_server_mode;

    // tube.cpp
    asio::any_io_executor executor() const;
    PeerConnectionPtr peer_connection() const noexcept { return peer_connection_.load(); }
    void set_peer_connection(PeerConnectionPtr pc) noexcept { peer_connection_.store(std::move(pc)); }
    // Leaves the tube without a peer connection in one step.
    PeerConnectionPtr take_peer_connection() noexcept { return peer_connection_.exchange(nullptr); }
    const std::string& conversation_or_dash() const;
    // The conversation id a channel's signals carry: the tube's for
    // "control", else the label itself.
    std::optional<std::string> resolve_channel_label(const std::string& label) const;
    TubeStatus get_status() const { return status_.load(); }
    void set_status(TubeStatus s) { status_.store(s); }
    // Active unless Ready, in one step; true when it set Active.
    bool activate_unless_ready();
    std::shared_ptr<webrtc::VideoOutput> video_output() const { return video_output_.load(); }
    void set_video_output(std::shared_ptr<webrtc::VideoOutput> output);
    asio::awaitable<void> mark_channels_connection_lost();
    asio::awaitable<void> set_python_handler_tx(channel::HandlerEventTx tx);
    std::optional<channel::HandlerEventTx> python_handler_tx() const { return python_handler_tx_.load(); }
    webrtc::SignalSender signal_sender() const { return signal_sender_.load(); }
    std::optional<std::string> client_version() const { return client_version_.load(); }
    // The first version given stays.
    void adopt_client_version(const std::string& version);
    // What every channel of the tube is built with.
    SpawnedTaskTx spawned_task_tx() const { return spawned_task_tx_; }
    // The completions' receiver, out while one close counts them; nothing
    // while another holds it.
    std::optional<SpawnedTaskRx> take_spawned_task_rx() { return spawned_task_rx_.exchange(std::nullopt); }
    void return_spawned_task_rx(std::optional<SpawnedTaskRx> rx) { spawned_task_rx_.store(std::move(rx)); }
    const std::shared_ptr<SendObserverSlot>& send_observer() const { return send_observer_; }
    const channel::HandlerExtra& construction_handle() const { return construction_handle_; }
    std::optional<std::shared_ptr<WebRTCDataChannel>> get_data_channel(const std::string& name) const;

    // tube_channel_books.cpp: what the tube keeps per data channel and per channel.
    DataChannelMap data_channels() const { return data_channels_.load(); }
    // Empties the data channels in one step, for the close.
    DataChannelMap take_data_channels() { return data_channels_.exchange({}); }
    // The duplicate check, the cap check and the insert in one step.
    DataChannelAdmission admit_data_channel(const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc,
                                            std::size_t cap);
    // Removes the entry only while it still holds `dc`.
    void drop_data_channel(const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc);
    // Some data channels and all of them closed.
    bool all_data_channels_closed() const;
    std::shared_ptr<WebRTCDataChannel> control_channel() const { return control_channel_.load(); }
    void set_control_channel(std::shared_ptr<WebRTCDataChannel> dc) { control_channel_.store(std::move(dc)); }
    // Clears the control channel only while it is `dc`.
    void clear_control_channel(const std::shared_ptr<WebRTCDataChannel>& dc);
    void register_channel_metadata(const std::string& name, ChannelMetadata meta);
    std::optional<ChannelMetadata> channel_metadata(const std::string& name) const;
    std::size_t registered_channel_count() const;
    // Callback tokens of the registered channels and how many are registered.
    std::pair<std::vector<std::string>, std::size_t> registered_callback_tokens() const;
    // A channel registered or a data channel under this name.
    bool holds_channel(const std::string& name) const;
    void keep_channel_shutdown(const std::string& name, std::shared_ptr<core::Latch> shutdown);
    // The channel's close reason and the channel itself, for the host's close.
    void keep_channel_run(const std::string& name, channel::Channel& ch,
                          std::shared_ptr<channel::CloseReasonCell> close_reason);
    // Undoes the registration of a channel whose set-up failed.
    void forget_channel(const std::string& name);
    std::map<std::string, std::shared_ptr<channel::CloseReasonCell>> channel_close_reasons() const {
        return channel_close_reasons_.load();
    }
    std::map<std::string, std::shared_ptr<core::Latch>> channel_shutdown_notifiers() const {
        return channel_shutdown_notifiers_.load();
    }
    bool has_channels() const;
    // No channels and Failed, Closed or Disconnected (Closing does not count).
    bool is_empty_and_terminal() const;
    bool is_inactive_for(std::chrono::milliseconds d) const;
    std::optional<webrtc::stack::PeerConnectionState> get_connection_state() const;
    asio::awaitable<Result<webrtc::stack::StatsReport>> get_connection_stats();

    // tube_channel_close.cpp: the host's close of one channel, through the
    // channel's own closing sequence; a channel already gone is logged.
    void close_channel(const std::string& label, CloseConnectionReason reason);

    // tube_close.cpp: the bounded teardown; always succeeds.
    asio::awaitable<Status> close(std::optional<CloseConnectionReason> reason = std::nullopt);
    // close() bounded by `limit`; nothing when the bound expired first.
    asio::awaitable<std::optional<Status>> close_within(std::optional<CloseConnectionReason> reason,
                                                        std::chrono::steady_clock::duration limit);
    // Switches the closing flag on; false when it was already on.
    bool begin_closing() { return !closing_.exchange(true); }
    bool is_closing() const { return closing_.load(); }

    // tube.cpp: labels of the registered channels and of the data channels,
    // each in map order.
    std::vector<std::string> registered_channel_labels() const;
    std::vector<std::string> data_channel_labels() const;
    // This side's SDP for the host (offer or answer), from the peer connection.
    asio::awaitable<Result<std::string>> create_offer_or_answer(bool is_offer);

    // tube_data_channels.cpp: a local, ordered, fully reliable data channel.
    asio::awaitable<Result<std::shared_ptr<WebRTCDataChannel>>> create_data_channel(std::string label,
                                                                                     std::string qzv_config,
                                                                                     std::string callback_token,
                                                                                     std::string client_version);

    // tube_local_channel.cpp (channel on a data channel this side made):
    // the listener's bound port when one was started.
    asio::awaitable<Result<std::optional<std::uint16_t>>> create_channel(
        std::string name, std::shared_ptr<WebRTCDataChannel> data_channel, std::optional<double> timeout_seconds,
        channel::SettingsMap protocol_settings, std::optional<std::string> callback_token,
        std::optional<std::string> qzv_config, std::optional<std::string> client_version,
        std::optional<channel::HandlerEventTx> python_handler_tx);

    // tube_deregistration.cpp
    asio::awaitable<void> deregister_channel(std::string channel_name, bool skip_zombie_check);
    // True for the first caller per channel: that one sends its "channel_closed".
    bool claim_channel_closed(const std::string& channel_name);
    // A channel set up again under the same name reports its own close.
    void release_channel_closed_claim(const std::string& channel_name);
    asio::awaitable<void> remove_shutdown_notifier(std::string channel_name);

private:
    friend struct TubeTestAccess;  // tests only
    core::RuntimeRef runtime_;  // kept for the tube's lifetime
    PeerConnectionSlot peer_connection_;
    Guarded<DataChannelMap> data_channels_;
    Guarded<std::shared_ptr<WebRTCDataChannel>> control_channel_;
    Guarded<std::map<std::string, std::shared_ptr<core::Latch>>> channel_shutdown_notifiers_;
    Guarded<std::map<std::string, std::shared_ptr<channel::CloseReasonCell>>> channel_close_reasons_;
    // The running channels, for the host's close of one of them.
    Guarded<std::map<std::string, std::weak_ptr<channel::Channel>>> channel_runs_;
    // The registered channels, by name.
    Guarded<std::map<std::string, ChannelMetadata>> active_channels_;
    Guarded<TubeStatus> status_{TubeStatus::Initializing};
    std::atomic<bool> closing_{false};
    Guarded<std::optional<std::string>> client_version_;
    Guarded<std::shared_ptr<webrtc::VideoOutput>> video_output_;
    Guarded<webrtc::SignalSender> signal_sender_;
    Guarded<std::shared_ptr<void>> metrics_handle_;
    Guarded<std::optional<core::TaskHandle>> keepalive_task_;
    // Channels whose "channel_closed" has gone to the host: the channel's
    // own run task and the registry's close each claim it, the first sends.
    Guarded<std::set<std::string>> channel_closed_claims_;
    Guarded<std::optional<channel::HandlerEventTx>> python_handler_tx_;
    SpawnedTaskTx spawned_task_tx_;
    Guarded<std::optional<SpawnedTaskRx>> spawned_task_rx_;  // taken out by a running close
    const std::shared_ptr<SendObserverSlot> send_observer_ = std::make_shared<SendObserverSlot>();
    // Handed unchanged to every channel; the registry leaves it empty.
    channel::HandlerExtra construction_handle_;
};

// tube.cpp
// The key under which `name` is found: the name, or "control" for the
// tube's own conversation id.
std::optional<std::string> resolve_channel_key(
    const std::map<std::string, std::shared_ptr<WebRTCDataChannel>>& map, const std::string& name,
    const std::string& own_conversation_id);
// Candidate types of the SDP's candidate lines, in line order.
std::vector<std::string> extract_candidate_lines(const std::string& sdp);

// tube_close.cpp
struct DataChannelCloseResult {
    std::string label;
    bool ok = true;
    std::string error;  // "timeout" or "close error: ..."
};
asio::awaitable<DataChannelCloseResult> close_data_channel_with_timeout(std::string label,
                                                                        std::shared_ptr<WebRTCDataChannel> dc,
                                                                        std::string tube_id,
                                                                        std::string conversation_id);

// tube_open_handling.cpp: waits for the data channel to open, sets Ready,
// reports "connection_open" outside server mode.
struct OpenHandlingArgs {
    std::string tube_id;
    std::optional<std::string> conversation_id;
    std::string label;
    std::string qzv_config;
    std::string callback_token;
    std::string client_version;
    std::shared_ptr<WebRTCDataChannel> data_channel;
    std::shared_ptr<Tube> tube;
};
asio::awaitable<void> setup_data_channel_handlers(OpenHandlingArgs args);
asio::awaitable<Status> report_connection_open(OpenHandlingArgs args);
// Awaits the task, logs how it ended, posts one completion message.
asio::awaitable<void> setup_task_monitor(std::string tube_id, std::optional<std::string> conversation_id,
                                         std::string label, core::TaskHandle task, SpawnedTaskTx spawned_task_tx);
// Starts both tasks for one data channel.
void start_open_handling(OpenHandlingArgs args);
// The close handler of a data channel: each close runs report_data_channel_close.
std::function<void()> data_channel_close_handler(std::string label, std::string qzv_config,
                                                 std::string callback_token, std::string client_version,
                                                 std::shared_ptr<Tube> tube);

// tube_close_reports.cpp
// True when the close needs nothing further; false when data was missing.
asio::awaitable<Result<bool>> send_connection_close_callback(std::shared_ptr<Tube> tube, std::string channel_name);
asio::awaitable<void> report_data_channel_close(std::string label, std::string qzv_config,
                                                std::string callback_token, std::string client_version,
                                                std::shared_ptr<Tube> tube);
asio::awaitable<Status> report_connection_close(std::string qzv_config, std::string callback_token,
                                                std::string client_version, std::string tube_id,
                                                std::string conversation_id);
// "TEST_MODE_QZV_CONFIG_" and more: the tube's own reports skip it.
bool is_tube_test_config(const std::string& qzv_config);
// A router configuration as logs show it: the test marker, never the rest
// (the text carries the device's private key).
std::string qzv_config_for_log(const std::string& qzv_config);

// tube_deregistration.cpp
asio::awaitable<void> auto_close_zombie_tube(std::string tube_id);

// tube_ice_handlers.cpp
struct IceStateCaptures {
    std::string tube_id;
    std::optional<std::string> conversation_id;
    std::shared_ptr<webrtc::stack::PeerConnection> stack_pc;
    PeerConnectionPtr peer_connection;
};
asio::awaitable<void> ice_connection_state_handler(IceStateCaptures c, webrtc::stack::IceConnectionState state);
asio::awaitable<void> tube_ice_gathering_state_handler(std::string tube_id, std::optional<std::string> conversation_id,
                                                       webrtc::stack::IceGatheringState state);
// The stack's two ICE callbacks for a tube: each change runs on the peer
// connection's serial path, in the order the stack raised them.
struct IceStateCallbacks {
    std::function<void(webrtc::stack::IceConnectionState)> connection;
    std::function<void(webrtc::stack::IceGatheringState)> gathering;
};
IceStateCallbacks ice_state_callbacks(const std::shared_ptr<Tube>& tube, const PeerConnectionPtr& pc);
// Installs both on the tube's peer connection.
void install_ice_state_handlers(const std::shared_ptr<Tube>& tube, const PeerConnectionPtr& pc);

// tube_remote_channel.cpp (channel set-up on a data channel the far end opened)
std::function<void(std::shared_ptr<webrtc::stack::DataChannel>)> on_data_channel(std::shared_ptr<Tube> tube,
                                                                                 RemoteChannelCaptures captures);
asio::awaitable<void> on_data_channel_task(std::shared_ptr<Tube> tube, std::shared_ptr<WebRTCDataChannel> dc,
                                           std::string label, int rtc_channel_id, RemoteChannelCaptures captures);

// tube_channel_setup.cpp: builds the Channel over a data channel, switches
// the data channel's messages to it (early messages first, in order).
struct ChannelSetupArgs {
    std::shared_ptr<WebRTCDataChannel> data_channel;
    std::string channel_name;
    std::string client_version;
    std::optional<std::string> callback_token;
    std::optional<std::string> qzv_config;
    std::optional<channel::TunnelTimeouts> timeouts;
    channel::SettingsMap protocol_settings;
    std::optional<channel::HandlerEventTx> python_handler_tx;
    PeerConnectionPtr peer_connection;  // activity tracking
};
// The channel, and what the tube keeps of it past its run: the latch that
// ends it and the cell of its close reason, handed to it at construction.
struct SetUpChannel {
    std::shared_ptr<channel::Channel> channel;
    std::shared_ptr<core::Latch> shutdown;
    std::shared_ptr<channel::CloseReasonCell> close_reason;
};
asio::awaitable<Result<SetUpChannel>> setup_channel_for_data_channel(std::shared_ptr<Tube> tube, ChannelSetupArgs args);

// tube_channel_run.cpp
asio::awaitable<void> channel_run_task(std::shared_ptr<Tube> tube, ChannelRunPayload payload, ChannelOrigin origin);
// Compact JSON with keys in ascending order.
std::string channel_closed_json(const ChannelClosedDocument& doc);
void send_channel_closed_signal(Tube& tube, const ChannelClosedDocument& doc);

}  // namespace nqw::tube
