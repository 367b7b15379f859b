// Captures what the code under test writes to standard output (C stdio and fd 1).
#pragma once
#include <string>

namespace testsupport {

class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout &) = delete;
    CaptureStdout &operator=(const CaptureStdout &) = delete;
    // Stops capturing (once) and returns everything written.
    std::string finish();

private:
    int m_savedFd = -1;
    int m_fileFd = -1;
    std::string m_text;
    bool m_done = false;
};

}  // namespace testsupport
