#pragma once
// A data-only peer-connection factory: no media engine, no audio device.
// Every factory draws its threads from one process-wide pool sized to the
// cores, so many factories (one per tube) do not each cost threads of their
// own. A data-only factory runs every stack role on its network thread; a
// video factory has a signaling thread beside it, started with the first
// video factory that uses it.
#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "webrtc/stack/types.hpp"

namespace nqw::webrtc::stack {

class PeerConnection;
class VideoTrack;
struct VideoCodecSpec;
struct HeaderExtensionSpec;

struct TransportTuning {
    // The stack exactly as it comes.
    static TransportTuning none() { return {0, 0, false, false, false, false}; }

    // Kernel buffer asked for on every UDP socket (0 keeps the system's
    // default). Past the system cap only where the process may do that.
    // A buffer that holds the far end's whole SCTP window (the stack's 5
    // MiB; the kernel grants twice the ask, half of it for overhead) loses
    // nothing when this end's network thread falls behind. The system's
    // default buffer drops the tail of a burst (each a retransmission
    // time-out of 100 ms or more), and a 4 MiB one beside the 5 MiB window
    // lost megabytes at once (stalls of 0.5-1.7 s).
    int udp_receive_buffer_bytes = 8 << 20;
    int udp_send_buffer_bytes = 0;
    // UDP sockets skip the per-datagram receive timestamp and the repeated
    // local-address query (system calls data channels do not need).
    bool lean_udp_sockets = true;
    // With lean sockets: the datagrams a network-thread task sends leave
    // together in one sendmmsg once the task is done (or a batch is full)
    // in place of one system call each.
    bool batch_udp_sends = true;
    // With batched sends: a run of equal-sized datagrams to one address
    // leaves as one segmented send (UDP GSO), one pass through the kernel.
    bool udp_segmentation = true;
    // With lean sockets: a read event takes the datagrams queued behind the
    // first in one recvmmsg.
    bool batch_udp_receives = true;

    friend auto operator<=>(const TransportTuning&, const TransportTuning&) = default;
};

// Timers of the SCTP association under every data channel, in
// milliseconds (0 keeps the stack's own value: 400, 220 and 200).
//
// Loss the fast retransmit cannot repair (the tail of a burst dropped at a
// full receive buffer) waits for the retransmission time-out, and the stack
// then resends one packet per SACK it gets back, which the far end holds
// back up to its delayed-ack time when one packet arrives alone: with the
// stack's values one such loss stalled a loopback tube for 0.4 s to 13 s.
// Both ends of a tube are ours, so the far end acknowledges as fast as this
// one expects; measured round trips still raise the time-out on slower paths.
struct SctpTuning {
    static SctpTuning none() { return {0, 0, 0, 0}; }

    int rto_min_ms = 100;
    // Floor of the round-trip variance in the time-out (time-out = smoothed
    // round trip + this at least).
    int min_rtt_variance_ms = 50;
    // Longest wait before a SACK for a packet that arrived alone.
    int delayed_ack_max_ms = 10;
    // Receive window this end announces, in bytes (0 keeps the stack's 5
    // MiB): the most a far end may have in flight, so it caps one tube's
    // rate at window / round trip (5 MiB: 100 MB/s at 50 ms). Kept only
    // where the UDP receive buffer holds it (else the stack's).
    int receive_window_bytes = 0;

    friend bool operator==(const SctpTuning&, const SctpTuning&) = default;
};

struct FactoryOptions {
    // Loopback and otherwise ignored adapters produce candidates.
    bool allow_all_networks = true;
    // Stack field trials ("Name/Value/" pairs); empty keeps the defaults.
    std::string field_trials;
    TransportTuning tuning;
    SctpTuning sctp;
    // A media engine for one H.264 video track (see video.hpp); without it
    // the factory has no media engine, no call and no media threads.
    bool video = false;
};

struct ThreadPoolInfo {
    std::size_t sets = 0;       // network threads, each with a signaling thread once video uses it
    std::size_t factories = 0;  // live factories
    bool parked_for_exit = false;  // the process is exiting: its threads run nothing more
    // Tasks waiting on the network threads, delayed ones included: each one
    // holds memory until it runs, so a count that climbs while tubes sit idle
    // is state piling up.
    std::size_t queued_tasks = 0;
};
ThreadPoolInfo thread_pool_info();

// Waits until the teardown work already posted to the pool's threads (by
// released peer connections, channels and factories) has run. Call before
// the process exits.
void drain_thread_pool();

class Factory : public std::enable_shared_from_this<Factory> {
public:
    static std::shared_ptr<Factory> create(FactoryOptions options = {});
    ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // Builds a peer connection with this factory's threads.
    asio::awaitable<StackResult<std::shared_ptr<PeerConnection>>> create_peer_connection(
        RtcConfiguration config);
    StackResult<std::shared_ptr<PeerConnection>> create_peer_connection_sync(const RtcConfiguration& config);

    // Video factories only.
    bool has_media_engine() const noexcept;
    // What the media engine registers: codecs and RTP header extensions
    // (empty without one).
    std::vector<VideoCodecSpec> video_codecs() const;
    std::vector<HeaderExtensionSpec> header_extensions() const;
    StackResult<std::shared_ptr<VideoTrack>> create_video_track(const std::string& track_id,
                                                                const std::string& stream_id);

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    Factory() = default;
    std::unique_ptr<Impl> impl_;
};

// Validates SDP text as the stack parses it; the error names the line.
StackStatus parse_session_description(SdpType type, const std::string& sdp);

}  // namespace nqw::webrtc::stack
