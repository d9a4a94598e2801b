#pragma once
// The host's entry to tubes. Its methods are added as the registry lands.
#include <pybind11/pybind11.h>

namespace nqw::python {

namespace py = pybind11;

struct PyTubeRegistry {};

// The class object, built once per process on first use.
py::object tube_registry_class(py::handle module);

}  // namespace nqw::python
