#pragma once
// Small helpers that put one key and one converted value into a result
// dictionary. A failed insertion raises the interpreter's error
// (py::error_already_set); the caller's partial dictionaries go with it.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nqw::python {

namespace py = pybind11;

namespace detail {
inline void set_item(py::dict& d, std::string_view key, py::handle value) {
    py::str k(key.data(), key.size());
    if (PyDict_SetItem(d.ptr(), k.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
}  // namespace detail

inline void set_py_dict_u32_item(py::dict& d, std::string_view key, std::uint32_t v) {
    detail::set_item(d, key, py::int_(v));
}
inline void set_py_dict_u64_item(py::dict& d, std::string_view key, std::uint64_t v) {
    detail::set_item(d, key, py::int_(v));
}
inline void set_py_dict_float_item(py::dict& d, std::string_view key, double v) {
    detail::set_item(d, key, py::float_(v));
}
inline void set_py_dict_bool_item(py::dict& d, std::string_view key, bool v) {
    detail::set_item(d, key, v ? Py_True : Py_False);
}
inline void set_py_dict_str_item(py::dict& d, std::string_view key, std::string_view v) {
    detail::set_item(d, key, py::str(v.data(), v.size()));
}
inline void set_py_dict_optional_str_item(py::dict& d, std::string_view key, const std::optional<std::string>& v) {
    if (v)
        set_py_dict_str_item(d, key, *v);
    else
        detail::set_item(d, key, Py_None);
}
inline void set_py_dict_optional_u64_item(py::dict& d, std::string_view key, std::optional<std::uint64_t> v) {
    if (v)
        set_py_dict_u64_item(d, key, *v);
    else
        detail::set_item(d, key, Py_None);
}
inline void set_py_dict_optional_u8_item(py::dict& d, std::string_view key, std::optional<std::uint8_t> v) {
    if (v)
        detail::set_item(d, key, py::int_(*v));
    else
        detail::set_item(d, key, Py_None);
}
inline void set_py_dict_none_item(py::dict& d, std::string_view key) { detail::set_item(d, key, Py_None); }
inline void set_py_dict_object_item(py::dict& d, std::string_view key, py::object v) {
    detail::set_item(d, key, v);
}
inline void set_py_dict_float_list_item(py::dict& d, std::string_view key, const std::vector<double>& v) {
    py::list l;
    for (double x : v) l.append(py::float_(x));
    detail::set_item(d, key, l);
}

}  // namespace nqw::python
