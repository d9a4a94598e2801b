#include "python/tube_registry_binding.hpp"

#include "python/connectivity_binding.hpp"
#include "python/outbound_queue.hpp"

namespace nqw::python {

py::object tube_registry_class(py::handle module) {
    static py::object* cls = nullptr;  // lives for the process
    if (cls) return *cls;
    py::class_<PyTubeRegistry> c(module, "PyTubeRegistry",
                                 "Registry of WebRTC tubes: creates, drives and closes them.");
    c.def(py::init<>());
    {
        py::options opts;
        opts.disable_function_signatures();
        c.def(
            "send_handler_data",
            [](PyTubeRegistry&, const std::string& conversation_id, std::uint32_t conn_no,
               const py::bytes& data) { send_handler_data(conversation_id, conn_no, data); },
            py::arg("conversation_id"), py::arg("conn_no"), py::arg("data"), kSendHandlerDataDoc);
    }
    add_connectivity_methods(c);
    cls = new py::object(c);
    return *cls;
}

}  // namespace nqw::python
