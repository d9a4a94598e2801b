#include "channel/message_pipe.hpp"

namespace nqw::channel {

const char* pipe_state_name(PipeState s) noexcept {
    switch (s) {
        case PipeState::Connecting: return "Connecting";
        case PipeState::Open: return "Open";
        case PipeState::Closing: return "Closing";
        case PipeState::Closed: return "Closed";
    }
    return "Unspecified";
}

}  // namespace nqw::channel
