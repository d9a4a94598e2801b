#pragma once
// The connectivity-test methods of PyTubeRegistry: running the test and
// rendering its result as text.
#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include "python/tube_registry_binding.hpp"

namespace nqw::python {

void add_connectivity_methods(py::class_<PyTubeRegistry>& cls);

// A JSON value as Python sees the test result (null -> nothing).
py::object json_to_python(const nlohmann::json& v);

}  // namespace nqw::python
