// Runs the WebRTC tests in a fresh network namespace holding only loopback
// when the environment allows it, so nothing leaves the machine; otherwise on
// the host's loopback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static bool enter_loopback_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

int main(int argc, char** argv) {
    bool isolated = enter_loopback_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    if (!isolated) std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
    return RUN_ALL_TESTS();
}
