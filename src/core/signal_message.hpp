#pragma once
#include <string>

namespace nqw {

// One entry of a tube's signal queue.
struct SignalMessage {
    std::string tube_id;
    std::string kind;
    std::string data;
    std::string conversation_id;
    std::string signal_id;  // UUID version 4 text
    std::string status;     // not passed to the host
    bool is_final = false;  // not passed to the host
};

}  // namespace nqw
