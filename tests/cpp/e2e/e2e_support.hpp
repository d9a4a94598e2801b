#pragma once
// What the whole-tunnel tests, the tunnel peer and the tunnel bench share,
// from the common test helpers: blocking on the runtime, loopback TCP and
// backends, checked byte streams, and two tubes made through the
// process-wide registry in this process and joined as the host joins them.
#include "common/in_process_tunnel.hpp"
#include "common/loopback_port.hpp"
#include "common/on_runtime.hpp"
#include "common/stream_check.hpp"
#include "common/tcp_backend.hpp"

namespace nqw::e2e {

using test::ByteSequence;
using test::CandidateSink;
using test::connect_loopback;
using test::exchange_checked;
using test::InProcessTunnel;
using test::on_runtime;
using test::Received;
using test::set_io_timeouts;
using test::TcpBackend;

}  // namespace nqw::e2e
