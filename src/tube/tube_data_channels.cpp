// The data channels this side opens itself.
#include "core/logger.hpp"
#include "tube/tube.hpp"
#include "webrtc/reliable_data_channel.hpp"

namespace nqw::tube {

asio::awaitable<Result<std::shared_ptr<WebRTCDataChannel>>> Tube::create_data_channel(std::string label,
                                                                                       std::string qzv_config,
                                                                                       std::string callback_token,
                                                                                       std::string client_version) {
    using R = Result<std::shared_ptr<WebRTCDataChannel>>;
    auto self = shared_from_this();
    auto pc = self->peer_connection();
    if (!pc || !pc->peer_connection()) co_return R::err(std::string(kNoPeerConnection));
    auto created = webrtc::create_reliable_data_channel(*pc->peer_connection(), label);
    if (!created) co_return R::err(created.error().to_string());

    auto dc = WebRTCDataChannel::make(std::move(created).value(), self->send_observer());
    start_open_handling(OpenHandlingArgs{self->id, self->conversation_id, label, qzv_config, callback_token,
                                         client_version, dc, self});
    dc->on_tube_close(data_channel_close_handler(label, qzv_config, callback_token, client_version, self));

    if (dc->label() == kControlChannelLabel) self->control_channel_.store(dc);
    // A replaced wrapper is dropped, not closed.
    self->data_channels_.with([&](auto& m) { m[label] = dc; });
    co_return dc;
}

}  // namespace nqw::tube
