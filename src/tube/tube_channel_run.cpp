// The task that runs one channel of a tube to its end, then reports the
// connection close, takes the channel out of the tube, tells the host with a
// "channel_closed" signal and, when the channel's end ends the tube, has the
// registry close it.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/uuid.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

namespace {

nlohmann::json close_reason_json(CloseConnectionReason r) {
    // nlohmann's objects keep their keys sorted: the order the host reads.
    nlohmann::json j = nlohmann::json::object();
    j["code"] = code_of(r);
    j["is_critical"] = is_critical(r);
    j["is_retryable"] = is_retryable(r);
    j["name"] = std::string(close_reason_name(r));
    return j;
}

std::string reason_debug(const std::optional<CloseConnectionReason>& r) {
    if (!r) return "None";
    return fmt::format("Some({})", close_reason_name(*r));
}

std::string run_result_debug(const std::optional<channel::ChannelError>& e) {
    if (!e) return "Ok";
    return fmt::format("Err({})", e->display());
}

SignalMessage channel_closed_message(const Tube& tube, const ChannelClosedDocument& doc, bool log_fallback,
                                     ChannelOrigin origin) {
    SignalMessage m;
    m.tube_id = tube.id;
    m.kind = "channel_closed";
    m.data = channel_closed_json(doc);
    auto conv = resolve_channel_label(tube, doc.channel_id);
    if (!conv) {
        if (log_fallback) {
            if (origin == ChannelOrigin::Remote)
                NQW_DEBUG(kTubeTarget, "No conversation_id mapping found, using channel label (tube_id: {}, channel_label: {})",
                          tube.id, doc.channel_id);
            else
                NQW_DEBUG(kTubeTarget, "No conversation_id mapping found, using channel name (tube_id: {}, channel_name: {})",
                          tube.id, doc.channel_id);
        }
        conv = doc.channel_id;
    }
    m.conversation_id = std::move(*conv);
    m.signal_id = core::new_uuid_v4();
    m.status = "Channel closed";
    m.is_final = doc.outcome.rfind("normal", 0) == 0;
    return m;
}

asio::awaitable<void> close_tube_on_control_close(std::string tube_id, std::string conversation_id,
                                                  CloseConnectionReason reason, ChannelOrigin origin) {
    auto close = tube_services().close_tube_via_actor;
    Status st = Status::err("Registry actor unavailable");
    if (close) {
        auto op = close(tube_id, code_of(reason));
        st = co_await std::move(op);
    }
    if (st) co_return;
    if (origin == ChannelOrigin::Remote)
        NQW_ERROR(kTubeTarget, "Error closing tube after control connection closed (tube_id: {}, conversation_id: {}, error: {})",
                  tube_id, conversation_id, st.message());
    else
        NQW_ERROR(kTubeTarget, "Error closing tube after control channel closed (tube_id: {}, conversation_id: {}, error: {})",
                  tube_id, conversation_id, st.message());
}

}  // namespace

std::string channel_closed_json(const ChannelClosedDocument& d) {
    nlohmann::json j = nlohmann::json::object();
    j["channel_id"] = d.channel_id;
    if (d.close_reason) j["close_reason"] = close_reason_json(*d.close_reason);
    if (d.error_message) j["error_message"] = *d.error_message;
    j["outcome"] = d.outcome;
    if (d.terminates_tube) j["terminates_tube"] = *d.terminates_tube;
    // An error text from a backend may hold invalid UTF-8; it must not stop the signal.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_channel_closed_signal(Tube& tube, const ChannelClosedDocument& doc) {
    webrtc::SignalSender sender;
    if (auto pc = tube.peer_connection.load()) sender = pc->signal_sender();
    if (!sender) sender = tube.signal_sender.load();
    if (!sender) return;
    if (!sender(channel_closed_message(tube, doc, false, ChannelOrigin::Remote)))
        NQW_ERROR(kTubeTarget, "Failed to send channel_closed signal to Python: signal queue closed (tube_id: {}, channel_name: {})",
                  tube.id, doc.channel_id);
}

asio::awaitable<void> channel_run_task(std::shared_ptr<Tube> tube, ChannelRunPayload p, ChannelOrigin origin) {
    const bool remote = origin == ChannelOrigin::Remote;
    const std::string& name = p.channel_name;
    const std::string& tube_id = p.tube_id;
    const std::string conv = p.conversation_id.value_or("-");
    const char* key = remote ? "channel_label" : "channel_name";
    const bool verbose = log::is_verbose_logging();
    if (verbose) {
        if (remote)
            NQW_DEBUG(kTubeTarget, "on_data_channel: channel.run() task started. (tube_id: {}, conversation_id: {}, channel_label: {})",
                      tube_id, conv, name);
        else
            NQW_DEBUG(kTubeTarget, "create_channel: channel.run() task started. (tube_id: {}, conversation_id: {}, channel_name: {})",
                      tube_id, conv, name);
    }
    auto reason_cell = p.channel->close_reason();
    auto error_cell = p.channel->error_message();
    auto terminates = p.channel->tube_terminating();
    const bool guacd = p.channel->active_protocol() == channel::ActiveProtocol::Guacd;
    if (remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: About to call channel.run() (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tube_id, conv, name);

    std::optional<channel::ChannelError> result;
    {
        auto ch = std::move(p.channel);
        auto run = ch->run();
        result = co_await std::move(run);
    }
    if (remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: channel.run() completed with result: {} (tube_id: {}, conversation_id: {}, channel_label: {})",
                  run_result_debug(result), tube_id, conv, name);

    // Without waiting: a cell busy at this instant reads as absent.
    std::optional<CloseConnectionReason> reason;
    if (auto r = reason_cell->try_read()) reason = *r;
    std::optional<std::string> error_message;
    if (auto e = error_cell->try_read()) error_message = *e;
    if (remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: Retrieved close_reason: {} (tube_id: {}, conversation_id: {}, channel_label: {})",
                  reason_debug(reason), tube_id, conv, name);

    std::string outcome;
    const char* from = remote ? " (from on_data_channel)" : "";
    if (!result) {
        NQW_INFO(kTubeTarget, "Channel '{}'{} ran and exited normally. Signaling Python. (tube_id: {}, conversation_id: {}, {}: {})",
                 name, from, tube_id, conv, key, name);
        outcome = "normal_exit";
    } else if (result->kind == channel::ChannelError::Kind::CriticalUpstreamClosed) {
        NQW_WARN(kTubeTarget,
                 "Channel '{}'{} exited due to critical upstream closure. Signaling Python. (tube_id: {}, conversation_id: {}, {}: {}, channel_id_in_err: {})",
                 name, from, tube_id, conv, key, name, result->text);
        outcome = fmt::format("critical_upstream_closed: {}", result->text);
    } else {
        NQW_ERROR(kTubeTarget, "Channel '{}'{} encountered an error in run(): {}. Signaling Python. (tube_id: {}, conversation_id: {}, {}: {})",
                  name, from, result->display(), tube_id, conv, key, name);
        outcome = fmt::format("error: {}", result->display());
    }

    // A retryable close of a plain channel is left for the far end to retry.
    bool skip_zombie_check = false;
    const bool skip_report = !guacd && !terminates->load() && reason && is_retryable(*reason);
    if (!skip_report) {
        auto op = send_connection_close_callback(tube, name);
        auto sent = co_await std::move(op);
        if (sent) {
            skip_zombie_check = sent.value();
        } else {
            NQW_WARN(kTubeTarget, "Failed to send connection_close callback: {} (tube_id: {}, conversation_id: {}, {}: {})",
                     sent.message(), tube_id, conv, key, name);
        }
    }

    // Whether this task or the registry's close signals the channel is
    // decided together with the deregistration, under the registration lock:
    // the registry sets the closing flag first and then signals every channel
    // it still finds registered, so exactly one of the two sends.
    // Deregistered unless the tube is closing, decided in one step under the
    // registration lock: the registry's close sets the closing flag first and
    // then signals every channel it still finds registered, so a channel kept
    // here is one it will signal and one removed while the flag was clear is
    // one it will skip.
    auto dereg = tube->deregister_channel(name, skip_zombie_check, /*keep_if_closing=*/true);
    const bool registry_signals = co_await std::move(dereg);
    {
        auto op = tube->remove_shutdown_notifier(name);
        co_await std::move(op);
    }

    if (registry_signals) {
        if (verbose)
            NQW_DEBUG(kTubeTarget, "Skipping channel_closed signal — tube is closing, step 2b already sent it (tube_id: {}, {}: {})",
                      tube_id, key, name);
    } else if (auto pc = tube->peer_connection.load(); !pc) {
        if (verbose) {
            if (remote)
                NQW_DEBUG(kTubeTarget,
                          "Peer_connection was None, cannot send channel_closed signal (from on_data_channel - tube_id: {}, channel_label: {}) - this is normal during shutdown",
                          tube_id, name);
            else
                NQW_DEBUG(kTubeTarget,
                          "Peer_connection was None, cannot send channel_closed signal (tube_id: {}, channel_name: {}) - this is normal during shutdown",
                          tube_id, name);
        }
    } else if (!pc->signal_sender()) {
        if (verbose) {
            if (remote)
                NQW_DEBUG(kTubeTarget, "No signal_sender on peer_connection for channel_closed signal (from on_data_channel). (tube_id: {}, channel_label: {})",
                          tube_id, name);
            else
                NQW_DEBUG(kTubeTarget, "No signal_sender found on peer_connection to send channel_closed signal. (tube_id: {}, channel_name: {})",
                          tube_id, name);
        }
    } else {
        ChannelClosedDocument doc;
        doc.channel_id = name;
        doc.outcome = outcome;
        doc.close_reason = reason;
        doc.error_message = error_message;
        doc.terminates_tube = terminates->load();
        if (!pc->signal_sender()(channel_closed_message(*tube, doc, true, origin))) {
            NQW_ERROR(kTubeTarget, "Failed to send channel_closed signal{} to Python: signal queue closed (tube_id: {}, {}: {})",
                      from, tube_id, key, name);
        } else if (verbose) {
            NQW_DEBUG(kTubeTarget, "Successfully sent channel_closed signal{} to Python. (tube_id: {}, {}: {})", from, tube_id,
                      key, name);
        }
    }

    if (terminates->load()) {
        const CloseConnectionReason why = reason.value_or(CloseConnectionReason::Normal);
        NQW_INFO(kTubeTarget, "Control connection (conn_no 0) closed, closing tube (tube_id: {}, conversation_id: {}, channel: {}, reason: {})",
                 tube_id, conv, name, close_reason_name(why));
        core::spawn_logged(tube->executor(), core::RunsOn::Executor,
                           close_tube_on_control_close(tube_id, conv, why, origin), kTubeTarget, "Tube close");
    }

    if (verbose) {
        if (remote) {
            NQW_DEBUG(kTubeTarget, "on_data_channel: channel.run() task finished and cleaned up. (tube_id: {}, conversation_id: {}, channel_label: {})",
                      tube_id, conv, name);
            NQW_DEBUG(kTubeTarget, "on_data_channel: Channel exited with close_reason: {} (tube_id: {}, conversation_id: {}, channel: {})",
                      reason_debug(reason), tube_id, conv, name);
        } else {
            NQW_DEBUG(kTubeTarget, "create_channel: channel.run() task finished and cleaned up. (tube_id: {}, conversation_id: {}, channel_name: {})",
                      tube_id, conv, name);
        }
    }
}

}  // namespace nqw::tube
