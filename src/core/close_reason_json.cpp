#include "core/close_reason_json.hpp"

#include <string>

namespace nqw {

nlohmann::json close_reason_json(CloseConnectionReason r) {
    nlohmann::json j = nlohmann::json::object();
    j["code"] = code_of(r);
    j["is_critical"] = is_critical(r);
    j["is_retryable"] = is_retryable(r);
    j["name"] = std::string(close_reason_name(r));
    return j;
}

}  // namespace nqw
