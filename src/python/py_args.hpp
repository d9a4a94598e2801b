#pragma once
// Argument kinds of PyTubeRegistry methods that the binding layer's own
// casters take too loosely: a text parameter is a `str` only (no `bytes`).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace nqw::python {

struct Text {
    std::string value;
};

}  // namespace nqw::python

namespace pybind11::detail {

template <>
struct type_caster<nqw::python::Text> {
    PYBIND11_TYPE_CASTER(nqw::python::Text, const_name("str"));

    bool load(handle src, bool) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(src.ptr(), &n);
        if (!p) {  // lone surrogates: not text this module can carry
            PyErr_Clear();
            return false;
        }
        value.value.assign(p, static_cast<std::size_t>(n));
        return true;
    }

    static handle cast(const nqw::python::Text& t, return_value_policy, handle) {
        return PyUnicode_FromStringAndSize(t.value.data(), static_cast<Py_ssize_t>(t.value.size()));
    }
};

}  // namespace pybind11::detail
