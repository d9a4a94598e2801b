#include "python/py_creation_checks.hpp"

#include <stdexcept>
#include <string_view>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nqw::python {

namespace {

void creation_check_callable(const py::object& cb, const char* name) {
    if (cb.is_none() || PyCallable_Check(cb.ptr())) return;
    throw py::type_error(fmt::format("{} must be callable or None, not {}", name, Py_TYPE(cb.ptr())->tp_name));
}

bool creation_host_label_ok(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    return true;
}

// An IP literal (IPv6 also in brackets) or a DNS name: dot-separated labels
// of letters, digits, '-' and '_', with one trailing dot allowed.
bool creation_is_host_name(std::string_view host) {
    std::error_code ec;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const auto a = asio::ip::make_address(std::string(host.substr(1, host.size() - 2)), ec);
        return !ec && a.is_v6();
    }
    (void)asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        if (!creation_host_label_ok(host.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string creation_shown_value(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void check_creation_callbacks(const py::object& signal_callback, const py::object& handler_callback) {
    creation_check_callable(signal_callback, "signal_callback");
    creation_check_callable(handler_callback, "handler_callback");
}

void check_creation_values(const std::optional<Text>& tube_id, bool gateway, const channel::SettingsMap& settings) {
    if (tube_id && tube_id->value.empty()) throw std::runtime_error("tube_id must not be empty (None picks one)");
    if (!gateway) return;
    if (auto it = settings.find("target_port"); it != settings.end()) {
        const auto port = channel::port_from_json(&it->second);
        if (!port || *port == 0)
            throw std::runtime_error(
                fmt::format("target_port must be a port number from 1 to 65535, not {}", creation_shown_value(it->second)));
    }
    if (auto it = settings.find("target_host"); it != settings.end()) {
        if (!it->second.is_string() || !creation_is_host_name(it->second.get_ref<const std::string&>()))
            throw std::runtime_error(
                fmt::format("target_host must be a host name or IP address, not {}", creation_shown_value(it->second)));
    }
}

}  // namespace nqw::python
