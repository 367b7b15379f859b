// A file descriptor closed when it goes out of scope.
#pragma once
#include <unistd.h>

// Owns one descriptor, with -1 meaning none. Copying is deleted so that only one owner closes it,
// and moves hand it over through release. reset closes a held non-negative descriptor before
// taking the new one; the destructor does the same with -1.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ScopedFd(ScopedFd &&other) noexcept : m_fd(other.release()) {}
    ScopedFd &operator=(ScopedFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~ScopedFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};
