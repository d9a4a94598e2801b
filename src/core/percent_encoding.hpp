#pragma once
// Percent-encoding of a URL component.
#include <string>
#include <string_view>

namespace nqw::core {

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, upper-case hex.
std::string percent_encode(std::string_view text);

}  // namespace nqw::core
