#pragma once
// Completes a finished test's record: the overall result, recommendations,
// DNS troubleshooting and the command lines IT staff can try by hand.
#include <string>

#include "connectivity/test_record.hpp"

namespace nqw::connectivity {

// `server` must already be a checked host text: it goes into command lines.
ResultRecord build_connectivity_report(Clock::time_point start, ResultRecord results, const std::string& server,
                                       bool use_turn);

}  // namespace nqw::connectivity
