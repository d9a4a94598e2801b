#pragma once
// The one outbound queue of host-handled connections, which its task fans
// out to one lane per conversation. The slot keeps the
// first sender offered for as long as its queue is open; once the queue's
// task is gone (a runtime shutdown stops it) the next offer takes its place.
// The host's sends never wait, so a handler callback can send without
// blocking on the task that drains the queue.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/handlers/host_handler.hpp"
#include "core/result.hpp"

namespace nqw::python {

namespace py = pybind11;

using OutboundTx = core::QueueTx<channel::HandlerOutboundMessage>;

class OutboundSenderSlot {
public:
    OutboundSenderSlot() = default;
    OutboundSenderSlot(const OutboundSenderSlot&) = delete;
    OutboundSenderSlot& operator=(const OutboundSenderSlot&) = delete;

    // Keeps the sender it holds while that queue is open; a later one is then
    // dropped at once (false), which closes its queue when it was that
    // queue's only sender. A sender whose queue has closed is replaced.
    bool offer(OutboundTx tx);
    bool is_set() const noexcept { return tx_.load(std::memory_order_acquire) != nullptr; }
    // Queues behind what is there, without waiting; otherwise the error is
    // "Outbound sender not initialized", "Outbound channel closed" or
    // "Outbound queue full" (the shared queue, or the conversation's own
    // places), checked in that order.
    Status try_queue(channel::HandlerOutboundMessage msg) const;
    // A sender on the queue it holds; empty when none was offered.
    OutboundTx sender() const;

private:
    std::atomic<std::shared_ptr<const OutboundTx>> tx_;
    std::shared_ptr<channel::OutboundPlaces> places_ = std::make_shared<channel::OutboundPlaces>();
};

// The process's slot; never cleared.
OutboundSenderSlot& outbound_sender();

// PyTubeRegistry.send_handler_data: queues a copy of `data` for `conn_no` of
// the conversation; RuntimeError "Failed to queue handler data: ..." when it
// cannot. Called with the interpreter lock held.
void send_handler_data(const std::string& conversation_id, std::uint32_t conn_no,
                       const py::bytes& data);

inline constexpr const char* kSendHandlerDataDoc =
    "send_handler_data($self, conversation_id, conn_no, data)\n--\n\n"
    "Send data from Python handler to WebRTC for forwarding to the remote peer\n\n"
    "Used in PythonHandler protocol mode where Python code processes data.\n\n"
    "**NON-BLOCKING**: the message is queued for asynchronous sending and the call returns at\n"
    "once, so it cannot deadlock when called from inside a callback that the handler task\n"
    "invoked.\n\n"
    "Args:\n"
    "    conversation_id: The conversation whose channel carries the data\n"
    "    conn_no: The virtual connection number\n"
    "    data: The data to send (as bytes)\n\n"
    "Returns:\n"
    "    None when the message was queued; raises RuntimeError when the outbound queue is not\n"
    "    initialized or full";

}  // namespace nqw::python
