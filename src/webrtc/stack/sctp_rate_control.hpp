#pragma once
// The congestion window of one SCTP association, set from a model of the
// path (the delivery rate its acknowledgements show and the shortest round
// trip) rather than from losses. The stack's own rule halves the window on
// every loss outside fast recovery: with 1% random loss that holds a 60 ms
// path to about 0.23 MB/s. Here an isolated loss changes nothing; a round
// that loses a large share of what it sent, or a retransmission time-out,
// does. No libwebrtc: the association's hooks feed it (see
// sctp_congestion_overrides.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace nqw::webrtc::stack {

class SctpRateControl {
public:
    enum class Mode { startup, drain, probe_bandwidth, probe_round_trip };

    // What one SACK showed.
    struct Ack {
        std::int64_t now_ms = 0;
        std::size_t acked_bytes = 0;      // newly acknowledged, cumulative and gap blocks
        std::size_t lost_bytes = 0;       // newly reported missing
        std::size_t inflight_before = 0;  // outstanding before the SACK
        std::optional<std::int64_t> round_trip_ms;
        // A chunk sent after the current measuring round began is acknowledged.
        bool round_done = false;
        // When that chunk was sent (unknown if it was resent).
        std::optional<std::int64_t> round_end_sent_ms;
    };

    // The window holds this many times what the path carries in its
    // shortest round trip (plus an allowance for hand-offs): the rest of the
    // bottleneck's queue stays empty, so what waits there adds about half a
    // round trip to every message beside a bulk stream. The margin over
    // one covers delayed acknowledgements and acknowledgements that come
    // back in bursts; with three, an emulated 100 Mbit/s, 20 ms path held
    // 40 ms of data in its queue and carried no more.
    static constexpr double kWindowGain = 1.5;

    SctpRateControl(std::size_t mtu, std::size_t initial_window);

    // Returns true when a new measuring round begins: the caller then
    // watches for the first chunk it sends from now on (`round_done`).
    bool on_ack(const Ack& ack);
    // The retransmission timer expired: everything in flight is presumed lost.
    void on_timeout();

    std::size_t window() const { return window_; }
    Mode mode() const { return mode_; }
    // Bytes per millisecond, 0 before the first full round.
    double bandwidth() const;
    std::optional<std::int64_t> min_round_trip_ms() const { return min_rtt_ms_; }

private:
    void end_round(const Ack& ack);
    void update_min_round_trip(const Ack& ack);
    void advance_mode(const Ack& ack);
    void leave_startup();
    std::size_t target_window() const;
    std::size_t path_window(double gain) const;

    const std::size_t mtu_;
    const std::size_t floor_;
    std::size_t window_;
    Mode mode_ = Mode::startup;

    // The current measuring round.
    std::int64_t round_start_ms_ = -1;
    // When the chunk that ended the previous round was sent.
    std::optional<std::int64_t> round_sent_start_ms_;
    std::size_t round_acked_ = 0;
    std::size_t round_lost_ = 0;
    bool round_window_limited_ = false;
    std::uint64_t rounds_ = 0;

    // Windowed maximum of the per-round delivery rates.
    static constexpr std::size_t kBandwidthRounds = 10;
    std::array<double, kBandwidthRounds> rate_samples_{};

    // What may be in flight after rounds of heavy loss (none until one).
    std::size_t inflight_cap_ = std::numeric_limits<std::size_t>::max();

    std::optional<std::int64_t> min_rtt_ms_;
    std::int64_t min_rtt_stamp_ms_ = 0;
    std::optional<std::int64_t> probe_rtt_min_ms_;
    std::int64_t probe_rtt_until_ms_ = 0;
    std::uint64_t probe_rtt_round_ = 0;

    // Start-up ends when the rate stops growing for a few rounds.
    double full_rate_ = 0;
    int rounds_without_growth_ = 0;
    bool filled_ = false;  // start-up has ended once
};

}  // namespace nqw::webrtc::stack
