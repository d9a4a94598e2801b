// The task that runs one channel of a tube to its end, then reports the
// connection close, takes the channel out of the tube, tells the host with a
// "channel_closed" signal and, when the channel's end ends the tube, has the
// registry close it.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/close_reason_json.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/uuid.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

namespace {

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
    auto conv = tube.resolve_channel_label(doc.channel_id);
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

// What the log lines of one channel's run name it by.
struct RunLabels {
    ChannelOrigin origin;
    const std::string& name;
    const std::string& tube_id;
    const std::string& conv;
    const char* key;   // "channel_label" for a channel the far end opened
    const char* from;  // " (from on_data_channel)" for one, else ""
    bool verbose;
};

// The outcome the host is told of, logged as the run ended.
std::string run_outcome(const RunLabels& l, const std::optional<channel::ChannelError>& result) {
    if (!result) {
        NQW_INFO(kTubeTarget, "Channel '{}'{} ran and exited normally. Signaling Python. (tube_id: {}, conversation_id: {}, {}: {})",
                 l.name, l.from, l.tube_id, l.conv, l.key, l.name);
        return "normal_exit";
    }
    if (result->kind == channel::ChannelError::Kind::CriticalUpstreamClosed) {
        NQW_WARN(kTubeTarget,
                 "Channel '{}'{} exited due to critical upstream closure. Signaling Python. (tube_id: {}, conversation_id: {}, {}: {}, channel_id_in_err: {})",
                 l.name, l.from, l.tube_id, l.conv, l.key, l.name, result->text);
        return fmt::format("critical_upstream_closed: {}", result->text);
    }
    NQW_ERROR(kTubeTarget, "Channel '{}'{} encountered an error in run(): {}. Signaling Python. (tube_id: {}, conversation_id: {}, {}: {})",
              l.name, l.from, result->display(), l.tube_id, l.conv, l.key, l.name);
    return fmt::format("error: {}", result->display());
}

// The "channel_closed" signal through the tube's peer connection, which may
// be gone (or have no sender) while the tube shuts down.
void signal_channel_closed(const Tube& tube, const RunLabels& l, const ChannelClosedDocument& doc) {
    const bool remote = l.origin == ChannelOrigin::Remote;
    auto pc = tube.peer_connection();
    if (!pc) {
        if (!l.verbose) return;
        if (remote)
            NQW_DEBUG(kTubeTarget,
                      "Peer_connection was None, cannot send channel_closed signal (from on_data_channel - tube_id: {}, channel_label: {}) - this is normal during shutdown",
                      l.tube_id, l.name);
        else
            NQW_DEBUG(kTubeTarget,
                      "Peer_connection was None, cannot send channel_closed signal (tube_id: {}, channel_name: {}) - this is normal during shutdown",
                      l.tube_id, l.name);
        return;
    }
    auto sender = pc->signal_sender();
    if (!sender) {
        if (!l.verbose) return;
        if (remote)
            NQW_DEBUG(kTubeTarget, "No signal_sender on peer_connection for channel_closed signal (from on_data_channel). (tube_id: {}, channel_label: {})",
                      l.tube_id, l.name);
        else
            NQW_DEBUG(kTubeTarget, "No signal_sender found on peer_connection to send channel_closed signal. (tube_id: {}, channel_name: {})",
                      l.tube_id, l.name);
        return;
    }
    if (!sender(channel_closed_message(tube, doc, true, l.origin)))
        NQW_ERROR(kTubeTarget, "Failed to send channel_closed signal{} to Python: signal queue closed (tube_id: {}, {}: {})",
                  l.from, l.tube_id, l.key, l.name);
    else if (l.verbose)
        NQW_DEBUG(kTubeTarget, "Successfully sent channel_closed signal{} to Python. (tube_id: {}, {}: {})", l.from, l.tube_id,
                  l.key, l.name);
}

void log_run_started(const RunLabels& l) {
    if (!l.verbose) return;
    if (l.origin == ChannelOrigin::Remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: channel.run() task started. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  l.tube_id, l.conv, l.name);
    else
        NQW_DEBUG(kTubeTarget, "create_channel: channel.run() task started. (tube_id: {}, conversation_id: {}, channel_name: {})",
                  l.tube_id, l.conv, l.name);
}

void log_run_finished(const RunLabels& l, const std::optional<CloseConnectionReason>& reason) {
    if (!l.verbose) return;
    if (l.origin == ChannelOrigin::Remote) {
        NQW_DEBUG(kTubeTarget, "on_data_channel: channel.run() task finished and cleaned up. (tube_id: {}, conversation_id: {}, channel_label: {})",
                  l.tube_id, l.conv, l.name);
        NQW_DEBUG(kTubeTarget, "on_data_channel: Channel exited with close_reason: {} (tube_id: {}, conversation_id: {}, channel: {})",
                  close_reason_debug(reason), l.tube_id, l.conv, l.name);
    } else {
        NQW_DEBUG(kTubeTarget, "create_channel: channel.run() task finished and cleaned up. (tube_id: {}, conversation_id: {}, channel_name: {})",
                  l.tube_id, l.conv, l.name);
    }
}

// The "connection_close" callback; true where it leaves no zombie check to
// make. A failed report is logged and ends nothing.
asio::awaitable<bool> report_connection_close(std::shared_ptr<Tube> tube, RunLabels l) {
    auto op = send_connection_close_callback(tube, l.name);
    auto sent = co_await std::move(op);
    if (sent) co_return sent.value();
    NQW_WARN(kTubeTarget, "Failed to send connection_close callback: {} (tube_id: {}, conversation_id: {}, {}: {})",
             sent.message(), l.tube_id, l.conv, l.key, l.name);
    co_return false;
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
    if (auto pc = tube.peer_connection()) sender = pc->signal_sender();
    if (!sender) sender = tube.signal_sender();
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
    const RunLabels labels{origin, name, tube_id, conv, key, remote ? " (from on_data_channel)" : "", verbose};
    log_run_started(labels);
    const bool guacd = p.channel->active_protocol() == channel::ActiveProtocol::Guacd;
    if (remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: About to call channel.run() (tube_id: {}, conversation_id: {}, channel_label: {})",
                  tube_id, conv, name);

    std::optional<channel::ChannelError> result;
    bool terminates = false;
    std::optional<CloseConnectionReason> reason;
    std::optional<std::string> error_message;
    {
        auto ch = std::move(p.channel);
        auto run = ch->run();
        result = co_await std::move(run);
        terminates = ch->terminates_tube();
        // Without waiting: a cell busy at this instant reads as absent.
        reason = ch->peek_close_reason();
        error_message = ch->peek_error_message();
    }
    if (remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: channel.run() completed with result: {} (tube_id: {}, conversation_id: {}, channel_label: {})",
                  run_result_debug(result), tube_id, conv, name);

    if (remote)
        NQW_DEBUG(kTubeTarget, "on_data_channel: Retrieved close_reason: {} (tube_id: {}, conversation_id: {}, channel_label: {})",
                  close_reason_debug(reason), tube_id, conv, name);

    const std::string outcome = run_outcome(labels, result);

    // A retryable close of a plain channel is left for the far end to retry.
    const bool skip_report = !guacd && !terminates && reason && is_retryable(*reason);
    bool skip_zombie_check = false;
    if (!skip_report) {
        auto op = report_connection_close(tube, labels);
        skip_zombie_check = co_await std::move(op);
    }

    {
        auto dereg = tube->deregister_channel(name, skip_zombie_check);
        co_await std::move(dereg);
    }
    {
        auto op = tube->remove_shutdown_notifier(name);
        co_await std::move(op);
    }

    // The registry's close signals every channel it still finds registered;
    // whichever of the two claims the channel first sends its signal.
    if (tube->claim_channel_closed(name)) {
        ChannelClosedDocument doc;
        doc.channel_id = name;
        doc.outcome = outcome;
        doc.close_reason = reason;
        doc.error_message = error_message;
        doc.terminates_tube = terminates;
        signal_channel_closed(*tube, labels, doc);
    } else if (verbose) {
        NQW_DEBUG(kTubeTarget, "Skipping channel_closed signal — tube is closing, step 2b already sent it (tube_id: {}, {}: {})",
                  tube_id, key, name);
    }

    if (terminates) {
        const CloseConnectionReason why = reason.value_or(CloseConnectionReason::Normal);
        NQW_INFO(kTubeTarget, "Control connection (conn_no 0) closed, closing tube (tube_id: {}, conversation_id: {}, channel: {}, reason: {})",
                 tube_id, conv, name, close_reason_name(why));
        core::spawn_logged(tube->executor(), core::RunsOn::Executor,
                           close_tube_on_control_close(tube_id, conv, why, origin), kTubeTarget, "Tube close");
    }

    log_run_finished(labels, reason);
}

}  // namespace nqw::tube
