/* Preloaded into every program that runs against zentool-vdev (its "--" children and, through the env
 * file, --serve clients), ahead of libumockdev-preload. That preload sleeps with usleep(0) after every
 * forwarded ioctl: with the default 50 us timer slack the sleep costs more than the transfer. Here the
 * zero sleep returns at once and the slack is 1 ns for the sleeps that remain. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/prctl.h>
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
