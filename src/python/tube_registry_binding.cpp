#include "python/tube_registry_binding.hpp"

#include "python/connectivity_binding.hpp"
#include "python/py_registry_methods.hpp"

namespace nqw::python {

namespace {
constexpr const char* kClassDoc =
    "PyTubeRegistry()\n--\n\n"
    "Thin layer over the native tube registry.\n\n"
    "The registry creates and manages the signal channels of its tubes itself and forwards\n"
    "every signal message to the tube's Python callback as a dictionary with the keys\n"
    "``tube_id``, ``kind`` (such as \"icecandidate\" or \"answer\"), ``data`` and\n"
    "``conversation_id``. All instances share the same process-wide tubes.\n\n"
    "Example:\n"
    "    registry = PyTubeRegistry()\n"
    "    def on_signal(signal):\n"
    "        print(signal[\"kind\"], signal[\"tube_id\"])\n"
    "    info = registry.create_tube(\n"
    "        conversation_id=\"conv-1\",\n"
    "        settings={\"conversationType\": \"tunnel\"},\n"
    "        trickle_ice=True,\n"
    "        callback_token=\"token\",\n"
    "        vrelay_server=\"relay.example.com\",\n"
    "        signal_callback=on_signal,\n"
    "    )";
}  // namespace

py::object tube_registry_class(py::handle module) {
    static py::object* cls = nullptr;  // lives for the process
    if (cls) return *cls;
    py::options opts;
    opts.disable_function_signatures();
    py::class_<PyTubeRegistry> c(module, "PyTubeRegistry", py::is_final(), kClassDoc);
    // Construction builds nothing; release touches nothing either: the tubes
    // are the process's, and only an explicit clean-up closes them.
    c.def(py::init<>(), "__init__($self, /)\n--\n\nCreate a handle on the process-wide tube registry");
    add_close_methods(c);
    add_creation_methods(c);
    add_signalling_methods(c);
    add_lookup_methods(c);
    add_connection_methods(c);
    add_router_methods(c);
    add_capacity_methods(c);
    add_connectivity_methods(c);
    add_stats_methods(c);
    add_metrics_methods(c);
    add_breaker_methods(c);
    // `__del__` stays an ordinary method: the binding layer's release of an
    // instance calls no finaliser, so a collected temporary closes nothing.
    auto* type = reinterpret_cast<PyTypeObject*>(c.ptr());
    // A handle on process-wide state: nothing to observe through a weak reference.
    type->tp_weaklistoffset = 0;
    PyType_Modified(type);
    cls = new py::object(c);
    return *cls;
}

}  // namespace nqw::python
