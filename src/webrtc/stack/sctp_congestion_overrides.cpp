// The SCTP association's congestion window, set by SctpRateControl in place
// of the stack's loss-halving rule. Only the sender changes: the wire stays
// standard SCTP and the far end may be any stack.
//
// The build links the archive's retransmission-queue member with its
// constructor, SACK handler and time-out handler made weak, and its
// outstanding-data member with its loss marking made weak (see
// CMakeLists.txt); these definitions win. The constructor is the stack's
// own, but for two callbacks it keeps (round trips, and the outstanding
// data's discard): each std::function also holds the association's state,
// so the state lives and dies with the queue (the classes have no room of
// their own and no out-of-line destructor to hook).
//
// The stack's window grows by nothing while in fast recovery, and a
// time-out does not end fast recovery: after a burst loss (a deep router
// queue overflowing at start-up) the time-out's one-packet window stayed
// until every chunk sent before the loss was acknowledged, one packet per
// round trip for tens of seconds. This window grows towards the model's
// whatever the recovery state, and start-up stops near the path's size.
//
// After each SACK the controller's delivery rate goes to the association's
// SctpPathWindow, found at construction by the tag in the log prefix
// (sctp_path_watch.hpp), for the data channels to size their buffers by.
//
// Compiled as the archive was (without NDEBUG; see CMakeLists.txt), since
// it builds the class's members itself.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/dcsctp/packet/chunk/data_chunk.h"
#include "net/dcsctp/packet/chunk/idata_chunk.h"
#include "net/dcsctp/tx/retransmission_queue.h"
#include "webrtc/stack/sctp_path_watch.hpp"
#include "webrtc/stack/sctp_rate_control.hpp"

namespace {

using nqw::webrtc::stack::SctpRateControl;

struct SctpCongestionState : std::enable_shared_from_this<SctpCongestionState> {
    SctpCongestionState(std::size_t mtu, std::size_t initial_window, std::shared_ptr<nqw::webrtc::stack::SctpPathWindow> p)
        : control(mtu, initial_window), path(std::move(p)) {}
    std::shared_ptr<SctpCongestionState> state_ptr() { return shared_from_this(); }
    // After each SACK: what the data channels over this association read.
    void publish() const {
        if (path) path->set_delivery_rate(std::size_t(control.bandwidth() * 1000.0));
    }
    SctpRateControl control;
    // The association's window as its data channels see it (null: none).
    std::shared_ptr<nqw::webrtc::stack::SctpPathWindow> path;
    // First TSN of the current measuring round (set once the round begins),
    // and when it was sent, read when a SACK first reports it (unset while
    // unknown: not reported yet, or resent).
    std::optional<dcsctp::UnwrappedTSN> round_first;
    std::optional<std::int64_t> round_first_sent_ms;
    std::optional<dcsctp::UnwrappedTSN> highest_acked;
    // Chunks marked for resending, each with the first TSN sent after the
    // mark: the resent chunk cannot be missing again before that arrives.
    // Pruned at the cumulative ack, so it holds what is in flight at most.
    std::map<dcsctp::UnwrappedTSN, dcsctp::UnwrappedTSN> resent;
    // Bytes the SACK being handled marked lost.
    std::size_t newly_lost = 0;
};

// The round-trip callback the queue keeps, carrying its controller.
struct SctpCongestionRelay {
    std::function<void(dcsctp::DurationMs)> inner;
    std::shared_ptr<SctpCongestionState> state;
    void operator()(dcsctp::DurationMs rtt) const {
        if (inner) inner(rtt);
    }
};

// The outstanding data's discard callback, carrying the same state.
struct SctpCongestionDiscard {
    dcsctp::SendQueue* send_queue;
    std::shared_ptr<SctpCongestionState> state;
    bool operator()(dcsctp::IsUnordered unordered, dcsctp::StreamID stream_id, dcsctp::MID message_id) const {
        return send_queue->Discard(unordered, stream_id, message_id);
    }
};

SctpCongestionState& congestion_state(const std::function<void(dcsctp::DurationMs)>& on_new_rtt) {
    return *on_new_rtt.target<SctpCongestionRelay>()->state;
}

SctpCongestionState& congestion_state(const std::function<bool(dcsctp::IsUnordered, dcsctp::StreamID, dcsctp::MID)>& discard) {
    return *discard.target<SctpCongestionDiscard>()->state;
}

// As the stack: allow sending only slightly less than an MTU.
constexpr float kSctpCongestionMinBytesToSendFactor = 0.9;

}  // namespace

namespace dcsctp {

RetransmissionQueue::RetransmissionQueue(absl::string_view log_prefix, DcSctpSocketCallbacks* callbacks,
                                         TSN my_initial_tsn, size_t a_rwnd, SendQueue& send_queue,
                                         std::function<void(DurationMs rtt)> on_new_rtt,
                                         std::function<void()> on_clear_retransmission_counter, Timer& t3_rtx,
                                         const DcSctpOptions& options, bool supports_partial_reliability,
                                         bool use_message_interleaving)
    : callbacks_(*callbacks),
      options_(options),
      min_bytes_required_to_send_(options.mtu * kSctpCongestionMinBytesToSendFactor),
      partial_reliability_(supports_partial_reliability),
      log_prefix_(std::string(log_prefix) + "tx: "),
      data_chunk_header_size_(use_message_interleaving ? IDataChunk::kHeaderSize : DataChunk::kHeaderSize),
      on_new_rtt_(SctpCongestionRelay{
          std::move(on_new_rtt),
          std::make_shared<SctpCongestionState>(options.mtu, options.cwnd_mtus_initial * options.mtu,
                                                nqw::webrtc::stack::find_tagged_sctp_path(
                                                    std::string_view(log_prefix.data(), log_prefix.size())))}),
      on_clear_retransmission_counter_(std::move(on_clear_retransmission_counter)),
      t3_rtx_(t3_rtx),
      cwnd_(congestion_state(on_new_rtt_).control.window()),
      rwnd_(a_rwnd),
      ssthresh_(rwnd_),
      partial_bytes_acked_(0),
      send_queue_(send_queue),
      outstanding_data_(data_chunk_header_size_, tsn_unwrapper_.Unwrap(my_initial_tsn),
                        tsn_unwrapper_.Unwrap(TSN(*my_initial_tsn - 1)),
                        SctpCongestionDiscard{&send_queue, congestion_state(on_new_rtt_).state_ptr()}) {}

bool RetransmissionQueue::HandleSack(TimeMs now, const SackChunk& sack) {
    if (!IsSackValid(sack)) return false;
    SctpCongestionState& state = congestion_state(on_new_rtt_);

    const UnwrappedTSN old_last_cumulative_tsn_ack = outstanding_data_.last_cumulative_tsn_ack();
    const size_t old_outstanding_bytes = outstanding_data_.outstanding_bytes();
    const UnwrappedTSN cumulative_tsn_ack = tsn_unwrapper_.Unwrap(sack.cumulative_tsn_ack());
    if (sack.gap_ack_blocks().empty()) UpdateRTT(now, cumulative_tsn_ack);

    // The controller's round trip: the highest chunk this SACK reports, if
    // it is new (Karn's rule inside MeasureRTT); gap blocks do not stop it.
    const UnwrappedTSN highest_reported =
        sack.gap_ack_blocks().empty() ? cumulative_tsn_ack
                                      : UnwrappedTSN::AddTo(cumulative_tsn_ack, sack.gap_ack_blocks()[sack.gap_ack_blocks().size() - 1].end);
    std::optional<std::int64_t> round_trip;
    if (!state.highest_acked || highest_reported > *state.highest_acked) {
        if (auto rtt = outstanding_data_.MeasureRTT(now, highest_reported)) round_trip = **rtt;
    }

    // Read before the SACK takes the chunk out of what is outstanding.
    if (state.round_first && !state.round_first_sent_ms && highest_reported >= *state.round_first) {
        if (auto ago = outstanding_data_.MeasureRTT(now, *state.round_first)) state.round_first_sent_ms = *now - **ago;
    }

    MaybeExitFastRecovery(cumulative_tsn_ack);
    OutstandingData::AckInfo ack_info =
        outstanding_data_.HandleSack(cumulative_tsn_ack, sack.gap_ack_blocks(), is_in_fast_recovery());
    for (LifecycleId lifecycle_id : ack_info.acked_lifecycle_ids) {
        callbacks_.OnLifecycleMessageDelivered(lifecycle_id);
        callbacks_.OnLifecycleEnd(lifecycle_id);
    }
    for (LifecycleId lifecycle_id : ack_info.abandoned_lifecycle_ids) {
        callbacks_.OnLifecycleMessageExpired(lifecycle_id, /*maybe_delivered=*/true);
        callbacks_.OnLifecycleEnd(lifecycle_id);
    }
    UpdateReceiverWindow(sack.a_rwnd());
    if (cumulative_tsn_ack > old_last_cumulative_tsn_ack) t3_rtx_.Stop();

    // Fast recovery stays for what it means to the retransmission marks;
    // the window no longer halves on entering it.
    if (ack_info.has_packet_loss && !is_in_fast_recovery())
        fast_recovery_exit_tsn_ = outstanding_data_.highest_outstanding_tsn();

    SctpRateControl::Ack ack;
    ack.now_ms = *now;
    ack.acked_bytes = ack_info.bytes_acked;
    ack.lost_bytes = std::exchange(state.newly_lost, 0);
    ack.inflight_before = old_outstanding_bytes;
    ack.round_trip_ms = round_trip;
    ack.round_done = state.round_first && ack_info.highest_tsn_acked >= *state.round_first;
    ack.round_end_sent_ms = state.round_first_sent_ms;
    if (state.control.on_ack(ack)) {
        state.round_first = outstanding_data_.next_tsn();
        state.round_first_sent_ms.reset();
    }
    if (!state.highest_acked || ack_info.highest_tsn_acked > *state.highest_acked)
        state.highest_acked = ack_info.highest_tsn_acked;
    cwnd_ = state.control.window();
    state.publish();

    if (ack_info.bytes_acked > 0) on_clear_retransmission_counter_();
    StartT3RtxTimerIfOutstandingData();
    return true;
}

void RetransmissionQueue::HandleT3RtxTimerExpiry() {
    SctpCongestionState& state = congestion_state(on_new_rtt_);
    ssthresh_ = std::max(cwnd_ / 2, 4 * options_.mtu);
    partial_bytes_acked_ = 0;
    state.control.on_timeout();
    cwnd_ = state.control.window();
    outstanding_data_.NackAll();
}

// As the stack's, but for chunks already resent: the stack counted every
// later SACK as a miss of those too, and resent each again three SACKs
// after its resend, long before it could arrive. With 1% loss on a 60 ms
// path that tripled the packets sent.
void OutstandingData::NackBetweenAckBlocks(UnwrappedTSN cumulative_tsn_ack,
                                           rtc::ArrayView<const SackChunk::GapAckBlock> gap_ack_blocks,
                                           bool is_in_fast_recovery, AckInfo& ack_info) {
    SctpCongestionState& state = congestion_state(discard_from_send_queue_);
    auto& resent = state.resent;
    resent.erase(resent.begin(), resent.upper_bound(cumulative_tsn_ack));
    // Miss indications only for chunks below the highest newly acknowledged.
    const UnwrappedTSN max_tsn_to_nack = ack_info.highest_tsn_acked;
    UnwrappedTSN prev_block_last_acked = cumulative_tsn_ack;
    for (const auto& block : gap_ack_blocks) {
        const UnwrappedTSN cur_block_first_acked = UnwrappedTSN::AddTo(cumulative_tsn_ack, block.start);
        for (auto iter = outstanding_data_.upper_bound(prev_block_last_acked);
             iter != outstanding_data_.lower_bound(cur_block_first_acked); ++iter) {
            if (iter->first > max_tsn_to_nack) continue;
            auto mark = resent.find(iter->first);
            if (mark != resent.end() && ack_info.highest_tsn_acked < mark->second) continue;
            if (NackItem(iter->first, iter->second, /*retransmit_now=*/false,
                         /*do_fast_retransmit=*/!is_in_fast_recovery)) {
                ack_info.has_packet_loss = true;
                if (iter->second.should_be_retransmitted()) {
                    resent.insert_or_assign(iter->first, next_tsn_);
                    state.newly_lost += GetSerializedChunkSize(iter->second.data());
                }
            }
        }
        prev_block_last_acked = UnwrappedTSN::AddTo(cumulative_tsn_ack, block.end);
    }
}

}  // namespace dcsctp
