#include "python/py_registry_methods.hpp"

namespace nqw::python {

void add_router_methods(py::class_<PyTubeRegistry>&) {}

}  // namespace nqw::python
