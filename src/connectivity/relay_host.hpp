#pragma once
// The relay host text goes into ICE URLs and into command lines that IT
// staff paste into a shell, so only a host name or an IP address is taken.
#include <optional>
#include <string>
#include <string_view>

namespace nqw::connectivity {

// Nothing when `host` is a DNS host name or an IPv4/IPv6 literal (no port,
// no blanks, no shell metacharacters); else the refusal text.
std::optional<std::string> relay_host_error(std::string_view host);

// The host as it stands inside a URL authority: an IPv6 literal in brackets.
std::string url_host(const std::string& host);

}  // namespace nqw::connectivity
