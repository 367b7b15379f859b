// One board, one run: a lock per USB port path, held by the process that runs a device command on the
// board at that port. It is an flock on a file in the runtime directory, so the kernel drops it when
// the holder ends, however it ends.
#pragma once
#include <sys/types.h>

#include <string>

#include "base/ScopedFd.hpp"

class BoardLock {
public:
    enum class Outcome {
        Taken,
        Busy,    // another process holds it
        Failed,  // the lock file could not be opened
    };

    // Tries once, without waiting. A lock already held by this object is dropped first.
    Outcome take(const std::string &usbPath);
    void release() { m_fd.reset(); }
    bool held() const { return m_fd.valid(); }
    // The holder's process ID as it wrote it into the file, 0 when unknown; meaningful after Busy.
    pid_t holder() const { return m_holder; }
    const std::string &path() const { return m_path; }

private:
    ScopedFd m_fd;
    pid_t m_holder = 0;
    std::string m_path;
};

// $XDG_RUNTIME_DIR, else /tmp.
std::string board_lock_dir();
// <dir>/zentool-board-<path>.lock
std::string board_lock_path(const std::string &usbPath);
