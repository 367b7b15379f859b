#include "base/BoardLock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

std::string board_lock_dir()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    return runtime && runtime[0] == '/' ? runtime : "/tmp";
}

std::string board_lock_path(const std::string &usbPath) { return board_lock_dir() + "/zentool-board-" + usbPath + ".lock"; }

namespace {

// Another user's file in a sticky directory may refuse O_CREAT and writing; reading is enough for flock.
int open_lock_file(const std::string &path, bool &writable)
{
    writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0 && errno == EACCES) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    return fd;
}

pid_t read_holder(int fd)
{
    char text[24] = {0};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    long value = strtol(text, nullptr, 10);
    return value > 0 ? static_cast<pid_t>(value) : 0;
}

}  // namespace

BoardLock::Outcome BoardLock::take(const std::string &usbPath)
{
    release();
    m_holder = 0;
    m_path = board_lock_path(usbPath);
    bool writable = true;
    ScopedFd fd(open_lock_file(m_path, writable));
    if (!fd.valid())
        return Outcome::Failed;
    int result;
    while ((result = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        if (errno != EWOULDBLOCK)
            return Outcome::Failed;
        m_holder = read_holder(fd.get());
        return Outcome::Busy;
    }
    // The holder's ID, for the message a second process prints; the lock itself is the flock.
    if (writable && ftruncate(fd.get(), 0) == 0) {
        char text[24];
        int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
        if (pwrite(fd.get(), text, static_cast<size_t>(length), 0) != length) {
            // The pid is only for the message; the lock holds without it.
        }
    }
    m_fd = std::move(fd);
    return Outcome::Taken;
}
