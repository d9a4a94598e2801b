// The data channel's state notifications and the task that follows them.
#include <fmt/format.h>

#include "channel/core.hpp"
#include "channel/backends/conn.hpp"
#include "channel/message_pipe.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kStateMonitorProto = "norvel_qel_webrtc::channel::protocol";
}  // namespace

namespace {
// One state the data channel reached; the monitor ends with a final one.
struct StateChange {
    std::string text;
    bool is_final = false;
};

struct StateNote {
    StateChange change;
    std::string channel_id;
    std::string conversation_id;
    core::QueueTx<StateChange> tx;
    const char* what;
};

// Takes one heap record so that nothing the task reads lives in its caller.
asio::awaitable<void> notify_channel_state(std::shared_ptr<StateNote> note) {
    StateChange change = note->change;
    if (!co_await note->tx.async_send(std::move(change)))
        NQW_WARN(kStateMonitorProto, "Failed to send {} state notification (channel_id: {}, conversation_id: {}, error: {})", note->what,
                 note->channel_id, note->conversation_id, "channel closed");
}

void spawn_note(const asio::any_io_executor& ex, TaskList& tasks, StateChange change, const std::string& cid,
                const std::string& conv, const core::QueueTx<StateChange>& tx, const char* what) {
    // A monitor that already stopped is seen at once: the warning must not
    // depend on the note task running before the channel winds its tasks up.
    if (tx.is_closed()) {
        NQW_WARN(kStateMonitorProto, "Failed to send {} state notification (channel_id: {}, conversation_id: {}, error: {})", what, cid,
                 conv, "channel closed");
        return;
    }
    auto note = std::make_shared<StateNote>(StateNote{std::move(change), cid, conv, tx, what});
    tasks.push(core::TaskHandle::spawn(ex, notify_channel_state(std::move(note))));
}

asio::awaitable<void> webrtc_state_monitor_task(core::QueueRx<StateChange> rx, std::string last, std::string channel_id,
                                                std::string conversation_id) {
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) co_return;
        if (next->text != last) {
            NQW_DEBUG(kStateMonitorProto, "Endpoint WebRTC state changed: {} -> {} (channel_id: {}, conversation_id: {})", last, next->text, channel_id, conversation_id);
            last = next->text;
        }
        if (next->is_final) {
            // Closed before the line, so a notice that follows the line is
            // refused at once and warns, whether or not its task runs.
            rx.close();
            NQW_DEBUG(kStateMonitorProto, "Endpoint WebRTC state, stopping state monitoring task. (channel_id: {}, conversation_id: {}, state: {})", channel_id, conversation_id, next->text);
            co_return;
        }
    }
}
}  // namespace

void Channel::setup_state_monitoring() {
    if (!pipe_) return;
    std::string initial = pipe_closing_->load() ? "Closed" : pipe_state_name(pipe_->ready_state());
    auto [tx, rx] = core::make_queue<StateChange>(8);
    auto ex = executor_;
    auto cid = channel_id_;
    auto conv = conversation_id_;
    auto tasks = notification_tasks_;
    pipe_->on_open([ex, cid, conv, tx, tasks, open = pipe_open_, unexpected = unexpected_close_] {
        open->store(true);
        unexpected->store(false);
        spawn_note(ex, *tasks, StateChange{"Open"}, cid, conv, tx, "open");
    });
    pipe_->on_close([ex, cid, conv, tx, tasks, slot = inbound_slot_, closing_ = closing_, unexpected = unexpected_close_,
                    guacd = active_protocol_ == ActiveProtocol::Guacd] {
        if (slot) {
            core::QueueTx<Bytes> taken;
            {
                std::lock_guard lock(slot->m);
                taken = std::move(slot->tx);
                slot->tx = core::QueueTx<Bytes>();
            }
        }
        spawn_note(ex, *tasks, StateChange{"Closed", true}, cid, conv, tx, "close");
        if (guacd && !closing_->load()) unexpected->store(true);
    });
    pipe_->on_error([ex, cid, conv, tx, tasks](std::string error) {
        spawn_note(ex, *tasks, StateChange{fmt::format("Error: {}", error), true}, cid, conv, tx, "error");
    });
    auto monitor = webrtc_state_monitor_task(std::move(rx), initial, cid, conv);
    core::spawn_logged(ex, core::RunsOn::Executor, std::move(monitor), kStateMonitorProto, "Data channel state monitor");
    NQW_DEBUG(kStateMonitorProto, "Channel WebRTC state change monitoring set up. (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
}

}  // namespace nqw::channel
