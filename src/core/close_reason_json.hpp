#pragma once
// The JSON form of a close reason the host reads in a "channel_closed" signal.
#include <nlohmann/json.hpp>

#include "core/close_reason.hpp"

namespace nqw {

// {"code", "is_critical", "is_retryable", "name"}: nlohmann's objects keep
// their keys sorted, the order the host reads.
nlohmann::json close_reason_json(CloseConnectionReason r);

}  // namespace nqw
