#include <chrono>
#include <cmath>
#include <utility>

#include "tube/channel_listener_start.hpp"

#include "channel/connections_wiring.hpp"
#include "core/logger.hpp"
#include "tube/event_driven_sender.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

namespace {
constexpr std::string_view kHelpers = "norvel_qel_webrtc::tube_and_channel_helpers";

// What a tube's channel needs of its neighbours: connection tasks and the
// listener, the byte-budgeted sender, message counts and activity marks.
channel::ChannelHooks tube_channel_hooks(const std::string& tube_id, const PeerConnectionPtr& pc) {
    channel::ChannelHooks hooks;
    channel::install_connection_hooks(hooks);
    hooks.make_event_sender = channel_event_sender_factory(kEventSenderCapacity);
    // Taken once here, not per message.
    const TubeServices services = tube_services();
    if (auto record = services.record_message_received)
        hooks.message_received = [record](const std::string& id, std::size_t n) { record(id, n); };
    if (auto record = services.record_message_sent)
        hooks.message_sent = [record](const std::string& id, std::size_t n, std::chrono::nanoseconds took) {
            record(id, n, took);
        };
    hooks.send_error = services.record_error;
    if (auto make = services.make_metrics_response) hooks.metrics_response = make(tube_id);
    if (pc) hooks.activity = [weak = std::weak_ptr<webrtc::WebRTCPeerConnection>(pc)] {
        if (auto p = weak.lock()) p->update_activity();
    };
    return hooks;
}
}  // namespace

asio::awaitable<Result<SetUpChannel>> setup_channel_for_data_channel(std::shared_ptr<Tube> tube, ChannelSetupArgs args) {
    using R = Result<SetUpChannel>;
    auto dc = args.data_channel;
    if (!dc) co_return R::err("No data channel for channel set-up");
    auto inbound = channel::make_inbound_queue();
    channel::ChannelInit init;
    init.channel_id = args.channel_name;
    init.conversation_id = args.channel_name;
    init.client_version = args.client_version;
    init.pipe = dc;
    init.pipe_closing = dc->closing_flag();
    init.pipe_open = dc->open_flag();
    init.inbound_rx = std::move(inbound.rx);
    init.inbound_slot = inbound.slot;
    init.protocol_settings = std::move(args.protocol_settings);
    init.shutdown = std::make_shared<core::Latch>();
    init.close_reason = std::make_shared<channel::CloseReasonCell>();
    SetUpChannel built;
    built.shutdown = init.shutdown;
    built.close_reason = init.close_reason;
    init.timeouts = args.timeouts;
    init.python_handler_tx = std::move(args.python_handler_tx);
    init.capabilities = tube->capabilities;
    init.server_mode = tube->is_server_mode;
    init.hooks = tube_channel_hooks(tube->id, args.peer_connection);
    init.handler_extra = tube->construction_handle();
    init.video_output = tube->video_output();
    init.handler_done_tx = tube->spawned_task_tx();
    init.executor = tube->executor();
    auto created = channel::Channel::create(std::move(init));
    if (!created) co_return created.error();
    auto ch = created.value();

    // The channel's handler takes over from capture. The wrapper hands it
    // the captured backlog first, under the lock its deliveries take, so a
    // message arriving meanwhile queues behind the backlog, never before it.
    auto handler = channel::make_channel_message_handler(inbound.slot, args.channel_name, ch->hooks());
    const std::size_t forwarded = dc->attach_message_handler(std::move(handler));
    if (forwarded > 0) {
        NQW_DEBUG(kHelpers, "Channel: Forwarding {} early-buffered messages to channel (channel_id: {})", forwarded,
                  args.channel_name);
        NQW_DEBUG(kHelpers, "Channel: Finished forwarding early messages (channel_id: {})", args.channel_name);
    }
    // Messages were dropped before the hand-over: the stream has a gap the
    // channel cannot recover from.
    if (dc->early_overflowed())
        co_return R::err(fmt::format("Early message buffer of data channel '{}' overflowed before the channel took over",
                                     args.channel_name));
    built.channel = std::move(ch);
    co_return built;
}

}  // namespace nqw::tube

namespace nqw::tube {

std::string optional_debug(const std::optional<std::string>& v) {
    if (!v) return "None";
    return fmt::format("Some(\"{}\")", *v);
}

Result<channel::TunnelTimeouts> timeouts_from_seconds(double seconds) {
    // Ten years is far beyond any read time-out and far inside a duration.
    constexpr double kMaxSeconds = 10.0 * 365 * 24 * 3600;
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxSeconds)
        return Error{fmt::format("Invalid timeout_seconds: {}", seconds)};
    channel::TunnelTimeouts t;
    t.read = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    t.guacd_handshake = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds / 1.5));
    return t;
}

ListenerStart start_channel_listener(channel::Channel& ch, ChannelOrigin origin, const std::string& tube_id,
                                     const std::string& conv, const std::string& name) {
    const bool remote = origin == ChannelOrigin::Remote;
    const char* prefix = remote ? "on_data_channel" : "create_channel";
    const char* key = remote ? "channel_label" : "channel_name";
    ListenerStart out;
    const auto& addr = ch.config().local_listen_addr;
    if (!ch.server_mode()) {
        NQW_DEBUG(kTubeTarget, "{}: Channel is not server_mode. (tube_id: {}, conversation_id: {}, {}: {})", prefix,
                  tube_id, conv, key, name);
        return out;
    }
    if (!addr) {
        out.kind = ListenerStart::Kind::NoAddress;
        NQW_DEBUG(kTubeTarget, "{}: Server mode channel, but local_listen_addr is None. (tube_id: {}, conversation_id: {}, {}: {})",
                  prefix, tube_id, conv, key, name);
        return out;
    }
    const auto p = ch.active_protocol();
    const bool server_protocol = p == channel::ActiveProtocol::Socks5 || p == channel::ActiveProtocol::Guacd ||
                                 p == channel::ActiveProtocol::PortForward;
    if (addr->empty() || !server_protocol) {
        out.kind = ListenerStart::Kind::NotServerProtocol;
        NQW_DEBUG(kTubeTarget,
                  "{}: Server mode channel, but no listen address or not a server-type protocol, skipping start_server. "
                  "(tube_id: {}, conversation_id: {}, {}: {}, protocol: {}, listen_addr: {})",
                  prefix, tube_id, conv, key, name, channel::active_protocol_name(p), optional_debug(addr));
        return out;
    }
    out.listen_addr = *addr;
    NQW_DEBUG(kTubeTarget,
              "{}: Channel is server mode, attempting to start server. (tube_id: {}, conversation_id: {}, {}: {}, protocol: {}, listen_addr: {})",
              prefix, tube_id, conv, key, name, channel::active_protocol_name(p), optional_debug(addr));
    auto bound = channel::start_server(ch, *addr);
    if (!bound) {
        out.kind = ListenerStart::Kind::Failed;
        out.error = bound.message();
        return out;
    }
    out.kind = ListenerStart::Kind::Started;
    out.port = bound.value().port();
    NQW_DEBUG(kTubeTarget, "{}: Server started successfully. (tube_id: {}, conversation_id: {}, {}: {}, listen_port: {})",
              prefix, tube_id, conv, key, name, *out.port);
    return out;
}

}  // namespace nqw::tube
