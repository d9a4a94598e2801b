#pragma once
// The stack driven directly (no layer of ours), for comparison.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "webrtc/stack/factory.hpp"

namespace nqw::bench {

struct RunResult {
    double setup_ms = 0;
    double mbps = 0;
    double rtt_median_ms = 0;
    bool ok = false;
    // UDP datagrams received and dropped at full receive buffers in the
    // namespace during the run (both peers).
    std::uint64_t datagrams = 0, drops = 0;
    // CPU time of this process (all threads) over the run: steadier than
    // the rate on a busy machine.
    double cpu_s = 0;
    // Longest spell without a received message during the bulk (a stalled
    // association shows as a spell of a retransmission time-out or more).
    double max_gap_ms = 0;
    // When that spell ended (trace clock, ms) and the received rate (MB/s)
    // per quarter second of the bulk (our layer).
    double max_gap_end_ms = 0;
    std::vector<double> rate_slices;
    // First instant of each set-up step, in ms from the start (our layer).
    std::map<std::string, double> phases_ms;
};

// `tuning` as our factories apply it; a default value leaves the stack as it
// is. `trickle`: candidates go to the far end as they come, else in the SDP.
RunResult run_raw(std::uint64_t bulk_bytes, std::size_t message_size, int pings,
                  const webrtc::stack::TransportTuning& tuning, bool trickle);

// The same across two processes, over a stream socket `fd` to the other one:
// the offerer sends the bulk and times it, the answerer counts and echoes.
RunResult run_raw_offerer(int fd, std::uint64_t bulk_bytes, std::size_t message_size, int pings,
                          const webrtc::stack::TransportTuning& tuning);
int run_raw_answerer(int fd, std::uint64_t bulk_bytes, const webrtc::stack::TransportTuning& tuning);

}  // namespace nqw::bench
