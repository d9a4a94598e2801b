#include "python/py_registry_methods.hpp"

namespace nqw::python {

void add_capacity_methods(py::class_<PyTubeRegistry>&) {}

}  // namespace nqw::python
