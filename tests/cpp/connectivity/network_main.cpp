// Runs the connectivity runs inside a fresh network namespace holding only
// loopback: the relay port 3478 is then free for the test's own coturn, and
// nothing the test sends leaves the machine. Where iptables exists, the
// namespace also gets a NAT of the relay's UDP traffic (so the STUN server
// sees another address than the probe's own and answers with a reflexive
// candidate) and a black-holed address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "connectivity/network_env.hpp"
#include "core/runtime.hpp"
#include "webrtc/loopback_namespace.hpp"

namespace nqw::connectivity::test {
NetworkEnv g_env;
}

int main(int argc, char** argv) {
    using nqw::connectivity::test::g_env;
    ::testing::InitGoogleTest(&argc, argv);
    g_env.isolated = nqw::test::enter_loopback_namespace();
    if (g_env.isolated && std::filesystem::exists("/usr/sbin/iptables")) {
        // Only inside the private namespace: these rules die with it.
        g_env.nat = std::system("iptables -t nat -A POSTROUTING -o lo -p udp -s 127.0.0.1 -d 127.0.0.1 --dport 3478 "
                                "-j SNAT --to-source 127.0.0.2 >/dev/null 2>&1") == 0;
        g_env.black_hole = std::system("iptables -A INPUT -d 127.0.0.3 -j DROP >/dev/null 2>&1") == 0;
    }
    if (!g_env.isolated) std::fprintf(stderr, "note: no private network namespace; network runs are skipped\n");
    int rc = RUN_ALL_TESTS();
    // Joins the runtime's workers, so what they hold per thread is released.
    nqw::core::shutdown_runtime_sync();
    return rc;
}
