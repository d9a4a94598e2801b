/*
 * Decides whether a relay host text may be used, and renders an accepted host for a URL.
 * relay_host_error tries the two address parsers, then the name rules, and gives one fixed refusal
 * text when none of them accepts.
 */
#include "connectivity/relay_host.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace nqw::connectivity {
namespace {

bool is_ipv6_literal(const std::string& s) {
    in6_addr a{};
    return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool is_ipv4_literal(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Labels of letters, digits, '-' and '_' (never first or last '-'), 1 to 63
// characters each, 253 in all; one trailing dot allowed.
bool is_host_name(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    // The bound includes s.size() so that an empty label at the end is seen: "a.." loses one dot,
    // start then reaches 2 in "a.", and the empty label is refused.
    while (start <= s.size()) {
        auto dot = s.find('.', start);
        auto end = dot == std::string_view::npos ? s.size() : dot;
        auto label = s.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> relay_host_error(std::string_view host) {
    std::string h(host);
    // The NUL test must come first: inet_pton reads c_str() only up to a NUL and would accept an
    // address with more text hidden behind it.
    if (h.find('\0') == std::string::npos && (is_ipv4_literal(h) || is_ipv6_literal(h) || is_host_name(h)))
        return std::nullopt;
    return "Invalid relay server: expected a host name or an IP address without port, blanks or shell "
           "metacharacters";
}

std::string url_host(const std::string& host) {
    if (is_ipv6_literal(host)) return "[" + host + "]";
    return host;
}

}  // namespace nqw::connectivity
