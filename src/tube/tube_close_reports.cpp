// "connection_close" reports to the router: one from the channel run task
// when a channel ends, one from each data channel's close event.
#include "core/logger.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

bool is_tube_test_config(const std::string& qzv_config) {
    static constexpr std::string_view kMarker = "TEST_MODE_QZV_CONFIG_";
    return qzv_config.size() > 20 && std::string_view(qzv_config).substr(0, kMarker.size()) == kMarker;
}

std::string qzv_config_for_log(const std::string& qzv_config) {
    static constexpr std::size_t kShown = 21;
    if (qzv_config.size() <= kShown) return qzv_config;
    // Not `substr() + "..."`: GCC 12 warns falsely on it (-Warray-bounds).
    return fmt::format("{}...", std::string_view(qzv_config).substr(0, kShown));
}

asio::awaitable<Result<bool>> send_connection_close_callback(std::shared_ptr<Tube> tube, std::string name) {
    const std::string& conv = tube->conversation_or_dash();
    const std::optional<ChannelMetadata> found = tube->channel_metadata(name);
    const bool recording = found && found->recording_enabled;
    if (recording) {
        NQW_DEBUG(kTubeTarget, "Skipping connection_close callback - recordings are enabled for this channel (tube_id: {}, conversation_id: {}, channel_name: {})",
                  tube->id, conv, name);
        co_return true;
    }
    const TubeStatus status = tube->get_status();
    if (status == TubeStatus::Failed || status == TubeStatus::Closing || status == TubeStatus::Closed) {
        NQW_DEBUG(kTubeTarget, "Skipping connection_close callback - tube already closed/closing/failed (tube_id: {}, conversation_id: {}, channel_name: {}, status: {})",
                  tube->id, conv, name, status);
        co_return true;
    }
    if (tube->is_server_mode) co_return true;
    auto entry = tube->channel_metadata(name);
    if (!entry) {
        NQW_DEBUG(kTubeTarget, "Channel not found when trying to send connection_close callback (tube_id: {}, conversation_id: {}, channel_name: {})",
                  tube->id, conv, name);
        co_return false;
    }
    if (!entry->callback_token || !entry->qzv_config) {
        NQW_WARN(kTubeTarget, "Channel missing qzv_config or callback_token for connection_close callback (tube_id: {}, conversation_id: {}, channel_name: {})",
                 tube->id, conv, name);
        co_return false;
    }
    if (is_tube_test_config(*entry->qzv_config)) {
        NQW_DEBUG(kTubeTarget, "TEST MODE: Skipping connection_close callback (tube_id: {}, conversation_id: {}, channel_name: {})",
                  tube->id, conv, name);
        co_return true;
    }
    NQW_DEBUG(kTubeTarget, "Sending connection_close callback to router (tube_id: {}, conversation_id: {}, channel_name: {})",
              tube->id, conv, name);
    auto services = tube_services();  // the hook lives until the post ends
    auto post = services.post_connection_state(*entry->qzv_config, "connection_close", *entry->callback_token,
                                                      true, entry->client_version);
    auto st = co_await std::move(post);
    if (st.ok()) {
        NQW_DEBUG(kTubeTarget, "Connection close callback sent successfully (tube_id: {}, conversation_id: {}, channel_name: {})",
                  tube->id, conv, name);
        co_return true;
    }
    NQW_ERROR(kTubeTarget, "Error sending connection close callback: {} (tube_id: {}, conversation_id: {}, channel_name: {})",
              st.error().message, tube->id, conv, name);
    co_return Result<bool>::err(fmt::format("Failed to send connection close callback: {}", st.error().message));
}

asio::awaitable<Status> report_connection_close(std::string qzv_config, std::string callback_token,
                                                std::string client_version, std::string tube_id,
                                                std::string conversation_id) {
    if (is_tube_test_config(qzv_config)) {
        NQW_DEBUG(kTubeTarget, "TEST MODE: Skipping report_connection_close for qzv_config: {} (tube_id: {}, conversation_id: {})",
                  qzv_config_for_log(qzv_config), tube_id, conversation_id);
        co_return Status{};
    }
    NQW_DEBUG(kTubeTarget, "Sending connection close callback to router (tube_id: {}, conversation_id: {})", tube_id,
              conversation_id);
    auto services = tube_services();  // the hook lives until the post ends
    auto post = services.post_connection_state(qzv_config, "connection_close", callback_token, true,
                                                      client_version);
    auto st = co_await std::move(post);
    if (st.ok()) {
        NQW_DEBUG(kTubeTarget, "Connection close callback sent successfully (tube_id: {}, conversation_id: {})", tube_id,
                  conversation_id);
        co_return Status{};
    }
    NQW_ERROR(kTubeTarget, "Error sending connection close callback: {} (tube_id: {}, conversation_id: {})",
              st.error().message, tube_id, conversation_id);
    co_return st;
}

asio::awaitable<void> report_data_channel_close(std::string label, std::string qzv_config,
                                                std::string callback_token, std::string client_version,
                                                std::shared_ptr<Tube> tube) {
    const std::string conv = tube->conversation_or_dash();
    NQW_INFO(kTubeTarget, "Data channel '{}' closed (tube_id: {}, conversation_id: {})", label, tube->id, conv);
    if (tube->is_server_mode) co_return;
    auto op = report_connection_close(std::move(qzv_config), std::move(callback_token), std::move(client_version),
                                      tube->id, conv);
    auto st = co_await std::move(op);
    if (!st.ok())
        NQW_ERROR(kTubeTarget, "Failed to report connection close: {} (tube_id: {}, conversation_id: {})",
                  st.error().message, tube->id, conv);
}

}  // namespace nqw::tube
