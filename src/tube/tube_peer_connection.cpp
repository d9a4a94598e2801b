#include "tube/tube_peer_connection.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/asio_frame_warning.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "tube/tube.hpp"
#include "webrtc/ice_restart.hpp"
#include "webrtc/peer_state_policy.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::tube {
namespace {

// The tube's status cell as the peer-connection layer sees it.
class StatusCell final : public webrtc::TubeStatusCell {
public:
    explicit StatusCell(std::weak_ptr<Tube> tube) : tube_(std::move(tube)) {}
    asio::awaitable<TubeStatus> read() override {
        auto t = tube_.lock();
        co_return t ? t->get_status() : TubeStatus::Closed;
    }
    asio::awaitable<void> write(TubeStatus s) override {
        if (auto t = tube_.lock()) t->set_status(s);
        co_return;
    }
    asio::awaitable<bool> activate_unless_ready() override {
        auto t = tube_.lock();
        co_return t && t->activate_unless_ready();
    }

private:
    // Weak: the stack's handler slot must not keep the tube alive.
    std::weak_ptr<Tube> tube_;
};

std::string key_names(const channel::SettingsMap& s) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : s) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
    return out + "]";
}

void set_status_logged(Tube& tube, TubeStatus s) {
    tube.set_status(s);
    if (log::level_enabled(log::Level::Debug))
        NQW_DEBUG(kTubeTarget, "Updated tube status to: {} (tube_id: {}, conversation_id: {})", tube.get_status(),
                  tube.id, tube.conversation_or_dash());
}

// Stores `pc` in the tube unless the tube's close has begun, which may
// already have passed the slot: then the one that takes it out again closes
// it (the close or this), as its own task, since the creation that made it
// may have been aborted and stops at its next suspension.
bool store_unless_closing(Tube& tube, const std::shared_ptr<webrtc::WebRTCPeerConnection>& pc) {
    tube.set_peer_connection(pc);
    if (!tube.is_closing()) return true;
    auto taken = tube.take_peer_connection();
    if (!taken) return false;
    taken->mark_closing();
    auto close = [](std::shared_ptr<webrtc::WebRTCPeerConnection> late) -> asio::awaitable<void> {
        auto op = webrtc::peer_connection_close_task(std::move(late));
        (void)co_await std::move(op);
    };
    core::spawn_logged(tube.executor(), core::RunsOn::NewStrand, close(std::move(taken)), kTubeTarget,
                       "Close of a peer connection made for a closing tube");
    return false;
}

}  // namespace

asio::awaitable<Status> create_peer_connection(std::shared_ptr<Tube> tube, PeerConnectionRequest r) {
    const auto& conv = tube->conversation_or_dash();
    NQW_DEBUG(kTubeTarget, "[TUBE_DEBUG] Tube {}: create_peer_connection called. trickle_ice: {}, turn_only: {} "
                           "(conversation_id: {})",
              tube->id, r.trickle_ice, r.turn_only, conv);
    if (log::is_verbose_logging())
        NQW_DEBUG(kTubeTarget, "Create_peer_connection protocol_settings (tube_id: {}, conversation_id: {}, "
                               "protocol_settings: {})",
                  tube->id, conv, key_names(r.protocol_settings));
    tube->adopt_client_version(r.client_version);

    webrtc::PeerConnectionParams p;
    p.tube_id = tube->id;
    p.conversation_id = tube->conversation_id;
    p.client_version = r.client_version;
    p.qzv_config = r.qzv_config;
    p.configuration = r.configuration;
    p.signal_sender = r.signal_sender;
    p.trickle_ice = r.trickle_ice;
    p.turn_only = r.turn_only;
    p.video = r.video;
    p.executor = tube->executor();
    auto create = webrtc::WebRTCPeerConnection::create(std::move(p));
    auto made = co_await std::move(create);
    if (!made.ok()) co_return Status(made.error());
    auto pc = std::move(made.value());

    pc->setup_ice_candidate_handler();
    webrtc::install_connection_established_handler(pc, std::make_shared<StatusCell>(tube));
    install_ice_state_handlers(tube, pc);
    NQW_DEBUG(kTubeTarget, "[DATA_CHANNEL_SETUP] Registering on_data_channel callback (tube_id: {}, conversation_id: "
                           "{}, is_server_mode: {})",
              tube->id, conv, tube->is_server_mode);
    RemoteChannelCaptures captures;
    captures.callback_token = r.callback_token;
    captures.qzv_config = r.qzv_config;
    captures.protocol_settings = r.protocol_settings;
    captures.peer_connection = pc;
    pc->peer_connection()->on_data_channel(on_data_channel(tube, std::move(captures)));

    if (auto output = pc->video_output()) tube->set_video_output(std::move(output));
    if (!store_unless_closing(*tube, pc)) {
        NQW_WARN(kTubeTarget, "Tube {} began closing while its peer connection was being made - closing the new peer "
                              "connection (conversation_id: {})",
                 tube->id, conv);
        co_return Status(Error{"Tube is closing"});
    }
    set_status_logged(*tube, TubeStatus::Connecting);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
    co_return Status{};
}

asio::awaitable<Status> set_remote_description(std::shared_ptr<Tube> tube, std::string sdp, bool is_answer) {
    const auto& conv = tube->conversation_or_dash();
    NQW_DEBUG(kTubeTarget, "[SDP_DEBUG] set_remote_description called (tube_id: {}, conversation_id: {}, is_answer: "
                           "{}, is_server_mode: {}, sdp_length: {})",
              tube->id, conv, is_answer, tube->is_server_mode, sdp.size());
    if (sdp.find("m=application") != std::string::npos)
        NQW_DEBUG(kTubeTarget, "[SDP_DEBUG] SDP contains data channel (m=application) - on_data_channel should fire "
                               "(tube_id: {}, conversation_id: {})",
                  tube->id, conv);
    else
        NQW_WARN(kTubeTarget, "[SDP_DEBUG] SDP does NOT contain data channel (m=application) - on_data_channel will "
                              "not fire (tube_id: {}, conversation_id: {})",
                 tube->id, conv);
    auto pc = tube->peer_connection();
    if (!pc) co_return Status(Error{std::string(kNoPeerConnection)});
    auto op = pc->set_remote_description_checked(std::move(sdp), is_answer);
    co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> restart_ice(std::shared_ptr<Tube> tube) {
    using R = Result<std::string>;
    auto pc = tube->peer_connection();
    if (!pc) co_return R(Error{"No peer connection available for ICE restart"});
    auto op = webrtc::restart_ice_protected(pc);
    auto r = co_await std::move(op);
    if (r.ok()) co_return R(std::move(r.offer));
    switch (r.error->kind()) {
        case webrtc::WebRTCError::Kind::IceRestartFailed:
            co_return R(Error{std::get<std::string>(*r.error->field("reason"))});
        case webrtc::WebRTCError::Kind::CircuitBreakerOpen:
            co_return R(Error{"ICE restart circuit breaker is open"});
        default:
            co_return R(Error{r.error->to_string()});
    }
}

std::vector<std::string> collect_callback_tokens(Tube& tube) {
    auto [tokens, records] = tube.registered_callback_tokens();
    NQW_DEBUG(kTubeTarget, "Collected callback tokens from {} active channels (tube_id: {}, conversation_id: {}, "
                           "token_count: {})",
              records, tube.id, tube.conversation_or_dash(), tokens.size());
    return tokens;
}

}  // namespace nqw::tube

NQW_ASIO_FRAME_WARNING_RESTORE
