// Module entry: multi-phase initialisation with a single exec step that
// installs the crypto provider once and adds the classes and functions.
#include <pybind11/pybind11.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <string>

#include "core/once_guard.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "python/close_reason_binding.hpp"
#include "python/logger_task.hpp"
#include "python/tube_registry_binding.hpp"
#include "python/utils.hpp"

namespace py = pybind11;

namespace nqw::python {

namespace {
constexpr const char* kVersion = core::kModuleVersion;  // also in the SDP marker

core::OnceGuard& crypto_guard() {
    static auto* g = new core::OnceGuard;  // process-wide, never freed
    return *g;
}

void install_crypto_provider() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr) != 1 ||
        OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
        unsigned long e = ERR_get_error();
        char buf[256] = "unknown error";
        if (e) ERR_error_string_n(e, buf, sizeof buf);
        throw std::runtime_error(
            std::string("Failed to install the TLS crypto provider (required for DTLS/WebRTC): ") +
            buf);
    }
}

// Appends `name` to __all__ (creating it when missing), then sets it.
void add(py::module_& m, const char* name, py::handle value) {
    py::object all;
    if (py::hasattr(m, "__all__")) {
        all = m.attr("__all__");
        if (!PyList_Check(all.ptr())) throw py::type_error("__all__ must be a list");
    } else {
        all = py::list();
        m.attr("__all__") = all;
    }
    if (PyList_Append(all.ptr(), py::str(name).ptr()) != 0) throw py::error_already_set();
    m.attr(name) = value;
}

// Class builders set the attribute themselves; re-add it the __all__ way.
void add_class(py::module_& m, const char* name, py::object cls) {
    if (py::hasattr(m, name)) py::delattr(m, name);
    add(m, name, cls);
}

void shutdown_runtime_from_python() { core::shutdown_runtime_sync(); }

void module_init(py::module_& m) {
    crypto_guard().run(install_crypto_provider);
    add_class(m, "PyTubeRegistry", tube_registry_class(m));
    add_class(m, "PyCloseConnectionReason", close_reason_class(m));
    py::options opts;
    opts.disable_function_signatures();
    auto init_logger = make_initialize_logger(m);
    add(m, "initialize_logger", init_logger);
    auto set_verbose = make_set_verbose_logging(m);
    add(m, "set_verbose_logging", set_verbose);
    py::cpp_function shutdown(&shutdown_runtime_from_python,
                              py::name("shutdown_runtime_from_python"), py::scope(m),
                              "shutdown_runtime_from_python()\n--\n\n"
                              "Python-callable function to explicitly shutdown the runtime\n"
                              "This should be called before Python process exit to ensure clean "
                              "thread termination");
    add(m, "shutdown_runtime_from_python", shutdown);
}

int module_exec(PyObject* obj) {
    try {
        if (!obj) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "module exec called without a module object");
            return -1;
        }
        if (!PyModule_Check(obj)) throw py::type_error("expected a 'module' object");
        py::module_ m = py::reinterpret_borrow<py::module_>(obj);
        module_init(m);
        add(m, "__version__", py::str(kVersion));
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error during module initialisation");
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec)}, {0, nullptr}};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "norvel_qel_webrtc",  // m_name
    "",                   // m_doc
    0,                    // m_size: no per-module state
    nullptr,              // m_methods
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};
}  // namespace

}  // namespace nqw::python

extern "C" PyMODINIT_FUNC PyInit_norvel_qel_webrtc() {
    return PyModuleDef_Init(&nqw::python::g_module_def);
}
