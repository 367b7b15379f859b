// The wire trace of the virtual boards: one line per command block, control request,
// re-enumeration and injected fault, so tests can assert what went over the wire.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vdev {

class Trace {
public:
    Trace() = default;
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Also appends every line to a file (opened for append); false when it cannot be opened.
    bool openFile(const std::string &path);
    void add(const std::string &board, const std::string &text);
    std::vector<std::string> lines() const;
    // Lines that contain every one of the given fragments.
    std::vector<std::string> matching(const std::vector<std::string> &fragments) const;
    void clear();
    // A long-running server traces to its file only.
    void keepInMemory(bool keep) { m_keep = keep; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    FILE *m_file = nullptr;
    bool m_keep = true;
};

}  // namespace vdev
