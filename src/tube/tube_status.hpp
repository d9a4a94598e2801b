#pragma once
// The tube's status type, in the tube's namespace.
#include "core/tube_status.hpp"

namespace nqw::tube {

using nqw::TubeStatus;
using nqw::is_terminal;
using nqw::tube_status_name;
using nqw::tube_status_text;

}  // namespace nqw::tube
