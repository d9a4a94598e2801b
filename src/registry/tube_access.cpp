#include "registry/tube_access.hpp"

#include "metrics/collector.hpp"
#include "tube/tube.hpp"
#include "tube/tube_peer_connection.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::registry::access {

struct LocalDataChannel {
    std::shared_ptr<tube::WebRTCDataChannel> dc;
};

const std::string& id(const tube::Tube& t) { return t.id; }
std::optional<std::string> conversation_id(const tube::Tube& t) { return t.conversation_id; }
webrtc::SignalSender signal_sender(const tube::Tube& t) { return t.signal_sender.load(); }

bool begin_closing(tube::Tube& t) {
    bool expected = false;
    return t.closing.compare_exchange_strong(expected, true);
}
bool is_closing(const tube::Tube& t) { return t.closing.load(); }

asio::awaitable<std::optional<webrtc::stack::PeerConnectionState>> connection_state(tube::Tube& t) {
    co_return t.get_connection_state();
}

bool is_inactive_for(tube::Tube& t, std::chrono::steady_clock::duration d) {
    return t.is_inactive_for(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

std::set<std::string> registered_labels(tube::Tube& t) {
    auto list = registered_label_list(t);
    return {list.begin(), list.end()};
}

std::vector<std::string> registered_label_list(tube::Tube& t) {
    return t.active_channels.with([](const auto& m) {
        std::vector<std::string> out;
        for (const auto& [label, _] : m) out.push_back(label);
        return out;
    });
}

bool claim_channel_closed(tube::Tube& t, const std::string& label) { return t.claim_channel_closed(label); }

std::vector<std::string> data_channel_labels(tube::Tube& t) {
    return t.data_channels.with([](const auto& m) {
        std::vector<std::string> out;
        for (const auto& [label, _] : m) out.push_back(label);
        return out;
    });
}

asio::awaitable<Status> send_connection_close_callback(TubePtr t, std::string label) {
    auto op = tube::send_connection_close_callback(std::move(t), std::move(label));
    auto r = co_await std::move(op);
    if (!r.ok()) co_return Status(r.error());
    co_return Status{};
}

asio::awaitable<void> set_status_closed(tube::Tube& t) {
    t.set_status(tube::TubeStatus::Closed);
    co_return;
}

asio::awaitable<std::optional<Status>> close_bounded(TubePtr t, std::optional<CloseConnectionReason> reason,
                                                     std::chrono::steady_clock::duration limit) {
    auto op = t->close(reason);
    co_return co_await webrtc::with_timeout(std::move(op), limit);
}

void unregister_metrics(const std::string& conversation_id) {
    metrics::METRICS_COLLECTOR()->unregister_connection(conversation_id);
}

Result<TubePtr> new_tube(bool server_mode, std::optional<std::string> conversation_id, webrtc::SignalSender sender,
                         std::optional<std::string> tube_id, std::uint32_t capabilities) {
    auto r = tube::Tube::create(server_mode, std::move(conversation_id), std::move(sender), std::move(tube_id),
                                channel::Capabilities(capabilities));
    if (!r.ok()) return r.error();
    return TubePtr(std::move(r.value()));
}

asio::awaitable<void> set_python_handler_tx(tube::Tube& t, channel::HandlerEventTx tx) {
    auto op = t.set_python_handler_tx(std::move(tx));
    co_await std::move(op);
}

asio::awaitable<std::uint8_t> status(tube::Tube& t) { co_return static_cast<std::uint8_t>(t.get_status()); }

asio::awaitable<std::vector<std::string>> collect_callback_tokens(tube::Tube& t) {
    co_return tube::collect_callback_tokens(t);
}

asio::awaitable<Result<LocalDataChannelPtr>> create_data_channel(TubePtr t, std::string label, std::string qzv_config,
                                                                 std::string callback_token, std::string client_version) {
    auto op = t->create_data_channel(std::move(label), std::move(qzv_config), std::move(callback_token),
                                     std::move(client_version));
    auto r = co_await std::move(op);
    if (!r.ok()) co_return Result<LocalDataChannelPtr>(r.error());
    co_return Result<LocalDataChannelPtr>(std::make_shared<LocalDataChannel>(LocalDataChannel{std::move(r.value())}));
}

asio::awaitable<Result<std::optional<std::uint16_t>>> create_channel(
    TubePtr t, std::string name, LocalDataChannelPtr dc, channel::SettingsMap settings, std::string callback_token,
    std::string qzv_config, std::string client_version, std::optional<channel::HandlerEventTx> python_handler_tx) {
    auto op = t->create_channel(std::move(name), dc->dc, std::nullopt, std::move(settings), std::move(callback_token),
                                std::move(qzv_config), std::move(client_version), std::move(python_handler_tx));
    co_return co_await std::move(op);
}

void close_data_channel(const LocalDataChannelPtr& dc) {
    if (dc && dc->dc) dc->dc->close();
}

asio::awaitable<Status> create_peer_connection(TubePtr t, PeerConnectionArgs a) {
    tube::PeerConnectionRequest r;
    r.configuration = std::move(a.configuration);
    r.trickle_ice = a.trickle_ice;
    r.turn_only = a.turn_only;
    r.signal_sender = std::move(a.signal_sender);
    r.qzv_config = std::move(a.qzv_config);
    r.client_version = std::move(a.client_version);
    r.callback_token = std::move(a.callback_token);
    r.protocol_settings = std::move(a.settings);
    r.video = a.video;
    auto op = tube::create_peer_connection(std::move(t), std::move(r));
    co_return co_await std::move(op);
}

asio::awaitable<Status> set_remote_description(TubePtr t, std::string sdp, bool is_answer) {
    auto op = tube::set_remote_description(std::move(t), std::move(sdp), is_answer);
    co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> create_offer_or_answer(TubePtr t, bool is_offer) {
    auto op = webrtc::create_offer_or_answer(t->peer_connection.load(), is_offer);
    co_return co_await std::move(op);
}

}  // namespace nqw::registry::access
