#pragma once
// Judges a local SDP by its ICE candidate lines: counts by type, one detail
// per candidate, three sentences and an overall assessment.
#include <string>

#include <nlohmann/json.hpp>

namespace nqw::connectivity {

// `relay_credentials`: TURN credentials were configured for the gathering.
nlohmann::json analyze_sdp_candidates(const std::string& sdp, bool relay_credentials);

}  // namespace nqw::connectivity
