// Helpers shared by the firmware-file fuzz targets: an in-memory file with a path, and loader CRC repair
// so that inputs reach the code behind the CRC check.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "image/Checksum.hpp"

class MemoryFile {
public:
    MemoryFile(const uint8_t *data, size_t size)
    {
        m_fd = memfd_create("fuzz", 0);
        if (m_fd >= 0 && size > 0 && write(m_fd, data, size) != static_cast<ssize_t>(size)) {
            close(m_fd);
            m_fd = -1;
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemoryFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    const char *path() const { return m_path.c_str(); }

private:
    int m_fd = -1;
    std::string m_path;
};

// Rewrites the CRC trailer of the loader bytes [offset, offset + size) of buffer when they fit.
inline void repair_loader_crc(uint8_t *buffer, size_t length, uint64_t offset, uint64_t size)
{
    if (size < 4 || offset > length || size > length - offset)
        return;
    uint32_t crc = Crc32Boot(buffer + offset, size - 4);
    std::memcpy(buffer + offset + size - 4, &crc, 4);
}

// Console output of the commands under test goes nowhere while fuzzing.
inline void silence_stdout()
{
    static bool done = false;
    if (!done) {
        done = freopen("/dev/null", "w", stdout) != nullptr;
    }
}
