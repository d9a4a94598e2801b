#pragma once
// The module's version text, as Python's __version__ and the SDP marker show it.

namespace nqw::core {

inline constexpr const char* kModuleVersion = "2.2.8";

}  // namespace nqw::core
