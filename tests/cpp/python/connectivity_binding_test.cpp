// The result record's conversion into Python values: nulls left out at every
// depth, integers past the signed range as floats.
#include "embedded_python.hpp"
#include "python/connectivity_binding.hpp"

namespace nqw::python {
namespace {
using nlohmann::json;

class ConnectivityConversion : public test::EmbeddedPython {};

TEST_F(ConnectivityConversion, EveryJsonValueByTheTable) {
    py::gil_scoped_acquire gil;
    json v = {{"null", nullptr},
              {"t", true},
              {"neg", -3},
              {"small", 7u},
              {"big", 18446744073709551615ull},
              {"edge", 9223372036854775807ull},
              {"f", 0.5},
              {"s", "text"},
              {"list", {1, nullptr, "x", json::array()}},
              {"details", {{"gone", nullptr}, {"deep", {{"n", nullptr}, {"k", ""}}}}}};
    py::object o = json_to_python(v);
    py::dict expected = py::eval(
        "{'t': True, 'neg': -3, 'small': 7, 'big': 18446744073709551615.0, 'edge': 9223372036854775807, 'f': 0.5,"
        " 's': 'text', 'list': [1, 'x', []], 'details': {'deep': {'k': ''}}}");
    EXPECT_TRUE(o.equal(expected)) << py::repr(o).cast<std::string>();
    EXPECT_TRUE(py::isinstance<py::float_>(o["big"]));
    EXPECT_TRUE(py::isinstance<py::int_>(o["edge"]));
    EXPECT_TRUE(py::isinstance<py::bool_>(o["t"]));
    EXPECT_EQ(py::list(o.attr("keys")()).size(), 9u);
}

}  // namespace
}  // namespace nqw::python
