#include "python/outbound_queue.hpp"

#include <stdexcept>

#include "core/logger.hpp"
#include "python/tube_registry_binding.hpp"

namespace nqw::python {


bool OutboundSenderSlot::offer(OutboundTx tx) {
    auto held = tx_.load(std::memory_order_acquire);
    if (held && !held->is_closed()) return false;  // `tx` goes with this frame
    auto candidate = std::make_shared<const OutboundTx>(std::move(tx));
    // Exactly one of concurrent offers replaces what it saw.
    return tx_.compare_exchange_strong(held, std::move(candidate), std::memory_order_acq_rel);
}

Status OutboundSenderSlot::try_queue(channel::HandlerOutboundMessage msg) const {
    auto tx = tx_.load(std::memory_order_acquire);
    if (!tx) return Status::err("Outbound sender not initialized");
    if (tx->is_closed()) return Status::err("Outbound channel closed");
    msg.place = places_->take(msg.conversation_id);
    if (!msg.place) return Status::err("Outbound queue full");
    switch (tx->try_send(std::move(msg))) {
        case core::SendResult::Sent: return {};
        case core::SendResult::Closed: return Status::err("Outbound channel closed");
        case core::SendResult::Full: return Status::err("Outbound queue full");
    }
    return Status::err("Outbound channel closed");
}

OutboundTx OutboundSenderSlot::sender() const {
    auto tx = tx_.load(std::memory_order_acquire);
    return tx ? *tx : OutboundTx{};
}

OutboundSenderSlot& outbound_sender() {
    static auto* slot = new OutboundSenderSlot;  // lives for the process
    return *slot;
}

void send_handler_data(const std::string& conversation_id, std::uint32_t conn_no,
                       const py::bytes& data) {
    char* buf = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw py::error_already_set();
    if (conn_no == 0) {
        // Connection 0 carries the channel's control messages, never host data.
        NQW_ERROR(kBindingTarget, "send_handler_data: Refused conn_no 0 (conversation_id: {})", conversation_id);
        throw std::runtime_error("Failed to queue handler data: conn_no 0 is the control connection");
    }
    NQW_DEBUG(kBindingTarget, "send_handler_data called (conversation_id: {}, conn_no: {}, data_len: {})",
              conversation_id, conn_no, len);
    channel::HandlerOutboundMessage msg{
        conversation_id, conn_no,
        Bytes::copy_from(std::span(reinterpret_cast<const std::uint8_t*>(buf), std::size_t(len)))};
    auto st = outbound_sender().try_queue(std::move(msg));
    if (!st) {
        NQW_ERROR(kBindingTarget, "send_handler_data: Failed to queue message (conversation_id: {}, error: {})",
                  conversation_id, st.message());
        throw std::runtime_error("Failed to queue handler data: " + st.message());
    }
    NQW_DEBUG(kBindingTarget,
              "send_handler_data: Message queued successfully (conversation_id: {}, conn_no: {}, bytes: {})",
              conversation_id, conn_no, len);
}

}  // namespace nqw::python
