#pragma once
// What the router reports about one channel need after the channel is gone,
// kept by the tube under the channel name.
#include <optional>
#include <string>

#include "channel/settings.hpp"

namespace nqw::tube {

struct ChannelMetadata {
    std::string client_version;
    std::optional<std::string> callback_token;
    std::optional<std::string> qzv_config;
    bool recording_enabled = false;
};

// True only for a JSON boolean true under guacd_params.recordingenabled.
bool recording_enabled_in(const channel::SettingsMap& protocol_settings);

ChannelMetadata make_channel_metadata(std::string client_version, std::optional<std::string> callback_token,
                                      std::optional<std::string> qzv_config,
                                      const channel::SettingsMap& protocol_settings);

}  // namespace nqw::tube
