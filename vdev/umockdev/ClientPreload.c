/* Preloaded into every program that runs against zentool-vdev (its "--" children and, through the env
 * file, --serve clients), ahead of libumockdev-preload.
 *
 * Timing: umockdev's preload sleeps with usleep(0) after every forwarded ioctl: with the default 50 us timer
 * slack the sleep costs more than the transfer. Here the zero sleep returns at once and the slack is
 * 1 ns for the sleeps that remain.
 *
 * Events: umockdev's preload turns a uevent netlink socket into a Unix socket bound to
 * $UMOCKDEV_DIR/event<fd>, and the testbed sends every uevent to each "event[0-9]*" socket there. The
 * name holds only the descriptor number, so a second process with a socket on the same number unlinks
 * the first one's and takes its events (and unlinks its own when it closes it), and the first never
 * sees its board come back. Here the socket is bound to event<pid>-<fd> instead: one stream per
 * process and socket.
 *
 * Reaps: libusb reaps after each wake-up until the reap fails, so every completed URB costs one reap that
 * finds nothing, a round trip to zentool-vdev like any other ioctl. The device node is gated to poll
 * writable exactly when a URB can be reaped (or the board has left), so a gate that is shut answers that
 * reap here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

__attribute__((constructor)) static void vdev_client_start(void)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
}

int usleep(useconds_t usec)
{
    static int (*real)(useconds_t);
    if (usec == 0)
        return 0;
    if (!real)
        real = (int (*)(useconds_t))dlsym(RTLD_NEXT, "usleep");
    return real ? real(usec) : 0;
}

/* A netlink bind of a socket that umockdev's preload made a Unix socket is the bind of a uevent socket
 * (other netlink sockets stay netlink ones): it is named here. Closing leaves the name: the testbed
 * removes the name of a closed socket when it next finds nobody there, and a name that vanished between
 * its look-up and its delivery would end zentool-vdev. */
int bind(int fd, const struct sockaddr *addr, socklen_t length)
{
    static int (*next)(int, const struct sockaddr *, socklen_t);
    const char *dir = getenv("UMOCKDEV_DIR");
    int domain = 0;
    socklen_t size = sizeof domain;
    if (dir && addr && length >= sizeof(sa_family_t) && addr->sa_family == AF_NETLINK &&
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX) {
        struct sockaddr_un name = {.sun_family = AF_UNIX};
        int n = snprintf(name.sun_path, sizeof name.sun_path, "%s/event%d-%d", dir, (int)getpid(), fd);
        if (n > 0 && (size_t)n < sizeof name.sun_path) {
            /* Left by an earlier process of the same number. */
            unlink(name.sun_path);
            /* The system call itself: umockdev's bind would name it by the number alone. */
            return (int)syscall(SYS_bind, fd, (const struct sockaddr *)&name, (socklen_t)sizeof name);
        }
    }
    if (!next)
        next = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, addr, length);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*next)(int, unsigned long, void *);
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == USBDEVFS_REAPURBNDELAY) {
        struct pollfd gate = {.fd = fd, .events = POLLOUT};
        if (poll(&gate, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (!next)
        next = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "ioctl");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
