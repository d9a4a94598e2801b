// The data channel's state notifications: one task hands them on in order
// to the monitor that follows them.
#include <fmt/format.h>

#include "channel/channel.hpp"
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
    const char* what;  // names the note in its warning
};

// What the handlers share: the notes' one way to the monitor.
struct StateNoteSink {
    std::string channel_id;
    std::string conversation_id;
    core::QueueTx<StateChange> tx;  // the monitor's queue, to see at once that it stopped
    core::QueueTx<StateNote> intake;
};

void warn_note_refused(const std::string& cid, const std::string& conv, const char* what) {
    NQW_WARN(kStateMonitorProto, "Failed to send {} state notification (channel_id: {}, conversation_id: {}, error: {})", what, cid,
             conv, "channel closed");
}

// The one task that hands a channel's notes to the monitor, in the order the
// data channel raised them; it waits while the monitor's queue is full, which
// a handler on the stack's thread must not.
asio::awaitable<void> notify_channel_state(core::QueueRx<StateNote> intake, core::QueueTx<StateChange> tx, std::string channel_id,
                                           std::string conversation_id) {
    for (;;) {
        auto next = co_await intake.recv();
        if (!next) co_return;
        const char* what = next->what;
        const bool sent = co_await tx.async_send(std::move(next->change));
        if (!sent) warn_note_refused(channel_id, conversation_id, what);
    }
}

void hand_on_note(const StateNoteSink& sink, StateChange change, const char* what) {
    // A monitor that already stopped is seen at once: the warning must not
    // depend on the note task running before the channel winds its tasks up.
    if (sink.tx.is_closed() || !sink.intake.send(StateNote{std::move(change), what}))
        warn_note_refused(sink.channel_id, sink.conversation_id, what);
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
    auto [intake_tx, intake_rx] = core::make_queue<StateNote>(0);
    auto ex = executor_;
    auto sink = std::make_shared<const StateNoteSink>(StateNoteSink{channel_id_, conversation_id_, tx, intake_tx});
    intake_tx.reset();  // the handlers' sink holds the only sender: the task ends with them
    pipe_->on_open([sink, open = pipe_open_, unexpected = unexpected_close_] {
        open->set();
        unexpected->store(false);
        hand_on_note(*sink, StateChange{"Open"}, "open");
    });
    pipe_->on_close([sink, slot = inbound_slot_, closing = closing_, unexpected = unexpected_close_,
                    guacd = active_protocol_ == ActiveProtocol::Guacd] {
        if (slot) {
            core::QueueTx<Bytes> taken;
            {
                std::lock_guard lock(slot->m);
                taken = std::move(slot->tx);
                slot->tx = core::QueueTx<Bytes>();
            }
        }
        hand_on_note(*sink, StateChange{"Closed", true}, "close");
        if (guacd && !closing.is_set()) unexpected->store(true);
    });
    pipe_->on_error([sink](std::string error) {
        hand_on_note(*sink, StateChange{fmt::format("Error: {}", error), true}, "error");
    });
    notification_tasks_->push(core::TaskHandle::spawn(ex, notify_channel_state(std::move(intake_rx), std::move(tx), channel_id_,
                                                                               conversation_id_)));
    auto monitor = webrtc_state_monitor_task(std::move(rx), initial, channel_id_, conversation_id_);
    core::spawn_logged(ex, core::RunsOn::Executor, std::move(monitor), kStateMonitorProto, "Data channel state monitor");
    NQW_DEBUG(kStateMonitorProto, "Channel WebRTC state change monitoring set up. (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
}

}  // namespace nqw::channel
