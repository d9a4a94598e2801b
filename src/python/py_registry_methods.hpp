#pragma once
// One registration function per method group of PyTubeRegistry; each lives
// in the file named after its group.
#include <pybind11/pybind11.h>

#include "python/tube_registry_binding.hpp"

namespace nqw::python {

void add_creation_methods(py::class_<PyTubeRegistry>& cls);
void add_close_methods(py::class_<PyTubeRegistry>& cls);
void add_signalling_methods(py::class_<PyTubeRegistry>& cls);
void add_connection_methods(py::class_<PyTubeRegistry>& cls);
void add_lookup_methods(py::class_<PyTubeRegistry>& cls);
void add_router_methods(py::class_<PyTubeRegistry>& cls);
void add_metrics_methods(py::class_<PyTubeRegistry>& cls);
void add_stats_methods(py::class_<PyTubeRegistry>& cls);
void add_capacity_methods(py::class_<PyTubeRegistry>& cls);
void add_breaker_methods(py::class_<PyTubeRegistry>& cls);

}  // namespace nqw::python
