/*
 * Points fd 1 at an unlinked temporary file until finish() restores the saved descriptor and reads
 * the file back. The destructor calls finish(), so stdout is put back even when the text is never
 * asked for.
 */
#include "support/CaptureStdout.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace testsupport {

CaptureStdout::CaptureStdout()
{
    // Flushed first so stdio output buffered before the capture goes to the real stdout, not into
    // the file.
    fflush(stdout);
    char pattern[] = "/tmp/zentool-stdout-XXXXXX";
    m_fileFd = mkstemp(pattern);
    unlink(pattern);
    m_savedFd = dup(1);
    dup2(m_fileFd, 1);
}

std::string CaptureStdout::finish()
{
    if (m_done)
        return m_text;
    m_done = true;
    fflush(stdout);
    dup2(m_savedFd, 1);
    close(m_savedFd);
    lseek(m_fileFd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = read(m_fileFd, buffer, sizeof(buffer))) > 0)
        m_text.append(buffer, static_cast<size_t>(n));
    close(m_fileFd);
    return m_text;
}

CaptureStdout::~CaptureStdout() { finish(); }

}  // namespace testsupport
