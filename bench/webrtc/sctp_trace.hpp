#pragma once
// Loss recovery of every SCTP association while a run is traced, read from
// the packets each one sends and receives: retransmissions (after a time-out
// or fast), the peer's reports of gaps and duplicates, the congestion window.

namespace nqw::bench {

// Watches every association made after this call (idempotent).
void start_sctp_trace();
// Prints the associations that ended since the last call, one line each,
// and their retransmission time-outs with instants and windows; clears them.
void dump_sctp_trace(const char* label);
// Milliseconds since the trace clock's origin (process start).
double trace_ms_now();

}  // namespace nqw::bench
