#pragma once
// The registry's creation figures as check_capacity returns them, with the
// load percentage and the back-off the host should apply.
#include <pybind11/pybind11.h>

#include "registry/tube_registry.hpp"

namespace nqw::python {

namespace py = pybind11;

py::dict capacity_dict(const registry::RegistryMetrics& m);

}  // namespace nqw::python
