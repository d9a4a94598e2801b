#pragma once
// Log records reach Python's logging through one queue drained by one task on
// the shared runtime. The task is started again on a rebuilt runtime, so
// records keep flowing after a runtime shutdown.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace nqw::python {

namespace py = pybind11;

void initialize_logger(const std::string& logger_name, std::optional<bool> verbose,
                       std::int32_t level);
void set_verbose_logging(bool enabled);

// Adds the two module functions (via `add`, which keeps __all__ in step).
py::cpp_function make_initialize_logger(py::handle module);
py::cpp_function make_set_verbose_logging(py::handle module);

}  // namespace nqw::python
