#pragma once
// The process-wide instance id: written once by the host, sent by the router
// client with every request once set.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace nqw::core {

// First writer wins; later calls fail with "Instance ID already initialized".
Status set_instance_id(std::string id);
std::optional<std::string> instance_id();

}  // namespace nqw::core
