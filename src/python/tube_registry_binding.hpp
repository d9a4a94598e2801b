#pragma once
// The host's entry to tubes. An instance owns nothing: every tube, map,
// queue and task it reaches is process-global, so all instances see the
// same system.
#include <pybind11/pybind11.h>

#include <atomic>

namespace nqw::python {

namespace py = pybind11;

struct PyTubeRegistry {
    // Set by the explicit clean-ups; never reset.
    std::atomic<bool> explicit_cleanup_done{false};
};

// The class object, built once per process on first use.
py::object tube_registry_class(py::handle module);

}  // namespace nqw::python
