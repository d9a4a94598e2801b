/*
 * Opens a data channel with default-constructed options, so ordering and reliability rest on the
 * defaults of `stack::DataChannelOptions`; the stack's result goes back to the caller unchanged,
 * and the log line precedes the attempt, whatever its outcome.
 */
#include "webrtc/reliable_data_channel.hpp"

#include "core/logger.hpp"

namespace nqw::webrtc {

stack::StackResult<std::shared_ptr<stack::DataChannel>> create_reliable_data_channel(stack::PeerConnection& pc,
                                                                                     const std::string& label) {
    stack::DataChannelOptions options;  // ordered, no lifetime or retransmit limit
    NQW_DEBUG("norvel_qel_webrtc::webrtc_core",
              "Creating data channel '{}' with config: ordered=Some({}), fully reliable with unlimited retransmits "
              "(conversation_id: -)",
              label, options.ordered);
    return pc.create_data_channel(label, options);
}

}  // namespace nqw::webrtc
