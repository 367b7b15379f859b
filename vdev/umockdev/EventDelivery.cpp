// The testbed delivers each uevent to every client's event socket: it looks the socket up, connects,
// then sends. A client that exits between the connect and the send refuses the datagram, and a client
// that stopped reading has a full queue; umockdev aborts on either, ending every board of the testbed.
// The kernel drops a netlink event a listener cannot take, and so does this: a datagram refused that
// way counts as delivered. Defined in the executable, so libumockdev's sendmsg resolves here.
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    using Send = ssize_t (*)(int, const struct msghdr *, int);
    static Send next = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmsg"));
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    ssize_t sent = next(fd, message, flags);
    if (sent >= 0 || (errno != ECONNREFUSED && errno != EAGAIN))
        return sent;
    int saved = errno;
    int domain = 0;
    int type = 0;
    socklen_t size = sizeof domain;
    bool event = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
    size = sizeof type;
    event = event && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
    if (!event) {
        errno = saved;
        return -1;
    }
    ssize_t length = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i)
        length += static_cast<ssize_t>(message->msg_iov[i].iov_len);
    return length;
}
