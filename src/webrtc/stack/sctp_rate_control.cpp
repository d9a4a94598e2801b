#include "webrtc/stack/sctp_rate_control.hpp"

#include <algorithm>
#include <limits>

namespace nqw::webrtc::stack {
namespace {

// Start-up doubles the delivery rate each round: a window this many times
// the path's size keeps ahead of it.
constexpr double kSctpRateStartupGain = 2.89;
// Round trips are counted in whole milliseconds and short paths stall on
// thread hand-offs of about that size: every window carries this much
// sending time more, so a loopback path is not held to a window of a few
// packets.
constexpr std::int64_t kSctpRateAllowanceMs = 4;
// A round shorter than this is measured together with the next.
constexpr std::int64_t kSctpRateMinSampleMs = 4;
// The shortest round trip is refreshed this often (the window drops to its
// floor for a moment so queued data drains and the path shows its own).
constexpr std::int64_t kSctpRateMinRttWindowMs = 10'000;
constexpr std::int64_t kSctpRateProbeRttMs = 200;
// Start-up ends after this many rounds whose rate grew less than a quarter.
constexpr int kSctpRatePlateauRounds = 3;
constexpr double kSctpRatePlateauGrowth = 1.25;
// A round that lost more than this share of what it carried (and at least a
// few packets) meets a full queue, not random loss: what is in flight is
// then capped below where the loss began, and the cap regrows slowly.
constexpr double kSctpRateHighLossShare = 0.05;
constexpr double kSctpRateCapCut = 0.85;
constexpr std::size_t kSctpRateCapRegrowthShare = 64;  // of the cap, per round without such loss
constexpr std::size_t kSctpRateHighLossPackets = 3;
constexpr std::size_t kSctpRateFloorPackets = 4;

}  // namespace

SctpRateControl::SctpRateControl(std::size_t mtu, std::size_t initial_window)
    : mtu_(mtu), floor_(kSctpRateFloorPackets * mtu), window_(std::max(initial_window, floor_)) {}

double SctpRateControl::bandwidth() const { return *std::max_element(rate_samples_.begin(), rate_samples_.end()); }

std::size_t SctpRateControl::path_window(double gain) const {
    const double rtt = double(min_rtt_ms_.value_or(0));
    return std::size_t(bandwidth() * (gain * rtt + double(kSctpRateAllowanceMs)));
}

std::size_t SctpRateControl::target_window() const {
    std::size_t target = 0;
    switch (mode_) {
        case Mode::startup:
            target = bandwidth() > 0 ? path_window(kSctpRateStartupGain) : std::numeric_limits<std::size_t>::max();
            break;
        case Mode::drain: target = path_window(1.0); break;
        case Mode::probe_bandwidth: target = path_window(kWindowGain); break;
        case Mode::probe_round_trip: target = floor_; break;
    }
    return std::max(std::min(target, inflight_cap_), floor_);
}

bool SctpRateControl::on_ack(const Ack& ack) {
    round_acked_ += ack.acked_bytes;
    round_lost_ += ack.lost_bytes;
    const bool window_limited = ack.inflight_before + 2 * mtu_ >= window_;
    round_window_limited_ = round_window_limited_ || window_limited;
    update_min_round_trip(ack);

    bool new_round = false;
    if (round_start_ms_ < 0) {
        round_start_ms_ = ack.now_ms;
        new_round = true;
    } else if (ack.round_done && ack.now_ms - round_start_ms_ >= kSctpRateMinSampleMs) {
        end_round(ack);
        new_round = true;
    }
    advance_mode(ack);

    // Towards the model's window: up by what was acknowledged (doubling per
    // round, as slow start does) while the window is what holds the sender
    // back; down at once.
    const std::size_t target = target_window();
    if (window_ > target) {
        window_ = target;
    } else if (window_limited) {
        window_ = std::min(target, window_ + ack.acked_bytes);
    }
    return new_round;
}

void SctpRateControl::end_round(const Ack& ack) {
    // What a round acknowledged was sent between the chunks that ended this
    // round and the one before. SACKs held up on the way back and then let
    // through together make the round look short; its data did not leave
    // faster than it was sent, so the longer of the two spans counts (the
    // shorter one alone once read twice the path's rate and doubled the
    // window into the bottleneck's queue).
    std::int64_t span = ack.now_ms - round_start_ms_;
    if (ack.round_end_sent_ms && round_sent_start_ms_) span = std::max(span, *ack.round_end_sent_ms - *round_sent_start_ms_);
    round_sent_start_ms_ = ack.round_end_sent_ms;
    const double rate = double(round_acked_) / double(span);
    const bool high_loss = round_lost_ >= kSctpRateHighLossPackets * mtu_ &&
                           double(round_lost_) > kSctpRateHighLossShare * double(round_acked_ + round_lost_);
    ++rounds_;
    if (high_loss) {
        // The rate this round carried is what the path holds now.
        rate_samples_.fill(0);
        rate_samples_[0] = rate;
        inflight_cap_ = std::max(floor_, std::size_t(kSctpRateCapCut * double(std::min(window_, inflight_cap_))));
        if (mode_ == Mode::startup) leave_startup();
    } else {
        // A round the sender left short of its window says nothing of the
        // path unless it was faster still.
        if (round_window_limited_ || rate > bandwidth()) {
            std::rotate(rate_samples_.begin(), rate_samples_.begin() + 1, rate_samples_.end());
            rate_samples_.back() = rate;
        }
        if (inflight_cap_ != std::numeric_limits<std::size_t>::max())
            inflight_cap_ += std::max(mtu_, inflight_cap_ / kSctpRateCapRegrowthShare);
    }
    if (mode_ == Mode::startup && round_window_limited_) {
        if (bandwidth() >= full_rate_ * kSctpRatePlateauGrowth) {
            full_rate_ = bandwidth();
            rounds_without_growth_ = 0;
        } else if (++rounds_without_growth_ >= kSctpRatePlateauRounds) {
            leave_startup();
        }
    }
    round_start_ms_ = ack.now_ms;
    round_acked_ = 0;
    round_lost_ = 0;
    round_window_limited_ = false;
}

void SctpRateControl::leave_startup() {
    mode_ = Mode::drain;
    filled_ = true;
}

void SctpRateControl::update_min_round_trip(const Ack& ack) {
    const bool expired = min_rtt_ms_ && ack.now_ms - min_rtt_stamp_ms_ > kSctpRateMinRttWindowMs;
    if (ack.round_trip_ms) {
        const std::int64_t rtt = std::max<std::int64_t>(0, *ack.round_trip_ms);
        if (mode_ == Mode::probe_round_trip) probe_rtt_min_ms_ = std::min(probe_rtt_min_ms_.value_or(rtt), rtt);
        if (!min_rtt_ms_ || rtt <= *min_rtt_ms_) {
            min_rtt_ms_ = rtt;
            min_rtt_stamp_ms_ = ack.now_ms;
        }
    }
    if (expired && mode_ != Mode::probe_round_trip && min_rtt_ms_ &&
        ack.now_ms - min_rtt_stamp_ms_ > kSctpRateMinRttWindowMs) {
        mode_ = Mode::probe_round_trip;
        probe_rtt_until_ms_ = ack.now_ms + kSctpRateProbeRttMs;
        probe_rtt_round_ = rounds_;
        probe_rtt_min_ms_.reset();
    }
}

void SctpRateControl::advance_mode(const Ack& ack) {
    if (mode_ == Mode::drain && ack.inflight_before <= path_window(1.0)) mode_ = Mode::probe_bandwidth;
    if (mode_ == Mode::probe_round_trip && ack.now_ms >= probe_rtt_until_ms_ && rounds_ > probe_rtt_round_) {
        if (probe_rtt_min_ms_) min_rtt_ms_ = *probe_rtt_min_ms_;
        min_rtt_stamp_ms_ = ack.now_ms;
        mode_ = filled_ ? Mode::probe_bandwidth : Mode::startup;
    }
}

void SctpRateControl::on_timeout() {
    // Nothing in flight is known to have arrived: start again from the
    // floor, and regrow towards the model (which the time-out keeps).
    window_ = floor_;
    round_acked_ = 0;
    round_lost_ = 0;
    round_window_limited_ = false;
    round_start_ms_ = -1;
    round_sent_start_ms_.reset();
}

}  // namespace nqw::webrtc::stack
