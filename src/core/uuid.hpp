#pragma once
#include <string>

namespace nqw::core {

// Fresh UUID version 4, 36 characters, hyphenated lower case.
std::string new_uuid_v4();

}  // namespace nqw::core
