// Channel set-up on a data channel the far end opened: wrapped at once so no
// early message is lost, registered with the tube, given its channel, its
// open and close handling, its listener in server mode and its run task.
// Every road that ends before the run task closes the data channel, so a far
// end cannot leave captured messages or stale entries behind.
#include <utility>
#include <vector>

#include "channel/redaction.hpp"
#include "core/asio_frame_warning.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "tube/channel_listener_start.hpp"
#include "tube/data_channel_limits.hpp"
#include "tube/tube.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::tube {

std::size_t max_data_channels_per_tube() {
    const auto v = config::env_u64(kMaxDataChannelsEnv, kDefaultMaxDataChannels);
    return v == 0 ? kDefaultMaxDataChannels : static_cast<std::size_t>(v);
}

namespace {

using Admission = DataChannelAdmission;

// At the cap, data channels that have closed make room (a reused tube keeps
// taking the labels of later conversations). Their state is read outside the
// map's lock: the read waits for the stack's thread.
Admission admit(Tube& tube, const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc) {
    const std::size_t cap = max_data_channels_per_tube();
    Admission a = tube.admit_data_channel(label, dc, cap);
    if (a != Admission::Full) return a;
    std::vector<std::pair<std::string, std::shared_ptr<WebRTCDataChannel>>> closed;
    for (auto& [l, w] : tube.data_channels())
        if (w && w->ready_state() == channel::PipeState::Closed) closed.emplace_back(l, w);
    if (closed.empty()) return Admission::Full;
    for (auto& [l, w] : closed) tube.drop_data_channel(l, w);
    return tube.admit_data_channel(label, dc, cap);
}

// Undoes a set-up that cannot go on: the entries made for this data channel
// go and the data channel is closed (its capture stops with it).
void abandon_data_channel(Tube& tube, const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc,
                          bool entry_added) {
    if (entry_added) tube.drop_data_channel(label, dc);
    tube.clear_control_channel(dc);
    dc->close();
}

}  // namespace

std::function<void(std::shared_ptr<webrtc::stack::DataChannel>)> on_data_channel(std::shared_ptr<Tube> tube,
                                                                                 RemoteChannelCaptures captures) {
    // The handler lives in the stack's peer connection, which the tube owns:
    // it holds both weakly so neither keeps the other alive.
    std::weak_ptr<Tube> weak_tube = tube;
    std::weak_ptr<webrtc::WebRTCPeerConnection> weak_pc = captures.peer_connection;
    captures.peer_connection.reset();
    return [weak_tube, weak_pc, captures = std::move(captures)](std::shared_ptr<webrtc::stack::DataChannel> rtc) {
        if (!rtc) return;
        auto t = weak_tube.lock();
        if (!t) {
            rtc->close();
            return;
        }
        const std::string label = rtc->label();
        const int rtc_id = rtc->id();
        const std::string& conv = t->conversation_or_dash();
        NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] on_data_channel FIRED! tube_id: {}, conversation_id: {}, channel_label: {}, rtc_channel_id: {}",
                  t->id, conv, label, rtc_id);
        RemoteChannelCaptures copy = captures;
        copy.peer_connection = weak_pc.lock();
        // From here on every message the stack delivers is captured.
        auto dc = WebRTCDataChannel::make(std::move(rtc), t->send_observer());
        NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] Early message buffer active (tube_id: {}, conversation_id: {}, channel_label: {})",
                  t->id, conv, label);
        NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] PRE_SPAWN - about to spawn async task (tube_id: {}, conversation_id: {}, channel_label: {})",
                  t->id, conv, label);
        auto pc = copy.peer_connection;
        if (!pc) {
            abandon_data_channel(*t, label, dc, false);
            return;
        }
        // Set up in the stack's order with its state changes; the channel's
        // run is spawned from there and does not hold the path.
        pc->stack_events().post(webrtc::StackEventSerial::Kind::State,
                                [weak_tube, dc, label, rtc_id, copy = std::move(copy)]() -> asio::awaitable<void> {
                                    auto tube = weak_tube.lock();
                                    if (!tube) {
                                        dc->close();
                                        co_return;
                                    }
                                    auto task = on_data_channel_task(std::move(tube), dc, label, rtc_id, copy);
                                    co_await std::move(task);
                                });
    };
}

namespace {

// Takes the channel into the tube unless it is a duplicate or one too
// many; a refused one is closed. False when refused.
bool admit_logged(Tube& tube, const std::string& label, const std::shared_ptr<WebRTCDataChannel>& dc, int rtc_channel_id) {
    const std::string& tid = tube.id;
    const std::string conv = tube.conversation_or_dash();
    NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] ACQUIRING_LOCK - about to acquire data_channels write lock (tube_id: {}, conversation_id: {}, channel_label: {})",
              tid, conv, label);
    const Admission admission = admit(tube, label, dc);
    if (admission == Admission::Duplicate) {
        NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] DUPLICATE - ignoring (already exists or being processed) (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
        abandon_data_channel(tube, label, dc, false);
        return false;
    }
    if (admission == Admission::Full) {
        NQW_ERROR(kTubeTarget, "[DATA_CHANNEL_CALLBACK] Data channel limit of {} reached, closing data channel (tube_id: {}, conversation_id: {}, channel_label: {})",
                  max_data_channels_per_tube(), tid, conv, label);
        abandon_data_channel(tube, label, dc, false);
        return false;
    }
    NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] LOCK_ACQUIRED - got data_channels write lock (tube_id: {}, conversation_id: {}, channel_label: {})",
              tid, conv, label);
    NQW_INFO(kTubeTarget, "[DATA_CHANNEL_CALLBACK] NEW CHANNEL - processing (tube_id: {}, conversation_id: {}, channel_label: {}, rtc_channel_id: {})",
             tid, conv, label, rtc_channel_id);
    NQW_INFO(kTubeTarget, "[TUBE_CALLBACK] on_data_channel processing new channel (tube_id: {}, conversation_id: {}, channel_label: {}, rtc_channel_id: {})",
             tid, conv, label, rtc_channel_id);
    NQW_DEBUG(kTubeTarget, "on_data_channel: Received data channel from remote peer. (tube_id: {}, conversation_id: {}, channel_label: {}, rtc_channel_id: {})",
              tid, conv, label, rtc_channel_id);
    return true;
}

// The channel's metadata, shutdown notifier and close reason, kept by the tube.
void register_channel(Tube& tube, const std::string& label, const SetUpChannel& built, ChannelMetadata meta) {
    channel::Channel& ch = *built.channel;
    const std::string& tid = tube.id;
    const std::string conv = tube.conversation_or_dash();
    const bool verbose = log::is_verbose_logging();
    // A channel registered under a name used before gets its own "channel_closed".
    tube.release_channel_closed_claim(label);
    tube.register_channel_metadata(label, std::move(meta));
    NQW_DEBUG(kTubeTarget, "Registered channel metadata with tube (tube_id: {}, conversation_id: {}, channel_name: {})", tid,
              conv, label);
    if (verbose) {
        NQW_DEBUG(kTubeTarget, "on_data_channel: Channel metadata registered with tube (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
        NQW_DEBUG(kTubeTarget, "on_data_channel: Channel details after setup. (tube_id: {}, conversation_id: {}, channel_label: {}, active_protocol: {}, local_listen_addr: {})",
                  tid, conv, label, channel::active_protocol_name(ch.active_protocol()),
                  optional_debug(ch.config().local_listen_addr));
    }
    tube.keep_channel_shutdown(label, built.shutdown);
    if (verbose)
        NQW_DEBUG(kTubeTarget, "on_data_channel: Shutdown notifier stored for channel. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
    tube.keep_channel_run(label, ch, built.close_reason);
}

// What the tube does once the data channel opens, and once it closes.
void watch_open_and_close(const std::shared_ptr<Tube>& tube, const std::string& label,
                          const std::shared_ptr<WebRTCDataChannel>& dc, const channel::Channel& ch,
                          const RemoteChannelCaptures& captures) {
    OpenHandlingArgs open;
    open.tube_id = tube->id;
    open.conversation_id = tube->conversation_id;
    open.label = label;
    open.qzv_config = captures.qzv_config;
    open.callback_token = captures.callback_token;
    open.client_version = ch.client_version();
    open.data_channel = dc;
    open.tube = tube;
    start_open_handling(open);
    dc->on_tube_close(
        data_channel_close_handler(label, captures.qzv_config, captures.callback_token, ch.client_version(), tube));
}

}  // namespace

asio::awaitable<void> on_data_channel_task(std::shared_ptr<Tube> tube, std::shared_ptr<WebRTCDataChannel> dc,
                                           std::string label, int rtc_channel_id, RemoteChannelCaptures captures) {
    const std::string& tid = tube->id;
    const std::string conv = tube->conversation_or_dash();
    const bool verbose = log::is_verbose_logging();
    NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_CALLBACK] ASYNC_START - spawned task running (tube_id: {}, conversation_id: {}, channel_label: {})",
              tid, conv, label);
    if (!admit_logged(*tube, label, dc, rtc_channel_id)) co_return;
    if (verbose)
        NQW_DEBUG(kTubeTarget, "on_data_channel: Protocol settings for this channel. (tube_id: {}, conversation_id: {}, channel_label: {}, protocol_settings_for_channel_setup: {})",
                  tid, conv, label, channel::redacted_settings_text(captures.protocol_settings));

    const std::optional<std::string> client_version = tube->client_version();
    if (!client_version) {
        NQW_ERROR(kTubeTarget, "client_version not set in tube - cannot create channel. This indicates a bug in tube initialization. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
        abandon_data_channel(*tube, label, dc, true);
        co_return;
    }
    if (label == kControlChannelLabel) {
        tube->set_control_channel(dc);
        if (verbose)
            NQW_DEBUG(kTubeTarget, "on_data_channel: Set as control channel. (tube_id: {}, conversation_id: {}, channel_label: {})",
                      tid, conv, label);
    }
    ChannelMetadata meta =
        make_channel_metadata(*client_version, captures.callback_token, captures.qzv_config, captures.protocol_settings);
    if (verbose) {
        NQW_DEBUG(kTubeTarget, "on_data_channel: Determined server_mode for channel setup. (tube_id: {}, conversation_id: {}, channel_label: {}, server_mode: {})",
                  tid, conv, label, tube->is_server_mode);
        NQW_DEBUG(kTubeTarget, "on_data_channel: About to call setup_channel_for_data_channel. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
    }

    ChannelSetupArgs args;
    args.data_channel = dc;
    args.channel_name = label;
    args.client_version = *client_version;
    args.callback_token = captures.callback_token;
    args.qzv_config = captures.qzv_config;
    args.protocol_settings = captures.protocol_settings;
    args.python_handler_tx = tube->python_handler_tx();
    args.peer_connection = captures.peer_connection;
    auto setup = setup_channel_for_data_channel(tube, std::move(args));
    auto built = co_await std::move(setup);
    if (!built) {
        NQW_ERROR(kTubeTarget, "Tube {}: Failed to setup channel for incoming data channel '{}': {} (conversation_id: {})", tid,
                  label, built.message(), conv);
        abandon_data_channel(*tube, label, dc, true);
        co_return;
    }
    if (verbose)
        NQW_DEBUG(kTubeTarget, "on_data_channel: setup_channel_for_data_channel successful. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
    register_channel(*tube, label, built.value(), std::move(meta));
    std::shared_ptr<channel::Channel> ch = std::move(built.value().channel);

    watch_open_and_close(tube, label, dc, *ch, captures);

    const ListenerStart listener = start_channel_listener(*ch, ChannelOrigin::Remote, tid, conv, label);
    if (listener.kind == ListenerStart::Kind::Failed) {
        NQW_ERROR(kTubeTarget,
                  "on_data_channel: Failed to start server: {}. Channel will not run effectively. (tube_id: {}, conversation_id: {}, channel_label: {}, listen_addr: {})",
                  listener.error, tid, conv, label, listener.listen_addr);
        tube->forget_channel(label);
        ch.reset();
        abandon_data_channel(*tube, label, dc, true);
        co_return;
    }

    if (verbose)
        NQW_DEBUG(kTubeTarget, "on_data_channel: Spawning channel.run() task. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
    ChannelRunPayload payload{std::move(ch), label, tid, tube->conversation_id};
    core::spawn_logged(tube->executor(), core::RunsOn::Executor,
                       channel_run_task(tube, std::move(payload), ChannelOrigin::Remote), kTubeTarget, "Channel run task");
    if (verbose)
        NQW_DEBUG(kTubeTarget, "on_data_channel: Successfully set up and spawned channel task. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tid, conv, label);
}

}  // namespace nqw::tube

NQW_ASIO_FRAME_WARNING_RESTORE
