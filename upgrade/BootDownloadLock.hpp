// Held for the whole boot download into a mask ROM, so two processes never download into boards at
// once. Waits for the process-shared mutex; a holder that died leaves it to the next one.
#pragma once
#include "base/HostServices.hpp"

struct BootDownloadLock {
    BootDownloadLock() { lock_shared_mutex(); }
    ~BootDownloadLock() { unlock_shared_mutex(); }
    BootDownloadLock(const BootDownloadLock &) = delete;
    BootDownloadLock &operator=(const BootDownloadLock &) = delete;
};
