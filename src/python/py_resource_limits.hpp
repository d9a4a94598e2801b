#pragma once
// The resource limits as the host reads and changes them: thirteen keys,
// durations in whole seconds, absent values as None.
#include <pybind11/pybind11.h>

#include "core/resource_manager.hpp"

namespace nqw::python {

namespace py = pybind11;

py::dict resource_limits_dict(const core::ResourceLimits& limits);

// `current` with every one of the thirteen keys that `config` holds applied.
// The first value that does not convert raises TypeError or OverflowError;
// other keys are not looked at.
core::ResourceLimits apply_resource_limits(core::ResourceLimits current, const py::dict& config);

}  // namespace nqw::python
