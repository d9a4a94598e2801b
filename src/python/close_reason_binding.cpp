/*
 * Exposes the connection close reasons to Python as one final class whose instances hold a single
 * byte code. The class is built on the first call to close_reason_class and attached to the module
 * passed then; later calls return the cached object and ignore their argument. Known reasons
 * become class attributes, and from_code sends numbers through the same lookup that falls back to
 * Unknown.
 */
#include "python/close_reason_binding.hpp"

#include <string>

#include "core/close_reason.hpp"
#include "python/py_args.hpp"

namespace nqw::python {

namespace {
constexpr const char* kDoc =
    "Python-accessible enum for CloseConnectionReason\n\n"
    "This enum represents the various reasons why a connection might be closed.\n"
    "It can be used when calling close_connection() or close_tube() methods.\n\n"
    "Example:\n"
    "    reason = PyCloseConnectionReason.Normal\n"
    "    registry.close_connection(\"connection_id\", reason.value())";

// Every known code has a member (21..23 included); anything else is Unknown.
std::uint8_t member_code(std::uint16_t code) {
    return static_cast<std::uint8_t>(code_of(close_reason_or_unknown(code)));
}

std::string member_name(std::uint8_t code) {
    return std::string(close_reason_name(close_reason_or_unknown(code)));
}
}  // namespace

py::object close_reason_class(py::handle module) {
    // Never deleted, so no reference is dropped during static destruction, when the interpreter
    // may already be finalized.
    static py::object* cls = nullptr;  // lives for the process
    if (cls) return *cls;
    py::options opts;
    opts.disable_function_signatures();
    // A plain value class: no subclasses and no weak references.
    py::class_<PyCloseConnectionReason> c(module, "PyCloseConnectionReason", kDoc, py::is_final());
    reinterpret_cast<PyTypeObject*>(c.ptr())->tp_weaklistoffset = 0;
    // The type was edited after its creation, so CPython must be told to drop what it has cached
    // for it.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(c.ptr()));
    c.def("value", [](const PyCloseConnectionReason& r) { return static_cast<int>(r.code); },
          "value($self)\n--\n\nGet the numeric value of the reason");
    c.def_static(
        "from_code",
        [](U16 code) { return PyCloseConnectionReason{member_code(code)}; },
        py::arg("code"), "from_code(code)\n--\n\nCreate from a numeric code");
    c.def("__repr__", [](const PyCloseConnectionReason& r) {
        return "PyCloseConnectionReason." + member_name(r.code);
    });
    c.def("__int__", [](const PyCloseConnectionReason& r) { return static_cast<int>(r.code); });
    // A number without a reason is skipped and gets no attribute. The cast needs the type
    // registered, so this loop has to follow the class_ construction.
    for (std::uint32_t code = 0; code <= kMaxCloseReasonCode; ++code) {
        auto reason = close_reason_from_code(code);
        if (!reason) continue;
        c.attr(std::string(close_reason_name(*reason)).c_str()) =
            py::cast(PyCloseConnectionReason{static_cast<std::uint8_t>(code)});
    }
    cls = new py::object(c);
    return *cls;
}

}  // namespace nqw::python
