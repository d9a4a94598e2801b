// The channel of a data channel this side created: built, registered with
// the tube, given its local listener in server mode, and run.
#include <utility>

#include "channel/redaction.hpp"
#include "core/asio_frame_warning.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "tube/channel_listener_start.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::tube {

namespace {
std::string timeout_text(const std::optional<double>& t) {
    if (!t) return "None";
    return fmt::format("Some({})", *t);
}
std::string timeouts_text(const std::optional<channel::TunnelTimeouts>& t) {
    if (!t) return "None";
    return fmt::format("Some({})", t->debug_string());
}

// The channel's metadata, shutdown signal and close reason, kept by the tube.
void register_local_channel(Tube& tube, const std::string& name, const SetUpChannel& built, ChannelMetadata meta) {
    channel::Channel& ch = *built.channel;
    const std::string& conv = tube.conversation_or_dash();
    const bool verbose = log::is_verbose_logging();
    // A channel registered under a name used before gets its own "channel_closed".
    tube.release_channel_closed_claim(name);
    tube.register_channel_metadata(name, std::move(meta));
    NQW_DEBUG(kTubeTarget, "Registered channel metadata with tube (tube_id: {}, conversation_id: {}, channel_name: {})", tube.id,
              conv, name);
    NQW_DEBUG(kTubeTarget, "create_channel: Channel metadata registered with tube (tube_id: {}, conversation_id: {}, channel_name: {})",
              tube.id, conv, name);
    if (verbose)
        NQW_DEBUG(kTubeTarget,
                  "create_channel: Channel details after setup. (tube_id: {}, conversation_id: {}, channel_name: {}, active_protocol: {}, local_listen_addr: {}, server_mode: {})",
                  tube.id, conv, name, channel::active_protocol_name(ch.active_protocol()),
                  optional_debug(ch.config().local_listen_addr), ch.server_mode());

    tube.keep_channel_shutdown(name, built.shutdown);
    NQW_DEBUG(kTubeTarget, "create_channel: Shutdown signal stored for channel. (tube_id: {}, conversation_id: {}, channel_name: {})",
              tube.id, conv, name);
    tube.keep_channel_run(name, ch, built.close_reason);
}

}  // namespace

asio::awaitable<Result<std::optional<std::uint16_t>>> Tube::create_channel(
    std::string name, std::shared_ptr<WebRTCDataChannel> data_channel, std::optional<double> timeout_seconds,
    channel::SettingsMap protocol_settings, std::optional<std::string> callback_token,
    std::optional<std::string> qzv_config, std::optional<std::string> client_version,
    std::optional<channel::HandlerEventTx> python_handler_tx) {
    using R = Result<std::optional<std::uint16_t>>;
    auto self = shared_from_this();
    const std::string& conv = conversation_or_dash();
    const bool verbose = log::is_verbose_logging();
    if (verbose)
        NQW_DEBUG(kTubeTarget,
                  "create_channel: Initial parameters. (tube_id: {}, conversation_id: {}, channel_name: {}, timeout_seconds: {}, protocol_settings: {})",
                  id, conv, name, timeout_text(timeout_seconds), channel::redacted_settings_text(protocol_settings));

    if (auto reg = tube_services().register_connection) reg(name, id);
    if (verbose)
        NQW_DEBUG(kTubeTarget, "Registered channel with metrics system (tube_id: {}, conversation_id: {}, channel_name: {})",
                  id, conv, name);

    std::optional<channel::TunnelTimeouts> timeouts;
    if (timeout_seconds) {
        auto t = timeouts_from_seconds(*timeout_seconds);
        if (!t) co_return R::err(t.message());
        timeouts = t.value();
    }
    if (verbose)
        NQW_DEBUG(kTubeTarget, "create_channel: Timeouts configured. (tube_id: {}, conversation_id: {}, channel_name: {}, timeouts: {})",
                  id, conv, name, timeouts_text(timeouts));
    NQW_DEBUG(kTubeTarget, "create_channel: About to call setup_channel_for_data_channel. (tube_id: {}, conversation_id: {}, channel_name: {})",
              id, conv, name);
    if (!client_version) {
        NQW_ERROR(kTubeTarget,
                  "client_version is required for channel creation but was not provided (tube_id: {}, conversation_id: {}, channel_name: {})",
                  id, conv, name);
        co_return R::err("client_version is required for channel creation");
    }
    auto pc = peer_connection_.load();
    if (!pc) co_return R::err("No peer connection available for activity tracking");

    ChannelMetadata meta = make_channel_metadata(*client_version, callback_token, qzv_config, protocol_settings);
    ChannelSetupArgs args;
    args.data_channel = data_channel;
    args.channel_name = name;
    args.client_version = *client_version;
    args.callback_token = callback_token;
    args.qzv_config = qzv_config;
    args.timeouts = timeouts;
    args.protocol_settings = std::move(protocol_settings);
    args.python_handler_tx = std::move(python_handler_tx);
    args.peer_connection = pc;
    auto setup = setup_channel_for_data_channel(self, std::move(args));
    auto built = co_await std::move(setup);
    if (!built) {
        NQW_ERROR(kTubeTarget, "create_channel: setup_channel_for_data_channel failed: {} (tube_id: {}, conversation_id: {}, channel_name: {})",
                  built.message(), id, conv, name);
        co_return R::err(built.message());
    }
    NQW_DEBUG(kTubeTarget, "create_channel: setup_channel_for_data_channel successful. (tube_id: {}, conversation_id: {}, channel_name: {})",
              id, conv, name);
    register_local_channel(*this, name, built.value(), std::move(meta));
    std::shared_ptr<channel::Channel> ch = std::move(built.value().channel);

    const ListenerStart listener = start_channel_listener(*ch, ChannelOrigin::Local, id, conv, name);
    if (listener.kind == ListenerStart::Kind::Failed) {
        NQW_ERROR(kTubeTarget,
                  "create_channel: Failed to start server: {}. Channel will not listen. (tube_id: {}, conversation_id: {}, channel_name: {}, listen_addr: {})",
                  listener.error, id, conv, name, listener.listen_addr);
        channel_shutdown_notifiers_.with([&](auto& m) { m.erase(name); });
        ch.reset();
        co_return R::err(fmt::format("Failed to start server for channel {}: {}", name, listener.error));
    }

    if (verbose)
        NQW_DEBUG(kTubeTarget, "create_channel: Spawning channel.run() task. (tube_id: {}, conversation_id: {}, channel_name: {})",
                  id, conv, name);
    ChannelRunPayload payload{std::move(ch), name, id, conversation_id};
    core::spawn_logged(executor(), core::RunsOn::Executor, channel_run_task(self, std::move(payload), ChannelOrigin::Local),
                       kTubeTarget, "Channel run task");
    NQW_DEBUG(kTubeTarget,
              "create_channel: Successfully set up and spawned channel task. Returning listening port. (tube_id: {}, conversation_id: {}, channel_name: {}, actual_listening_port: {})",
              id, conv, name, listener.port ? fmt::format("Some({})", *listener.port) : std::string("None"));
    co_return listener.port;
}

}  // namespace nqw::tube

NQW_ASIO_FRAME_WARNING_RESTORE
