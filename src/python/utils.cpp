#include "python/utils.hpp"

#include <cmath>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace nqw::python {

namespace {

struct Converter {
    // Containers on the current path: meeting one again means it contains itself.
    std::unordered_set<PyObject*> path;
    int depth = 0;

    struct Enter {
        Converter& c;
        PyObject* o;
        Enter(Converter& cv, PyObject* obj) : c(cv), o(obj) {
            if (c.depth >= kMaxJsonDepth)
                throw std::runtime_error("Value nests too deeply to convert to JSON");
            if (!c.path.insert(o).second)
                throw std::runtime_error("Cannot convert a self-containing list or dict to JSON");
            ++c.depth;
        }
        ~Enter() {
            --c.depth;
            c.path.erase(o);
        }
    };

    static std::string utf8_of(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) throw py::error_already_set();
        return std::string(p, static_cast<std::size_t>(n));
    }

    nlohmann::json convert(py::handle h) {
        PyObject* o = h.ptr();
        if (PyDict_Check(o)) {
            Enter guard(*this, o);
            py::list items = py::reinterpret_steal<py::list>(PyDict_Items(o));
            if (!items) throw py::error_already_set();
            Py_ssize_t size0 = PyDict_Size(o);
            nlohmann::json out = nlohmann::json::object();
            for (py::handle item : items) {
                PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
                PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
                std::string k;
                if (!PyUnicode_Check(key)) {
                    throw std::runtime_error(
                        std::string("Dict key is not a string: TypeError: '") +
                        Py_TYPE(key)->tp_name + "' object is not an instance of 'str'");
                }
                try {
                    k = utf8_of(key);
                } catch (py::error_already_set& e) {
                    throw std::runtime_error("Dict key is not a string: " + python_error_text(e));
                }
                nlohmann::json v = convert(value);
                if (PyDict_Size(o) != size0)
                    throw std::runtime_error("dictionary changed size during iteration");
                out[k] = std::move(v);
            }
            return out;
        }
        if (PyList_Check(o)) {
            Enter guard(*this, o);
            nlohmann::json out = nlohmann::json::array();
            Py_ssize_t n0 = PyList_GET_SIZE(o);
            for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(o); ++i) {
                py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i));
                out.push_back(convert(item));
            }
            return out;
        }
        if (PyUnicode_Check(o)) return utf8_of(o);
        if (Py_IS_TYPE(o, &PyBool_Type)) return o == Py_True;
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) {
                if (v >= 0) return static_cast<std::uint64_t>(v);
                return static_cast<std::int64_t>(v);
            }
            if (overflow > 0) {
                unsigned long long u = PyLong_AsUnsignedLongLong(o);
                if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                    return static_cast<std::uint64_t>(u);
                PyErr_Clear();
            }
            double d = PyLong_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (!std::isfinite(d))
                throw std::runtime_error("Failed to convert large Python int to JSON number: " +
                                         py::repr(h).cast<std::string>());
            return d;
        }
        if (PyFloat_Check(o)) {
            double d = PyFloat_AsDouble(o);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (!std::isfinite(d))
                throw std::runtime_error("Failed to convert float to JSON number: " +
                                         py::repr(h).cast<std::string>());
            return d;
        }
        if (o == Py_None) return nullptr;

        py::object name = py::type::handle_of(h).attr("__name__");
        std::string type_name = py::str(name).cast<std::string>();
        // The value may be a secret: only its type is logged.
        NQW_WARN(kUtilsTarget,
                 "py_any_to_json_value: Unhandled Python type '{}', falling back to string "
                 "conversion",
                 type_name);
        py::str text = py::str(h);
        return utf8_of(text.ptr());
    }
};

}  // namespace

std::string python_error_text(const py::error_already_set& e) {
    std::string type = "Exception";
    if (e.type()) {
        py::object n = py::getattr(e.type(), "__name__", py::none());
        if (!n.is_none()) type = py::str(n).cast<std::string>();
    }
    std::string msg;
    try {
        msg = py::str(e.value()).cast<std::string>();
    } catch (...) {
        msg = "<unprintable>";
    }
    return type + ": " + msg;
}

FetchedPythonError::FetchedPythonError() {
    PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_NormalizeException(&type_, &value_, &traceback_);
}

FetchedPythonError::~FetchedPythonError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

std::string FetchedPythonError::text() const {
    std::string text = "Exception";
    if (type_) {
        if (PyObject* n = PyObject_GetAttrString(type_, "__name__")) {
            if (const char* c = PyUnicode_AsUTF8(n)) text = c;
            Py_DECREF(n);
        }
    }
    text += ": ";
    if (value_) {
        if (PyObject* s = PyObject_Str(value_)) {
            if (const char* c = PyUnicode_AsUTF8(s)) text += c;
            Py_DECREF(s);
        }
    }
    PyErr_Clear();
    return text;
}

std::string take_python_error() { return FetchedPythonError().text(); }

nlohmann::json py_any_to_json_value(py::handle obj) {
    Converter c;
    return c.convert(obj);
}

Settings py_dict_to_settings(py::handle obj) {
    if (!PyDict_Check(obj.ptr())) throw std::runtime_error("Settings parameter must be a dictionary.");
    nlohmann::json j = py_any_to_json_value(obj);
    Settings out;
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), std::move(it.value()));
    return out;
}

namespace {
std::atomic<bool> g_sections_closed{false};
std::atomic<int> g_sections_open{0};
std::once_flag g_exit_guard_once;

void close_python_sections() {
    g_sections_closed.store(true);
    py::gil_scoped_release release;  // let running sections finish their call
    for (int i = 0; i < 200 && g_sections_open.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

bool python_usable() noexcept {
    return !g_sections_closed.load() && Py_IsInitialized() && !_Py_IsFinalizing();
}

PythonSection::PythonSection() {
    g_sections_open.fetch_add(1);
    if (!python_usable()) {
        g_sections_open.fetch_sub(1);
        return;
    }
    state_ = PyGILState_Ensure();
    entered_ = true;
}

PythonSection::~PythonSection() {
    if (!entered_) return;
    PyGILState_Release(state_);
    g_sections_open.fetch_sub(1);
}

void ensure_exit_guard() {
    std::call_once(g_exit_guard_once, [] {
        try {
            py::module_::import("atexit").attr("register")(
                py::cpp_function([] { close_python_sections(); }));
        } catch (py::error_already_set&) {
            // Without the hook only a host that exits mid-callback is at risk.
        }
    });
}

GilSafeObject::~GilSafeObject() {
    if (!obj_) return;
    PythonSection gil;
    if (!gil.entered()) return;  // leaked: the interpreter is exiting
    Py_DECREF(obj_);
}

void shutdown_runtime_without_gil() {
    py::gil_scoped_release release;
    core::shutdown_runtime_sync();
}

}  // namespace nqw::python
