#pragma once
// The one way this layer opens a data channel of its own: ordered, fully
// reliable, negotiated in-band, no sub-protocol.
#include <memory>
#include <string>

#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/peer_connection.hpp"

namespace nqw::webrtc {

stack::StackResult<std::shared_ptr<stack::DataChannel>> create_reliable_data_channel(stack::PeerConnection& pc,
                                                                                     const std::string& label);

}  // namespace nqw::webrtc
