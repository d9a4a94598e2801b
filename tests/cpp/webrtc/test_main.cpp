// Runs the WebRTC tests in a fresh network namespace holding only loopback
// when the environment allows it, so nothing leaves the machine; otherwise on
// the host's loopback.
#include <gtest/gtest.h>

#include <cstdio>

#include "loopback_namespace.hpp"

int main(int argc, char** argv) {
    bool isolated = nqw::test::enter_loopback_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    if (!isolated) std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
    return RUN_ALL_TESTS();
}
