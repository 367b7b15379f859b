/*
 * Opens a path for reading and works out how many bytes it holds: regular files by stat, block
 * devices by seeking to the end and back. A failure leaves no file and an errno value in error.
 */
#include "base/InputFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

InputFile open_input_file(const char *path)
{
    InputFile input;
    // Non-blocking, so that a FIFO without a writer is refused instead of hanging the open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        input.error = errno;
        return input;
    }
    struct stat info {};
    // Blocking is restored once the open has passed, so later reads wait for data as usual.
    if (fstat(fd, &info) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        input.error = errno;
        close(fd);
        return input;
    }
    ScopedFile file(fdopen(fd, "rb"));
    if (!file) {
        input.error = errno;
        // fdopen failed, so the descriptor is not owned by file and is closed here.
        close(fd);
        return input;
    }
    if (S_ISDIR(info.st_mode)) {
        input.error = EISDIR;
        return input;
    }
    if (S_ISREG(info.st_mode)) {
        input.size = static_cast<uint64_t>(info.st_size);
    } else if (S_ISBLK(info.st_mode)) {
        off_t end = -1;
        if (fseeko(file.get(), 0, SEEK_END) != 0 || (end = ftello(file.get())) < 0 ||
            fseeko(file.get(), 0, SEEK_SET) != 0) {
            input.error = errno;
            return input;
        }
        input.size = static_cast<uint64_t>(end);
    } else {
        input.error = ESPIPE;  // a FIFO or socket has no size to check against the room
        return input;
    }
    input.file = std::move(file);
    return input;
}

const char *file_name_part(const char *path)
{
    const char *slash = strrchr(path, '/');
    // "/a/b.img" gives "b.img"; a path without a slash is returned whole.
    return slash ? slash + 1 : path;
}
