// SIGINT and SIGTERM arrive on a pipe while it is open, so a loop that polls other descriptors sees
// them without a race. The old handlers come back when it goes.
#pragma once
#include <signal.h>

#include "base/ScopedFd.hpp"

class SignalRelay {
public:
    SignalRelay() = default;
    SignalRelay(const SignalRelay &) = delete;
    SignalRelay &operator=(const SignalRelay &) = delete;
    ~SignalRelay();

    bool open();
    int fd() const { return m_read.get(); }
    // The next signal that arrived, or 0 when none is waiting.
    int take() const;

private:
    ScopedFd m_read;
    ScopedFd m_write;
    bool m_installed = false;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};
