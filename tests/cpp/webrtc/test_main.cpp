// Runs the WebRTC tests in a fresh network namespace holding only loopback
// when the environment allows it, so nothing leaves the machine; otherwise on
// the host's loopback.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/runtime.hpp"
#include "loopback_namespace.hpp"

int main(int argc, char** argv) {
    bool isolated = nqw::test::enter_loopback_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    if (!isolated) std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
    const int rc = RUN_ALL_TESTS();
    // End the shared runtime's workers while the TLS library can still free
    // their per-thread state, and before static objects they use are gone.
    nqw::core::shutdown_runtime_sync();
    return rc;
}
