/*
 * Carries events of host-handled connections to a Python callback and starts the task that sends
 * the host's messages out. Events enter through the queue from make_handler_event_queue; the task
 * from spawn_handler_task drains it and hands batches to deliver_handler_batch, which turns them
 * into dicts and makes one call. The callback is held in a shared wrapper owned by the delivery
 * function, so it lives as long as that task needs it.
 */
#include "python/handler_task.hpp"

#include "core/logger.hpp"

namespace nqw::python {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::python::handler_task";

using channel::PythonHandlerEvent;

const char* type_of(PythonHandlerEvent::Kind k) {
    switch (k) {
        case PythonHandlerEvent::Kind::ConnectionOpened: return "connection_opened";
        case PythonHandlerEvent::Kind::Data: return "data";
        case PythonHandlerEvent::Kind::ConnectionClosed: return "connection_closed";
    }
    return "unknown";
}

// One event as a new dict (keys in the order the host relies on), or an
// empty object with the Python error pending.
py::object event_dict(const std::string& conversation_id, const PythonHandlerEvent& e) {
    auto d = py::reinterpret_steal<py::object>(PyDict_New());
    if (!d) return {};
    // Takes over the new reference in `raw`; the dict adds its own, so ours is dropped on return.
    // A null `raw` means its creation failed with the Python error pending. The && chains then
    // stop, so no further object is created while an error is pending.
    auto set = [&](const char* key, PyObject* raw) {
        auto v = py::reinterpret_steal<py::object>(raw);
        return v && PyDict_SetItemString(d.ptr(), key, v.ptr()) == 0;
    };
    bool ok = set("type", PyUnicode_FromString(type_of(e.kind))) &&
              set("conn_no", PyLong_FromUnsignedLong(e.conn_no)) &&
              set("conversation_id", PyUnicode_FromStringAndSize(conversation_id.data(),
                                                                 Py_ssize_t(conversation_id.size())));
    // The last key depends on the kind: `payload` exists only for data and `reason` only for a
    // close, so an opened event has just the three common keys.
    if (ok && e.kind == PythonHandlerEvent::Kind::Data)
        ok = set("payload", PyBytes_FromStringAndSize(reinterpret_cast<const char*>(e.payload.data()),
                                                      Py_ssize_t(e.payload.size())));
    if (ok && e.kind == PythonHandlerEvent::Kind::ConnectionClosed)
        ok = set("reason", PyLong_FromLong(code_of(e.reason)));
    if (!ok) return {};
    return d;
}

asio::awaitable<void> run_handler_task(std::string conversation_id, channel::HandlerEventRx rx,
                                       std::shared_ptr<GilSafeObject> callback) {
    // The callable lives in the delivery function, which goes with the task.
    channel::HandlerBatchDelivery deliver = [conversation_id, cb = std::move(callback)](
                                                std::vector<PythonHandlerEvent> batch) {
        return deliver_handler_batch(conversation_id, std::move(batch), cb->get());
    };
    // A separate copy, as the delivery function keeps its own for building the dicts.
    std::string id = conversation_id;
    co_await channel::handler_task(std::move(id), std::move(rx), std::move(deliver));
}

asio::awaitable<void> run_outbound_sender(std::string conversation_id,
                                          core::QueueRx<channel::HandlerOutboundMessage> rx,
                                          channel::OutboundLookup lookup) {
    co_await channel::outbound_sender_task(std::move(conversation_id), std::move(rx), std::move(lookup));
}
}  // namespace

// Three events give a list of three dicts and a single call; an empty batch would still call, with
// an empty list. One event that cannot be built fails the whole batch, so the callback never sees
// part of it.
Status deliver_handler_batch(const std::string& conversation_id, std::vector<PythonHandlerEvent> batch,
                             py::handle callback) {
    // Declared before every Python object here, so it is destroyed last and their references are
    // dropped with the lock still held.
    PythonSection gil;
    if (!gil.entered()) return Status::err("Python interpreter is shutting down");
    auto list = py::reinterpret_steal<py::object>(PyList_New(0));
    if (!list) return Status::err(take_python_error());
    for (const auto& e : batch) {
        py::object d = event_dict(conversation_id, e);
        if (!d || PyList_Append(list.ptr(), d.ptr()) != 0) return Status::err(take_python_error());
    }
    PyObject* result = PyObject_CallOneArg(callback.ptr(), list.ptr());
    // The return value is ignored: anything but a raised exception, even False, counts as success.
    if (result) {
        Py_DECREF(result);
        return {};
    }
    std::string text = take_python_error();
    NQW_WARN(kTarget, "Python handler callback error (conversation_id: {}): {}", conversation_id, text);
    return Status::err("Handler callback failed: " + text);
}

std::pair<channel::HandlerEventTx, channel::HandlerEventRx> make_handler_event_queue() {
    return core::make_queue<PythonHandlerEvent>(channel::HANDLER_QUEUE_CAPACITY);
}

void spawn_handler_task(const core::RuntimeRef& rt, std::string conversation_id, channel::HandlerEventRx rx,
                        py::object callback) {
    ensure_exit_guard();
    // Sharing one wrapper lets the delivery function be copied without touching the Python
    // reference count, which would need the interpreter lock.
    auto cb = std::make_shared<GilSafeObject>(std::move(callback));
    rt->spawn(run_handler_task(std::move(conversation_id), std::move(rx), std::move(cb)));
}

void start_outbound_sender(const core::RuntimeRef& rt, std::string conversation_id,
                           channel::OutboundLookup lookup, OutboundSenderSlot& slot) {
    auto queue = core::make_queue<channel::HandlerOutboundMessage>(channel::OUTBOUND_QUEUE_CAPACITY);
    // Both ends leave the local pair, and whatever a refused offer leaves in it dies on return, so
    // this function does not keep the task's queue open.
    slot.offer(std::move(queue.first));
    rt->spawn(run_outbound_sender(std::move(conversation_id), std::move(queue.second), std::move(lookup)));
}

}  // namespace nqw::python
