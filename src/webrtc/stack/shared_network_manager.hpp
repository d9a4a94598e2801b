#pragma once
// One list of the host's networks per network thread, shared by the
// data-only factories on it. Includes libwebrtc: for the stack layer's own
// files only.
#include <memory>

#include "rtc_base/network.h"
#include "rtc_base/socket_factory.h"

namespace nqw::webrtc::stack {

// Each factory's own network manager rescans the host's interfaces every 2 s
// while a tube on it gathers or is connected: an interface listing and two
// default-route probes (a socket, a connect, a close each) per tube, the
// largest of the stack's idle costs after its ICE checks. One manager per
// network thread scans once for all of that thread's tubes; each factory
// gets a view of it.
//
// The shared manager is made here, in a file compiled as the archive was
// (its classes carry debug members, see CMakeLists.txt), and lives as long
// as its thread: the networks it lists outlive every port made on them.
std::unique_ptr<rtc::NetworkManager> make_thread_network_manager(rtc::SocketFactory* sockets);

// A factory's view of `shared`: starting and stopping are counted into the
// shared manager's own count, its change signals are passed on, and a view
// that goes while started gives its starts back. Every call, the view's
// teardown included, runs on the network thread that owns `shared` (the
// factory's only thread).
std::unique_ptr<rtc::NetworkManager> make_network_view(rtc::NetworkManager* shared);

}  // namespace nqw::webrtc::stack
