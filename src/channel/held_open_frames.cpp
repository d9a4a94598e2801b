// An OpenConnection handled beside the run loop (the credentials hand-off):
// the frames that follow it for the same connection wait for its answer, a
// close in that window withdraws it, and what waited is then handled in the
// order it came.
#include "channel/channel.hpp"
#include "channel/frame/frame_format.hpp"
#include "channel/opens_in_progress.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kHeldOpenProto = "norvel_qel_webrtc::channel::protocol";

// The connection a control frame is about, for the kinds that wait behind
// an open: its close and its EOF.
std::optional<std::uint32_t> held_control_conn(const Bytes& payload, bool& is_close) {
    if (payload.size() < 6) return std::nullopt;
    const std::uint16_t code = std::uint16_t((payload[0] << 8) | payload[1]);
    is_close = code == control_message_code(ControlMessage::CloseConnection);
    if (!is_close && code != control_message_code(ControlMessage::SendEOF)) return std::nullopt;
    const std::uint32_t conn_no = read_u32(payload.span().subspan(2));
    if (conn_no == 0) return std::nullopt;
    return conn_no;
}
}  // namespace

Channel::HeldForOpen Channel::hold_for_open(std::uint32_t frame_conn_no, Bytes& payload) {
    using Hold = OpensInProgress::Hold;
    if (opening_->empty()) return {};
    if (frame_conn_no != 0) {
        const std::size_t size = payload.size();
        auto held = opening_->hold_data(frame_conn_no, payload);
        return {held.kind != Hold::NotOpening, std::move(held.account), size};
    }
    bool is_close = false;
    const auto conn_no = held_control_conn(payload, is_close);
    if (!conn_no) return {};
    if (!is_close) return {opening_->hold_control(*conn_no, payload).kind != Hold::NotOpening, nullptr, 0};
    const Hold held = opening_->hold_close(*conn_no, payload);
    if (held == Hold::NotOpening) return {};
    NQW_DEBUG(kHeldOpenProto, "Channel({}): CloseConnection for conn_no {} arrived while its open is in progress (conversation_id: {})",
              channel_id_, *conn_no, conversation_id_);
    return {true, nullptr, 0};
}

asio::awaitable<Status> Channel::open_off_loop(OpenRequest req) {
    auto self = shared_from_this();
    const std::uint32_t conn_no = req.conn_no;
    auto decide = decide_open(std::move(req));
    OpenAnswer answer = co_await std::move(decide);
    Status st;
    if (auto withdrawal = opening_->answer(conn_no)) {
        // The far end no longer waits for an answer: it closed the
        // connection, or was told it is closed. What the open made goes as
        // it would had the open been answered first, without the answer.
        NQW_DEBUG(kHeldOpenProto, "Channel({}): OpenConnection for conn_no {} withdrawn before its answer, none sent (conversation_id: {})",
                  channel_id_, conn_no, conversation_id_);
        if (withdrawal->far_close) {
            auto op = handle_control_frame(std::move(*withdrawal->far_close));
            st = co_await std::move(op);
        } else {
            auto op = close_single_connection(conn_no);
            co_await std::move(op);
        }
    } else {
        auto op = answer_open(conn_no, std::move(answer));
        st = co_await std::move(op);
    }
    while (auto held = opening_->next_or_end(conn_no)) {
        Status one;
        if (held->control) {
            auto op = handle_control_frame(std::move(held->payload));
            one = co_await std::move(op);
        } else {
            auto op = forward_data_frame(conn_no, std::move(held->payload));
            one = co_await std::move(op);
        }
        if (!one) log_frame_error(one);
    }
    co_return st;
}

}  // namespace nqw::channel
