#include <pybind11/pybind11.h>

PYBIND11_MODULE(norvel_qel_webrtc, m) { m.attr("__version__") = "2.2.8"; }
