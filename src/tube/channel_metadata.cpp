#include "tube/channel_metadata.hpp"

namespace nqw::tube {

bool recording_enabled_in(const channel::SettingsMap& protocol_settings) {
    auto it = protocol_settings.find("guacd_params");
    if (it == protocol_settings.end() || !it->second.is_object()) return false;
    auto flag = it->second.find("recordingenabled");
    if (flag == it->second.end() || !flag->is_boolean()) return false;
    return flag->get<bool>();
}

ChannelMetadata make_channel_metadata(std::string client_version, std::optional<std::string> callback_token,
                                      std::optional<std::string> qzv_config,
                                      const channel::SettingsMap& protocol_settings) {
    return ChannelMetadata{std::move(client_version), std::move(callback_token), std::move(qzv_config),
                           recording_enabled_in(protocol_settings)};
}

}  // namespace nqw::tube
