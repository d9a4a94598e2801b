#pragma once
// The verbose diagnostic of each remote candidate: can this host aim a UDP
// socket at its address? A UDP connect only fixes the peer address, so the
// check sends nothing. It runs only when its result can be logged (verbose
// on) and at most kMaxCandidatePairChecks at once; a candidate arriving
// while that many run is not checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace nqw::webrtc {

inline constexpr std::size_t kMaxCandidatePairChecks = 4;

// "Reachable", or the failure text ("Invalid port number", "Connection
// timeout", the socket's error).
asio::awaitable<std::string> test_candidate_pair(std::string tube_id, std::string address, std::string port);

// Starts the check of one incoming candidate line (eight words or more)
// detached on `ex`; false when it was not started (verbose off, too few
// words, or the bound reached).
bool start_candidate_pair_test(const asio::any_io_executor& ex, const std::string& tube_id,
                               const std::string& conversation, const std::string& candidate);

struct CandidatePairCheckStats {
    std::uint64_t started = 0;
    std::uint64_t skipped_at_bound = 0;
    std::size_t running = 0;
    std::size_t peak = 0;
};
CandidatePairCheckStats candidate_pair_check_stats();

}  // namespace nqw::webrtc
