/* LD_PRELOAD shim for the link emulator (vde_switch, wirefilter): every
 * AF_UNIX socket they make gets 16 MiB send and receive buffers, past the
 * system's maximum (the *FORCE options need root). With the default
 * buffers the emulator drops a good share of the frames of one TCP stream
 * on its own, which no real link does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real_socket)(int, int, int);
    if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    const int fd = real_socket(domain, type, protocol);
    if (fd >= 0 && domain == AF_UNIX) {
        const int size = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
    return fd;
}
