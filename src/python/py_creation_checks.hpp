#pragma once
// create_tube's arguments that the binding layer's casters let through but
// the tube cannot use. They are refused at the call, naming the argument,
// instead of failing later on a runtime thread with a text the host cannot
// trace back to its call.
#include <optional>

#include <pybind11/pybind11.h>

#include "channel/settings.hpp"
#include "python/py_args.hpp"

namespace nqw::python {

namespace py = pybind11;

// TypeError unless each callback is None or callable.
void check_creation_callbacks(const py::object& signal_callback, const py::object& handler_callback);

// RuntimeError for an empty `tube_id` and, on the answering (gateway) side,
// for a `target_port` that is no port from 1 to 65535 or a `target_host`
// that is no host name or IP address.
void check_creation_values(const std::optional<Text>& tube_id, bool gateway, const channel::SettingsMap& settings);

}  // namespace nqw::python
