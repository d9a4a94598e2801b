#pragma once
// Transport tuning of a peer-connection factory: the UDP sockets the stack
// opens (kernel buffer sizes, fewer system calls per datagram). Includes libwebrtc:
// for the stack layer's own files (and the benchmark's raw peers) only.
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "absl/functional/any_invocable.h"
#include "rtc_base/socket_factory.h"
#include "rtc_base/thread.h"
#include "webrtc/stack/factory.hpp"

namespace nqw::webrtc::stack {

// Hands a batch of datagrams to the kernel as sendmmsg(2) does (its result
// and errno alike).
using BatchSend = int (*)(int fd, mmsghdr* messages, unsigned int count, int flags);

// The receive buffer (as the kernel reports it: twice what it accounts
// payload against) a UDP socket of a factory with this tuning gets when
// it asks for `bytes`; 0 when it asks for nothing. Measured once per value.
int granted_udp_receive_buffer(int bytes);

// The socket factory to give a peer-connection factory (as its
// `socket_factory` dependency) for its network thread; null when `tuning`
// leaves the stack's own. It must outlive the peer-connection factory.
// `batch` replaces sendmmsg for batched sends (a test's full or failing
// kernel); null is sendmmsg.
std::unique_ptr<rtc::SocketFactory> make_socket_factory(rtc::Thread* network, const TransportTuning& tuning,
                                                        BatchSend batch = nullptr);

// Runs `fn` on the calling network thread once the datagrams its batched
// sockets queued so far have been handed to the kernel: after the flushes
// already posted for them, at once when none is pending. A batch waiting for
// room in a full kernel buffer is not waited for.
//
// Whatever wakes another thread for a send goes through this: that thread
// often takes the core from the network thread before the datagram leaves.
void after_queued_datagrams(absl::AnyInvocable<void() &&> fn);

// Datagrams the batched sockets of the calling thread took into a batch and
// let go since (handed to the kernel, refused by it, or dropped at a close).
struct UdpBatchCounts {
    std::uint64_t queued = 0, released = 0;
};
UdpBatchCounts udp_batch_counts();

}  // namespace nqw::webrtc::stack
