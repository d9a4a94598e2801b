/*
 * Runs the connectivity test for Python and renders its result as text. For a test, the Python
 * arguments become C++ inputs, a coroutine runs to completion while the caller waits, and the JSON
 * record it yields is turned into a dict. For a report the path is reversed: the dict is read into
 * a tree of ReportValue, which the formatter consumes without touching Python. Neither method uses
 * the registry it is called on.
 */
#include "python/connectivity_binding.hpp"

#include <pybind11/stl.h>

#include <limits>

#include "connectivity/connectivity_test.hpp"
#include "connectivity/report_text.hpp"
#include "python/py_args.hpp"
#include "python/py_registry_calls.hpp"
#include "python/utils.hpp"

namespace nqw::python {
namespace {

// The header up to the `--` line is the form CPython reads as a text signature, so its names and
// defaults have to be kept in step with the py::arg list below.
constexpr const char* kTestDoc =
    "test_webrtc_connectivity($self, vrelay_server, settings=None, timeout_seconds=None, qzv_config=None, "
    "client_version=None, username=None, password=None)\n--\n\n"
    "Test network connectivity to vrelay server with comprehensive diagnostics\n"
    "Returns detailed results in JSON format for IT personnel to analyze";
constexpr const char* kFormatDoc =
    "format_connectivity_results($self, results, detailed=False)\n--\n\n"
    "Format WebRTC connectivity test results in a human-readable format for IT personnel";

// The report reads maps two levels deep (the result, a test record).
constexpr int kMappingDepth = 2;

// Accepts str and its subclasses only, with no conversion. A string with a lone surrogate has no
// UTF-8 form; the Python error is cleared and the value counts as not being text.
std::optional<std::string> as_text(py::handle o) {
    if (!PyUnicode_Check(o.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// Takes ints and objects with __index__; floats are refused. A bool is an int in Python, so True
// gives 1. Negative numbers and those of 2^64 or more give nullopt, with the error cleared.
std::optional<std::uint64_t> as_unsigned(py::handle o) {
    if (!PyLong_Check(o.ptr()) && !PyIndex_Check(o.ptr())) return std::nullopt;
    PyObject* index = PyNumber_Index(o.ptr());
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // All bits set is both the error marker and the valid value 2^64 - 1, so only a pending error
    // tells them apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

// All or nothing: one item that is not text rejects the whole sequence, while an empty list gives
// an empty vector. A str is refused first because it is itself a sequence, of its characters.
std::optional<std::vector<std::string>> as_texts(py::handle o) {
    if (PyUnicode_Check(o.ptr()) || !PySequence_Check(o.ptr())) return std::nullopt;
    Py_ssize_t n = PySequence_Size(o.ptr());
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(o.ptr(), i);
        if (!item) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto t = as_text(item);
        // The item is a new reference and the text is already copied, so releasing it here covers
        // the early return too.
        Py_DECREF(item);
        if (!t) return std::nullopt;
        out.push_back(std::move(*t));
    }
    return out;
}

std::shared_ptr<const connectivity::ReportMap> as_mapping(py::handle o, int depth);

// The views are not exclusive: each one that fits is filled and the reader picks. True sets both
// boolean and unsigned_integer (1); None sets none of them.
connectivity::ReportValue report_value(py::handle o, int depth) {
    connectivity::ReportValue v;
    v.text = as_text(o);
    if (PyBool_Check(o.ptr())) v.boolean = o.ptr() == Py_True;
    v.unsigned_integer = as_unsigned(o);
    v.texts = as_texts(o);
    // Bounds the recursion, even for a dict that contains itself. The result dict is read at depth
    // 1, so a dict among its values is mapped at depth 2, and a dict inside that one gets no
    // mapping.
    if (depth < kMappingDepth) v.mapping = as_mapping(o, depth + 1);
    return v;
}

// A dict whose keys are all str; nullptr otherwise.
std::shared_ptr<const connectivity::ReportMap> as_mapping(py::handle o, int depth) {
    if (!PyDict_Check(o.ptr())) return nullptr;
    auto m = std::make_shared<connectivity::ReportMap>();
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o.ptr(), &pos, &key, &value)) {
        auto k = as_text(key);
        if (!k) return nullptr;
        m->emplace(std::move(*k), report_value(value, depth));
    }
    return m;
}

py::dict record_to_python(const connectivity::ResultRecord& record) {
    py::dict out;
    for (const auto& [k, v] : record) {
        if (v.is_null()) continue;
        out[py::str(k)] = json_to_python(v);
    }
    return out;
}

// What block_on can carry (it needs a default-constructible result).
struct Outcome {
    connectivity::ResultRecord record;
    std::optional<std::string> error;
};

asio::awaitable<Outcome> run_to_outcome(connectivity::ConnectivityInputs in) {
    auto r = co_await connectivity::run_connectivity_test(std::move(in));
    // The failure travels as plain text in the Outcome and is thrown only in run_test, once the
    // blocking wait is over.
    if (!r) co_return Outcome{{}, r.message()};
    co_return Outcome{std::move(r.value()), std::nullopt};
}

std::optional<std::string> optional_text(std::optional<Text> t) {
    if (!t) return std::nullopt;
    return std::move(t->value);
}

py::dict run_test(const std::string& vrelay_server, const py::object& settings, std::optional<std::uint64_t> timeout,
                  std::optional<std::string> qzv_config, std::optional<std::string> client_version,
                  std::optional<std::string> username, std::optional<std::string> password) {
    connectivity::ConnectivityInputs in;
    in.vrelay_server = vrelay_server;
    in.timeout_seconds = timeout.value_or(30);
    // The defaults stand in only for None; a dict from the caller is not merged with them.
    if (settings.is_none()) {
        in.settings = {{"use_turn", true}, {"turn_only", false}};
    } else {
        for (auto& [k, v] : py_dict_to_settings(settings)) in.settings.emplace(k, std::move(v));
    }
    in.qzv_config = std::move(qzv_config);
    in.client_version = std::move(client_version);
    in.username = std::move(username);
    in.password = std::move(password);
    auto outcome = run_blocking(run_to_outcome(std::move(in)));
    if (outcome.error) throw std::runtime_error("WebRTC connectivity test failed: " + *outcome.error);
    return record_to_python(outcome.record);
}

std::string format_results(const py::object& results, std::optional<bool>) {
    // A bad key at the top raises TypeError, whereas a bad key in a nested dict only leaves that
    // value without a mapping.
    auto top = as_mapping(results, 1);
    if (!top) throw py::type_error("argument 'results': expected a dict with str keys");
    return connectivity::format_connectivity_report(*top);
}

}  // namespace

// Nulls vanish inside containers, so array positions can shift: [1, null, 2] becomes [1, 2]. Only
// a null passed in directly becomes None.
py::object json_to_python(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean: return py::bool_(v.get<bool>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // Above 2^63 - 1 the number becomes a float and may lose low digits: 2^63 + 1 arrives
            // as 9223372036854775808.0.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return py::float_(static_cast<double>(u));
            return py::int_(u);
        }
        case nlohmann::json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return py::float_(v.get<double>());
        case nlohmann::json::value_t::string: return py::str(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            py::list out;
            for (const auto& e : v)
                if (!e.is_null()) out.append(json_to_python(e));
            return out;
        }
        case nlohmann::json::value_t::object: {
            py::dict out;
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!it->is_null()) out[py::str(it.key())] = json_to_python(*it);
            return out;
        }
        default: return py::none();
    }
}

void add_connectivity_methods(py::class_<PyTubeRegistry>& cls) {
    py::options opts;
    opts.disable_function_signatures();
    cls.def(
        "test_webrtc_connectivity",
        [](PyTubeRegistry&, const Text& vrelay_server, const py::object& settings,
           std::optional<std::uint64_t> timeout_seconds, std::optional<Text> qzv_config,
           std::optional<Text> client_version, std::optional<Text> username, std::optional<Text> password) {
            return run_test(vrelay_server.value, settings, timeout_seconds, optional_text(std::move(qzv_config)),
                            optional_text(std::move(client_version)), optional_text(std::move(username)),
                            optional_text(std::move(password)));
        },
        py::arg("vrelay_server"), py::arg("settings") = py::none(), py::arg("timeout_seconds") = py::none(),
        py::arg("qzv_config") = py::none(), py::arg("client_version") = py::none(), py::arg("username") = py::none(),
        py::arg("password") = py::none(), kTestDoc);
    // With noconvert, `detailed` takes a real bool or None; an int such as 1 is refused instead of
    // being tested for truth.
    cls.def(
        "format_connectivity_results",
        [](PyTubeRegistry&, const py::object& results, std::optional<bool> detailed) {
            return format_results(results, detailed);
        },
        py::arg("results"), py::arg("detailed").noconvert() = py::none(), kFormatDoc);
}

}  // namespace nqw::python
