// Acting on one conversation's channel inside a tube: closing it, and the
// host-handled connections (conn_no above 0) the host opens, feeds and
// closes itself.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/buffer_pool.hpp"
#include "core/close_reason.hpp"
#include "core/logger.hpp"
#include "python/outbound_queue.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/py_registry_methods.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"

namespace nqw::python {

namespace {
constexpr std::string_view kTubeTarget = "norvel_qel_webrtc::tube";

constexpr const char* kCloseConnectionDoc =
    "close_connection($self, connection_id, reason=None)\n--\n\n"
    "Close a specific connection on a tube\n\n"
    "Safe to call from inside a signal or handler callback (waits at most 10 s there).\n\n"
    "Args:\n"
    "    connection_id: The conversation ID whose channel is closed\n"
    "    reason: Optional close reason code; None closes with Unknown";
constexpr const char* kOpenHandlerDoc =
    "open_handler_connection($self, conversation_id, conn_no, connect_as_payload=None)\n--\n\n"
    "Open a virtual connection in PythonHandler protocol mode\n\n"
    "Used when Python handler wants to initiate a connection (e.g., guacd tunnel)\n\n"
    "Sends an OpenConnection control message to the far end (for example a gateway running\n"
    "the guacd protocol), which receives it before it establishes the backend connection.\n\n"
    "Args:\n"
    "    conversation_id: The conversation whose channel carries the connection\n"
    "    conn_no: The virtual connection number (not 0, the control connection)\n"
    "    connect_as_payload: Optional ConnectAs payload, passed on unchecked: the length of\n"
    "        the encrypted data (4 bytes), a 65-byte public key, a 12-byte nonce, then the\n"
    "        encrypted data\n\n"
    "Returns:\n"
    "    None once the message is sent; the far end sends ConnectionOpened when it is ready,\n"
    "    which arrives as a \"connection_opened\" handler event. Raises RuntimeError when the\n"
    "    conversation or its channel is not found or the send fails.";
constexpr const char* kCloseHandlerDoc =
    "close_handler_connection($self, conversation_id, conn_no, reason)\n--\n\n"
    "Close a virtual connection in PythonHandler protocol mode\n\n"
    "Used when Python handler wants to close a connection\n\n"
    "Args:\n"
    "    conversation_id: The conversation whose channel carries the connection\n"
    "    conn_no: The virtual connection number (not 0, the control connection)\n"
    "    reason: Optional close reason code (None closes with Normal)";

constexpr const char* kControlConnection = "conn_no 0 is the control connection";

// `v` big-endian, then `tail`; sized once, so nothing is inserted after.
std::vector<std::uint8_t> be32(std::uint32_t v, std::span<const std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> out(4 + tail.size());
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
    std::copy(tail.begin(), tail.end(), out.begin() + 4);
    return out;
}

// A control frame on connection 0, encoded for one data-channel send.
Bytes control_frame(channel::ControlMessage type, const std::vector<std::uint8_t>& data) {
    core::BufferPool pool;
    auto f = channel::Frame::new_control(static_cast<std::uint16_t>(type), data, pool);
    return f.encode_with_pool(pool);
}

asio::awaitable<Status> close_connection_op(std::string connection_id, CloseConnectionReason reason) {
    auto tube = registry::TubeRegistry::instance().get_tube_by_conversation_id(connection_id);
    if (!tube) co_return Status(Error{"Native layer: No tube found for connection ID: " + connection_id});
    tube->close_channel(connection_id, reason);
    co_return Status();
}

// The tube and data channel of a host-handled conversation.
struct HandlerTarget {
    registry::TubePtr tube;
    std::shared_ptr<tube::WebRTCDataChannel> dc;
};

Result<HandlerTarget> handler_target(const std::string& conversation_id, std::string_view what) {
    auto tube = registry::TubeRegistry::instance().get_tube_by_conversation_id(conversation_id);
    if (!tube) return Result<HandlerTarget>::err("No tube found for conversation ID: " + conversation_id);
    auto dc = tube->get_data_channel(conversation_id);
    if (!dc) return Result<HandlerTarget>::err(fmt::format("{}: Channel not found: {}", what, conversation_id));
    return HandlerTarget{tube, *dc};
}

asio::awaitable<Status> open_handler_op(std::string conversation_id, std::uint32_t conn_no,
                                        std::optional<std::vector<std::uint8_t>> payload) {
    constexpr std::string_view kWhat = "Failed to open handler connection";
    auto target = handler_target(conversation_id, kWhat);
    if (!target) co_return Status(target.error());
    const auto data = payload ? be32(conn_no, *payload) : be32(conn_no);
    if (payload) {
        NQW_DEBUG(kTubeTarget,
                  "Sending OpenConnection for conn_no {} with ConnectAs payload ({} bytes) on channel {} (tube_id: {}, "
                  "conversation_id: {})",
                  conn_no, payload->size(), conversation_id, target->tube->id, target->tube->conversation_or_dash());
    } else {
        NQW_DEBUG(kTubeTarget,
                  "Sending OpenConnection for conn_no {} (no payload) on channel {} (tube_id: {}, conversation_id: {})",
                  conn_no, conversation_id, target->tube->id, target->tube->conversation_or_dash());
    }
    auto st = co_await target->dc->send(control_frame(channel::ControlMessage::OpenConnection, data));
    if (!st) co_return Status(Error{fmt::format("{}: Failed to send OpenConnection frame: {}", kWhat, st.message())});
    co_return Status();
}

asio::awaitable<Status> close_handler_op(std::string conversation_id, std::uint32_t conn_no,
                                         CloseConnectionReason reason) {
    constexpr std::string_view kWhat = "Failed to close handler connection";
    auto target = handler_target(conversation_id, kWhat);
    if (!target) co_return Status(target.error());
    // Behind the host's data still in the outbound queue, never beside it.
    auto close_op = channel::send_host_close(outbound_sender().sender(), target->dc, conversation_id, conn_no, reason);
    auto outcome = co_await std::move(close_op);
    if (!outcome) co_return Status(Error{fmt::format("{}: Failed to send CloseConnection frame: {}", kWhat, outcome.message())});
    if (outcome.value() == channel::HostClose::StillQueued) {
        // Not a failure: the close leaves once the data ahead of it has.
        NQW_WARN(kTubeTarget,
                 "CloseConnection for conn_no {} still queued behind earlier data after {} ms; it is sent in its turn (channel: {}, tube_id: {}, conversation_id: {})",
                 conn_no, channel::HOST_CLOSE_LIMIT.count(), conversation_id, target->tube->id, target->tube->conversation_or_dash());
        co_return Status();
    }
    NQW_DEBUG(kTubeTarget,
              "Sent CloseConnection for conn_no {} with reason {} on channel {} (tube_id: {}, conversation_id: {})",
              conn_no, reason, conversation_id, target->tube->id, target->tube->conversation_or_dash());
    co_return Status();
}

void raise_if_failed(const Status& st) {
    if (!st) throw std::runtime_error(st.message());
}

// bytes, bytearray or a sequence of ints 0..255; never str.
std::vector<std::uint8_t> payload_bytes(py::handle o) {
    if (PyUnicode_Check(o.ptr())) throw py::type_error("connect_as_payload must be bytes, not str");
    if (PyBytes_Check(o.ptr())) {
        auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o.ptr()));
        return {p, p + PyBytes_GET_SIZE(o.ptr())};
    }
    if (PyByteArray_Check(o.ptr())) {
        auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o.ptr()));
        return {p, p + PyByteArray_GET_SIZE(o.ptr())};
    }
    if (!PySequence_Check(o.ptr())) throw py::type_error("connect_as_payload must be bytes or a sequence of ints");
    std::vector<std::uint8_t> out;
    for (auto item : py::reinterpret_borrow<py::sequence>(o)) {
        if (!PyLong_Check(item.ptr())) throw py::type_error("connect_as_payload items must be ints");
        const long v = PyLong_AsLong(item.ptr());
        if (v < 0 || v > 255) {
            PyErr_Clear();
            throw py::type_error("connect_as_payload items must be in range 0..255");
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}
}  // namespace

void add_connection_methods(py::class_<PyTubeRegistry>& c) {
    c.def(
        "close_connection",
        [](PyTubeRegistry&, const Text& connection_id, std::optional<U16> reason) {
            auto r = reason ? close_reason_or_unknown(*reason) : CloseConnectionReason::Unknown;
            raise_if_failed(run_callback_safe(close_connection_op(connection_id.value, r)));
        },
        py::arg("connection_id"), py::arg("reason") = py::none(), kCloseConnectionDoc);
    c.def(
        "send_handler_data",
        [](PyTubeRegistry&, const Text& conversation_id, U32 conn_no, const py::bytes& data) {
            send_handler_data(conversation_id.value, conn_no, data);
        },
        py::arg("conversation_id"), py::arg("conn_no"), py::arg("data"), kSendHandlerDataDoc);
    c.def(
        "open_handler_connection",
        [](PyTubeRegistry&, const Text& conversation_id, U32 conn_no, py::object connect_as_payload) {
            std::optional<std::vector<std::uint8_t>> payload;
            if (!connect_as_payload.is_none()) payload = payload_bytes(connect_as_payload);
            if (conn_no == 0) throw std::runtime_error(std::string("Failed to open handler connection: ") + kControlConnection);
            raise_if_failed(run_callback_safe(open_handler_op(conversation_id.value, conn_no, std::move(payload))));
        },
        py::arg("conversation_id"), py::arg("conn_no"), py::arg("connect_as_payload") = py::none(), kOpenHandlerDoc);
    c.def(
        "close_handler_connection",
        [](PyTubeRegistry&, const Text& conversation_id, U32 conn_no, std::optional<U16> reason) {
            if (conn_no == 0) throw std::runtime_error(std::string("Failed to close handler connection: ") + kControlConnection);
            auto r = reason ? close_reason_or_unknown(*reason) : CloseConnectionReason::Normal;
            raise_if_failed(run_callback_safe(close_handler_op(conversation_id.value, conn_no, r)));
        },
        py::arg("conversation_id"), py::arg("conn_no"), py::arg("reason"), kCloseHandlerDoc);
}

}  // namespace nqw::python
