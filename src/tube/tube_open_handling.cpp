// What follows a data channel's opening: the tube becomes Ready and the
// opening is reported to the router; and the close handler that reports its
// closing.
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"

namespace nqw::tube {

namespace {
constexpr std::chrono::seconds kOpenWait{60};
}

asio::awaitable<void> setup_data_channel_handlers(OpenHandlingArgs a) {
    const std::string& conv = webrtc::or_dash(a.conversation_id);
    NQW_DEBUG(kTubeTarget, "[SETUP_DATA_CHANNEL_HANDLERS] Task started - waiting for channel open (tube_id: {}, conversation_id: {}, label: {})",
              a.tube_id, conv, a.label);
    auto wait = a.data_channel->wait_for_channel_open(std::chrono::milliseconds(kOpenWait));
    auto opened = co_await std::move(wait);
    if (!opened) {
        NQW_DEBUG(kTubeTarget, "Data channel '{}' closed before opening (expected during cleanup): {} (tube_id: {}, conversation_id: {})",
                  a.label, opened.error().message, a.tube_id, conv);
        co_return;
    }
    if (!opened.value()) {
        NQW_WARN(kTubeTarget, "Data channel '{}' did not open (closed or timed out) (tube_id: {}, conversation_id: {})",
                 a.label, a.tube_id, conv);
        co_return;
    }
    NQW_INFO(kTubeTarget, "Data channel '{}' opened, setting tube status to Ready (tube_id: {}, conversation_id: {})",
             a.label, a.tube_id, conv);
    a.tube->set_status(TubeStatus::Ready);
    NQW_INFO(kTubeTarget, "Tube status changed to Ready (tube_id: {}, conversation_id: {}, label: {})", a.tube_id, conv,
             a.label);
    auto report = report_connection_open(a);
    auto st = co_await std::move(report);
    if (!st.ok())
        NQW_ERROR(kTubeTarget, "Failed to report connection open: {} (tube_id: {}, conversation_id: {})",
                  st.error().message, a.tube_id, conv);
}

asio::awaitable<Status> report_connection_open(OpenHandlingArgs a) {
    if (a.tube->is_server_mode) co_return Status{};
    const std::string& conv = webrtc::or_dash(a.conversation_id);
    if (is_tube_test_config(a.qzv_config)) {
        NQW_DEBUG(kTubeTarget, "TEST MODE: Skipping report_connection_open for qzv_config: {} (tube_id: {}, conversation_id: {})",
                  qzv_config_for_log(a.qzv_config), a.tube_id, conv);
        co_return Status{};
    }
    NQW_DEBUG(kTubeTarget, "Sending connection open callback to router (tube_id: {}, conversation_id: {})", a.tube_id,
              conv);
    auto services = tube_services();  // the hook lives until the post ends
    auto post = services.post_connection_state(a.qzv_config, "connection_open", a.callback_token,
                                                      std::nullopt, a.client_version);
    auto st = co_await std::move(post);
    if (st.ok()) {
        NQW_DEBUG(kTubeTarget, "Connection open callback sent successfully (tube_id: {}, conversation_id: {})",
                  a.tube_id, conv);
        co_return Status{};
    }
    NQW_ERROR(kTubeTarget, "Error sending connection open callback: {} (tube_id: {}, conversation_id: {})",
              st.error().message, a.tube_id, conv);
    co_return Status::err(fmt::format("Failed to send connection open callback: {}", st.error().message));
}

asio::awaitable<void> setup_task_monitor(std::string tube_id, std::optional<std::string> conversation_id,
                                         std::string label, core::TaskHandle task, SpawnedTaskTx spawned_task_tx) {
    auto join = task.join_for(std::chrono::hours(24 * 365));
    auto r = co_await std::move(join);
    const std::string& conv = webrtc::or_dash(conversation_id);
    if (r.outcome == core::TaskHandle::Outcome::Failed)
        NQW_ERROR(kTubeTarget, "[SETUP_DATA_CHANNEL_HANDLERS] Task PANICKED or was cancelled: {} (tube_id: {}, conversation_id: {}, label: {})",
                  r.error, tube_id, conv, label);
    else if (log::is_verbose_logging())
        NQW_DEBUG(kTubeTarget, "[SETUP_DATA_CHANNEL_HANDLERS] Task completed normally (tube_id: {}, conversation_id: {}, label: {})",
                  tube_id, conv, label);
    // A closed queue means nobody counts any more.
    (void)spawned_task_tx.try_send(SpawnedTaskDone{});
}

void start_open_handling(OpenHandlingArgs args) {
    auto ex = args.tube->executor();
    std::string tube_id = args.tube_id;
    std::optional<std::string> conv = args.conversation_id;
    std::string label = args.label;
    SpawnedTaskTx tx = args.tube->spawned_task_tx();
    auto task = core::TaskHandle::spawn(ex, setup_data_channel_handlers(std::move(args)));
    core::spawn_logged(ex, core::RunsOn::NewStrand,
                       setup_task_monitor(std::move(tube_id), std::move(conv), std::move(label), std::move(task),
                                          std::move(tx)),
                       kTubeTarget, "Data channel task monitor");
}

std::function<void()> data_channel_close_handler(std::string label, std::string qzv_config, std::string callback_token,
                                                 std::string client_version, std::shared_ptr<Tube> tube) {
    // The stack's close event must not wait: the report runs as a task.
    // Held weakly: the data channel's handler must not keep its tube alive.
    std::weak_ptr<Tube> weak = tube;
    auto ex = tube->executor();
    return [=] {
        auto t = weak.lock();
        if (!t) return;
        core::spawn_logged(ex, core::RunsOn::NewStrand,
                           report_data_channel_close(label, qzv_config, callback_token, client_version, std::move(t)),
                           kTubeTarget, "Data channel close report");
    };
}

}  // namespace nqw::tube
