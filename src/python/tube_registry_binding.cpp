#include "python/tube_registry_binding.hpp"

namespace nqw::python {

py::object tube_registry_class(py::handle module) {
    static py::object* cls = nullptr;  // lives for the process
    if (cls) return *cls;
    py::class_<PyTubeRegistry> c(module, "PyTubeRegistry",
                                 "Registry of WebRTC tubes: creates, drives and closes them.");
    c.def(py::init<>());
    cls = new py::object(c);
    return *cls;
}

}  // namespace nqw::python
