/*
 * Builds the text of a handler error: a fixed prefix chosen by kind, then the detail from the
 * payload.
 */
#include "drelm_handlers/handler_error.hpp"

namespace nqw::handlers {

std::string HandlerError::to_string() const {
    static constexpr const char* PREFIX[] = {
        "Connection failed: ", "Authentication failed: ", "Missing parameter: ", "Invalid parameter: ",
        "Protocol error: ",    "IO error: ",              "Channel error: ",     "Timeout: ",
        "Unsupported operation: ", "Security violation: ", "Disconnected: ",   "Recording failed: ",
    };
    // The kind's numeric value is the index, so the table must follow the enum's order.
    std::string out = PREFIX[static_cast<std::size_t>(kind_)];
    if (const auto* ec = std::get_if<std::error_code>(&payload_)) out += ec->message();
    else out += std::get<std::string>(payload_);
    return out;
}

}  // namespace nqw::handlers
