#pragma once
// How many data channels a tube takes from the far end.
#include <cstddef>

namespace nqw::tube {

inline constexpr const char* kMaxDataChannelsEnv = "NORVEL_GATEWAY_MAX_DATA_CHANNELS_PER_TUBE";
inline constexpr std::size_t kDefaultMaxDataChannels = 1024;

// Data channels a tube holds at once (closed ones do not count), read from
// NORVEL_GATEWAY_MAX_DATA_CHANNELS_PER_TUBE at each call; 0 or unparsable
// gives the default.
std::size_t max_data_channels_per_tube();

}  // namespace nqw::tube
