#pragma once
// The registry's view of a tube: the few reads and steps its close and its
// creation take, in one place.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/close_reason.hpp"
#include "core/result.hpp"
#include "registry/tube_registry.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::registry::access {

const std::string& id(const tube::Tube& t);
std::optional<std::string> conversation_id(const tube::Tube& t);
webrtc::SignalSender signal_sender(const tube::Tube& t);
// Switches the closing flag on; false when it was already on.
bool begin_closing(tube::Tube& t);
bool is_closing(const tube::Tube& t);
asio::awaitable<std::optional<webrtc::stack::PeerConnectionState>> connection_state(tube::Tube& t);
bool is_inactive_for(tube::Tube& t, std::chrono::steady_clock::duration d);
// Labels of the registered channels (a set, and in map order).
std::set<std::string> registered_labels(tube::Tube& t);
std::vector<std::string> registered_label_list(tube::Tube& t);
std::vector<std::string> data_channel_labels(tube::Tube& t);
// True for the first of the channel's run task and the close: that one signals it.
bool claim_channel_closed(tube::Tube& t, const std::string& label);
asio::awaitable<Status> send_connection_close_callback(TubePtr t, std::string label);
asio::awaitable<void> set_status_closed(tube::Tube& t);
// Tube::close bounded by `limit`; nothing when the bound expired first.
asio::awaitable<std::optional<Status>> close_bounded(TubePtr t, std::optional<CloseConnectionReason> reason,
                                                     std::chrono::steady_clock::duration limit);
void unregister_metrics(const std::string& conversation_id);

}  // namespace nqw::registry::access

namespace nqw::registry::access {

Result<TubePtr> new_tube(bool server_mode, std::optional<std::string> conversation_id, webrtc::SignalSender sender,
                         std::optional<std::string> tube_id, std::uint32_t capabilities);
asio::awaitable<void> set_python_handler_tx(tube::Tube& t, channel::HandlerEventTx tx);
// The status value (TubeStatus) under its lock.
asio::awaitable<std::uint8_t> status(tube::Tube& t);
asio::awaitable<std::vector<std::string>> collect_callback_tokens(tube::Tube& t);

// A data channel this side opened, as the creation hands it on.
struct LocalDataChannel;
using LocalDataChannelPtr = std::shared_ptr<LocalDataChannel>;
asio::awaitable<Result<LocalDataChannelPtr>> create_data_channel(TubePtr t, std::string label, std::string qzv_config,
                                                                 std::string callback_token, std::string client_version);
// The listener's port when the channel started one.
asio::awaitable<Result<std::optional<std::uint16_t>>> create_channel(
    TubePtr t, std::string name, LocalDataChannelPtr dc, channel::SettingsMap settings, std::string callback_token,
    std::string qzv_config, std::string client_version, std::optional<channel::HandlerEventTx> python_handler_tx);
void close_data_channel(const LocalDataChannelPtr& dc);

struct PeerConnectionArgs {
    webrtc::stack::RtcConfiguration configuration;
    bool trickle_ice = true;
    bool turn_only = false;
    webrtc::SignalSender signal_sender;
    std::string qzv_config;
    std::string client_version;
    std::string callback_token;
    channel::SettingsMap settings;
    bool video = false;
};
asio::awaitable<Status> create_peer_connection(TubePtr t, PeerConnectionArgs args);
asio::awaitable<Status> set_remote_description(TubePtr t, std::string sdp, bool is_answer);
asio::awaitable<Result<std::string>> create_offer_or_answer(TubePtr t, bool is_offer);

}  // namespace nqw::registry::access
