#include "python/signal_handler.hpp"

namespace nqw::python {

namespace {
constexpr std::string_view kSignalHandlerTarget = "norvel_qel_webrtc::python::signal_handler";

void deliver(const std::string& tube_id, const SignalMessage& m, py::handle callback) {
    PythonSection gil;
    if (!gil.entered()) return;
    py::dict d;
    const std::pair<const char*, const std::string*> entries[] = {
        {"tube_id", &m.tube_id},
        {"kind", &m.kind},
        {"data", &m.data},
        {"conversation_id", &m.conversation_id},
        {"signal_id", &m.signal_id},
    };
    for (auto& [key, value] : entries) {
        try {
            d[key] = py::str(*value);
        } catch (py::error_already_set& e) {
            NQW_WARN(kSignalHandlerTarget, "Failed to set '{}' in signal dict for {}: {}", key, tube_id,
                     python_error_text(e));
            NQW_WARN(kSignalHandlerTarget,
                     "Skipping Python callback for tube {}, due to error setting dict items for "
                     "signal {}",
                     tube_id, m.kind);
            return;
        }
    }
    // Raw call: the error is fetched and released here, under this section.
    PyObject* result = PyObject_CallOneArg(callback.ptr(), d.ptr());
    if (result) {
        Py_DECREF(result);
        return;
    }
    FetchedPythonError error;
    bool quiet = error.matches(PyExc_KeyError) && (m.kind == "disconnect" || m.kind == "channel_closed");
    if (!quiet)
        NQW_WARN(kSignalHandlerTarget, "Error in Python signal kind:{} callback for tube {}: {}: ", m.kind,
                 tube_id, error.text());
}
}  // namespace

asio::awaitable<void> signal_handler_task(std::string tube_id,
                                          core::QueueRx<SignalMessage> rx,
                                          std::shared_ptr<GilSafeObject> callback) {
    NQW_DEBUG(kSignalHandlerTarget, "Signal handler task started for tube_id: {}", tube_id);
    std::int32_t count = 0;
    while (auto m = co_await rx.recv()) {
        ++count;
        if (!python_usable()) continue;
        try {
            deliver(tube_id, *m, callback->get());
        } catch (...) {
            // A failed delivery costs only this signal.
        }
    }
    if (count > 0)
        NQW_DEBUG(kSignalHandlerTarget, "Signal handler task for tube {} completed normally after processing {} signals",
                  tube_id, count);
    else
        NQW_WARN(kSignalHandlerTarget,
                 "Signal handler task FOR TUBE {} IS TERMINATING (processed {} signals) because "
                 "MPSC channel receive loop ended.",
                 tube_id, count);
}

void spawn_signal_handler_task(const core::RuntimeRef& rt, std::string tube_id,
                               core::QueueRx<SignalMessage> rx, py::object callback) {
    ensure_exit_guard();
    auto cb = std::make_shared<GilSafeObject>(std::move(callback));
    rt->spawn(signal_handler_task(std::move(tube_id), std::move(rx), std::move(cb)));
}

}  // namespace nqw::python
