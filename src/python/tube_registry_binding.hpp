#pragma once
// The host's entry to tubes. An instance owns nothing: every tube, map,
// queue and task it reaches is process-global, so all instances see the
// same system.
#include <pybind11/pybind11.h>

#include <atomic>
#include <string_view>

namespace nqw::python {

namespace py = pybind11;

// Log target of the class's methods.
inline constexpr std::string_view kBindingTarget = "norvel_qel_webrtc::python::tube_registry_binding";

struct PyTubeRegistry {
    // Set by the explicit clean-ups; never reset.
    std::atomic<bool> explicit_cleanup_done{false};
};

// The class object, built once per process on first use.
py::object tube_registry_class(py::handle module);

}  // namespace nqw::python
