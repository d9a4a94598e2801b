// The registry's close of one whole tube: idempotent, a forced removal of a
// tube stuck closing, the router reports and host signals per channel, the
// tube's own close under a bound, and the removal from both maps whatever
// that close did.
#include <nlohmann/json.hpp>

#include "core/close_reason_json.hpp"
#include "core/logger.hpp"
#include "core/uuid.hpp"
#include "metrics/collector.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"

namespace nqw::registry {
namespace {
constexpr const char* kTarget = "norvel_qel_webrtc::tube_registry";

std::string channel_closed_data(const std::string& channel_id, CloseConnectionReason reason) {
    nlohmann::json data = {
        {"channel_id", channel_id}, {"close_reason", close_reason_json(reason)}, {"outcome", "tube_closed"}};
    return data.dump();
}

bool stuck_state(std::optional<webrtc::stack::PeerConnectionState> s) {
    return s && (*s == webrtc::stack::PeerConnectionState::Failed || *s == webrtc::stack::PeerConnectionState::Closed);
}

std::string optional_state_text(std::optional<webrtc::stack::PeerConnectionState> s) {
    if (!s) return "None";
    return fmt::format("Some({})", webrtc::stack::peer_connection_state_name(*s));
}

void remove_from_maps(TubeRegistry::State& st, const std::string& tube_id, const TubePtr& tube) {
    st.tubes.remove_if_equal(tube_id, tube);
    st.conversations.remove_where([&](const std::string& v) { return v == tube_id; });
    if (auto conv = tube->conversation_id) metrics::METRICS_COLLECTOR()->unregister_connection(*conv);
}

// Host signals for every registered data channel.
void send_channel_closed_signals(const TubePtr& tube, const std::string& conv_text, CloseConnectionReason reason) {
    const auto& id = tube->id;
    auto sender = tube->signal_sender();
    if (!sender) {
        NQW_WARN(kTarget, "No signal sender on tube - cannot notify Python of channel closures (tube_id: {}, "
                          "conversation_id: {})",
                 id, conv_text);
        return;
    }
    const auto labels = tube->registered_channel_labels();
    const std::set<std::string> registered(labels.begin(), labels.end());
    for (const auto& label : tube->data_channel_labels()) {
        // A channel that left, or whose run task has signalled it, is skipped.
        if (!registered.count(label) || !tube->claim_channel_closed(label)) {
            NQW_DEBUG(kTarget, "Skipping channel_closed for already-deregistered channel (tube_id: {}, label: {})", id,
                      label);
            continue;
        }
        std::string channel_id = label;
        if (label == "control") channel_id = tube->conversation_id.value_or(id);
        SignalMessage m;
        m.tube_id = id;
        m.kind = "channel_closed";
        m.data = channel_closed_data(channel_id, reason);
        m.conversation_id = channel_id;
        m.signal_id = core::new_uuid_v4();
        m.status = "Tube closed";
        m.is_final = true;
        if (!sender(std::move(m))) {
            NQW_ERROR(kTarget, "Failed to send channel_closed signal: {} (tube_id: {}, label: {}, conversation_id: {})",
                      "signal queue closed", id, label, conv_text);
            continue;
        }
        NQW_DEBUG(kTarget, "Sent channel_closed signal to Python (tube_id: {}, label: {}, conv_id: {})", id, label,
                  channel_id);
    }
}
}  // namespace

asio::awaitable<Status> TubeRegistry::close_tube_task(std::string tube_id,
                                                      std::optional<CloseConnectionReason> reason) {
    auto& st = *state_;
    if (log::level_enabled(log::Level::Debug)) {
        auto t = st.tubes.get(tube_id);
        std::string conv = "-";
        if (t && *t) conv = (*t)->conversation_id.value_or("-");
        NQW_DEBUG(kTarget, "Spawned task closing tube: {} (conversation_id: {})", tube_id, conv);
    }
    auto found = st.tubes.get(tube_id);
    if (!found || !*found) {
        NQW_DEBUG(kTarget, "Tube {} already removed from registry (idempotent close) (conversation_id: -)", tube_id);
        co_return Status(Error{"Tube not found: " + tube_id});
    }
    TubePtr tube = std::move(*found);
    const std::string conv = tube->conversation_id.value_or("-");

    if (!tube->begin_closing()) {
        const auto state = tube->get_connection_state();
        if (stuck_state(state) &&
            tube->is_inactive_for(std::chrono::duration_cast<std::chrono::milliseconds>(options_.stuck_threshold))) {
            NQW_WARN(kTarget, "Tube {} is already closing but stuck in terminal state ({}) for 5+ min - forcing "
                              "removal (conversation_id: {})",
                     tube_id, optional_state_text(state), conv);
            remove_from_maps(st, tube_id, tube);
            st.forced_removals.fetch_add(1);
            NQW_INFO(kTarget, "Forced removal of stale tube {} (state: {}, conversation_id: {})", tube_id,
                     optional_state_text(state), conv);
            co_return Status{};
        }
        if (auto running = st.closes_running.get(tube_id)) {
            auto wait = (*running)->wait_for(options_.close_bound);
            (void)co_await std::move(wait);  // bounded: that close removes the tube whatever it meets
        }
        NQW_DEBUG(kTarget, "Tube {} is already being closed by another task - returning success (idempotent, "
                           "conversation_id: {})",
                  tube_id, conv);
        co_return Status{};
    }
    auto done = std::make_shared<core::Latch>();
    st.closes_running.insert(tube_id, done);

    // Reports first: a tube already marked Closed would have every
    // connection_close report skipped.
    for (const auto& label : tube->registered_channel_labels()) {
        auto op = tube::send_connection_close_callback(tube, label);
        auto sent = co_await std::move(op);
        if (!sent.ok())
            NQW_WARN(kTarget, "Failed to send close callback: {} (tube_id: {}, conversation_id: {}, channel: {})",
                     sent.message(), tube_id, conv, label);
    }

    tube->set_status(tube::TubeStatus::Closed);
    NQW_DEBUG(kTarget, "Status set to Closed (tube_id: {}, conversation_id: {})", tube_id, conv);

    send_channel_closed_signals(tube, conv, reason.value_or(CloseConnectionReason::AdminClosed));

    auto close_op = tube->close_within(reason, options_.close_bound);
    auto outcome = co_await std::move(close_op);
    if (!outcome.has_value()) {
        NQW_ERROR(kTarget, "Tube close timed out after 30s (tube_id: {}, conversation_id: {}) - forcing removal to "
                           "prevent stale tube",
                  tube_id, conv);
        st.close_timeouts.fetch_add(1);
    } else if (!outcome->ok()) {
        NQW_WARN(kTarget, "Error during explicit tube close: {} (tube_id: {}, conversation_id: {}) - proceeding with "
                          "removal",
                 outcome->message(), tube_id, conv);
    } else {
        NQW_INFO(kTarget, "Tube {} explicit close completed successfully (conversation_id: {})", tube_id, conv);
    }

    remove_from_maps(st, tube_id, tube);
    st.closes_running.remove_if_equal(tube_id, done);
    done->set();
    NQW_INFO(kTarget, "Tube {} removed from registry - Drop will verify cleanup (conversation_id: {})", tube_id, conv);
    co_return Status{};
}

}  // namespace nqw::registry
