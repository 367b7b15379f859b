/*
 * Turns SIGINT and SIGTERM into single bytes on a non-blocking pipe. A poll loop can then read
 * them from fd() with take(). The destructor puts the previous handlers back.
 */
#include "app/SignalRelay.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler cannot reach the object, so open() leaves the pipe's write end here and the
// destructor sets it back to -1.
int g_signalWrite = -1;

void on_signal(int number)
{
    unsigned char byte = static_cast<unsigned char>(number);
    // write() is async-signal-safe, and each signal is sent as one byte holding its number.
    ssize_t written = write(g_signalWrite, &byte, 1);
    (void)written;  // a full pipe already holds a signal to pass on
}

}  // namespace

bool SignalRelay::open()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    m_read.reset(fds[0]);
    m_write.reset(fds[1]);
    g_signalWrite = m_write.get();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Both handlers must install for open() to report success; the destructor restores only when
    // both did.
    m_installed = sigaction(SIGINT, &action, &m_oldInt) == 0 && sigaction(SIGTERM, &action, &m_oldTerm) == 0;
    return m_installed;
}

SignalRelay::~SignalRelay()
{
    if (m_installed) {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    g_signalWrite = -1;
}

int SignalRelay::take() const
{
    unsigned char number = 0;
    // The pipe is non-blocking, so with nothing waiting read fails at once and 0 comes back.
    return read(m_read.get(), &number, 1) == 1 ? number : 0;
}
