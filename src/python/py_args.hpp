#pragma once
// Argument kinds of PyTubeRegistry methods that the binding layer's own
// casters take too loosely: a text parameter is a `str` only (no `bytes`);
// an unsigned integer outside its width raises OverflowError, where the
// binding layer's own caster says TypeError.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace nqw::python {

struct Text {
    std::string value;
};

template <class T>
struct Unsigned {
    T value = 0;
    operator T() const noexcept { return value; }
};
using U16 = Unsigned<std::uint16_t>;
using U32 = Unsigned<std::uint32_t>;
using U64 = Unsigned<std::uint64_t>;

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

// An int (or an object with __index__; not a float) that fits T.
template <class T>
struct type_caster<nqw::python::Unsigned<T>> {
    PYBIND11_TYPE_CASTER(nqw::python::Unsigned<T>, const_name("int"));

    bool load(handle src, bool) {
        if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
        auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
        const bool overflow = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
        if (overflow) PyErr_Clear();  // negative or wider than 64 bits: an OverflowError as well
        if (overflow || v > std::numeric_limits<T>::max())
            throw std::overflow_error(fmt::format("integer out of range for an unsigned {}-bit argument (0 to {})",
                                                  std::numeric_limits<T>::digits, std::numeric_limits<T>::max()));
        value.value = static_cast<T>(v);
        return true;
    }

    static handle cast(const nqw::python::Unsigned<T>& v, return_value_policy, handle) {
        return PyLong_FromUnsignedLongLong(v.value);
    }
};

}  // namespace pybind11::detail
