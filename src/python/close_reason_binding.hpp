#pragma once
// The Python class naming the connection close reasons.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace nqw::python {

namespace py = pybind11;

struct PyCloseConnectionReason {
    std::uint8_t code;
};

// The class object, built once per process on first use.
py::object close_reason_class(py::handle module);

}  // namespace nqw::python
