/*
 * Wraps the host calls the tool needs: finding the executable's and home directories, checking and
 * making paths, sleeping and reading time through a swappable clock, and a mutex shared between
 * processes. The mutex lives in a named shared-memory object holding a robust process-shared
 * pthread mutex and a ready marker. open_shared_mutex must succeed before lock and unlock do
 * anything, and close_shared_mutex unmaps it. All of its state sits in one file-level record, so a
 * process holds one such mutex at a time.
 */
#include "base/HostServices.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

std::string get_process_dir()
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
    char path[256] = {0};
    ssize_t length = readlink(link, path, sizeof(path) - 1);
    // Without /proc, the current directory stands in for the executable's.
    if (length <= 0) {
        char cwd[256] = {0};
        if (!getcwd(cwd, sizeof(cwd)))
            return std::string();
        return cwd;
    }
    std::string dir(path, static_cast<size_t>(length));
    // "/opt/z/zentool" becomes "/opt/z"; a target without a slash stays whole.
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos)
        dir.erase(slash);
    return dir;
}

std::string get_home_dir()
{
    const char *home = getenv("HOME");
    return home ? home : "";
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool dir_exists(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir) {
        closedir(dir);
        return true;
    }
    // Any failure other than ENOENT, such as EACCES, counts as the directory existing.
    return errno != ENOENT;
}

void make_dir(const std::string &path) { mkdir(path.c_str(), 0755); }

namespace {

void real_sleep_ms(unsigned int ms)
{
    struct timespec request { static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L };
    // nanosleep writes the time left into request, so after a signal the loop sleeps only the
    // rest; 1500 ms is split into 1 s and 500000000 ns.
    while (nanosleep(&request, &request) == -1 && errno == EINTR) {
    }
}

time_t real_now_seconds() { return time(nullptr); }

const HostClock kRealClock{real_sleep_ms, real_now_seconds};
// Every sleep and clock read goes through this pointer, which starts at the real clock.
const HostClock *g_clock = &kRealClock;

struct STRUCT_SHARED_MUTEX {
    pthread_mutex_t *sharedMutex;
    int shmFd;
    char *shmName;
    bool isCreated;
};
STRUCT_SHARED_MUTEX g_sharedMutex{nullptr, -1, nullptr, false};

// The mutex and a marker written once it is initialised: a creator that dies before that leaves an
// object the next opener recognises and initialises, instead of zeroed memory used as a plain mutex.
struct SharedLockObject {
    pthread_mutex_t mutex;
    uint32_t ready;
};
// Any other value in ready, including the zero of a freshly sized object, means the mutex is not
// set up.
constexpr uint32_t kSharedLockReady = 0x5A4C4F4B;
constexpr size_t kSharedMutexBytes = sizeof(SharedLockObject);

void (*g_creationHook)() = nullptr;

// Whole-object lock held while an opener sizes and initialises the object; the kernel drops it
// when its holder dies, so nobody waits on a dead creator.
bool lock_object(int fd, int operation)
{
    // Retried after signals; any other error is printed and reported as false.
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            perror("flock");
            return false;
        }
    }
    return true;
}

bool initialise_mutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    const char *failed = nullptr;
    // Stops at the first failing step; the robust attribute makes a holder's death visible to the
    // next locker as EOWNERDEAD.
    if (pthread_mutexattr_init(&attr) != 0)
        failed = "pthread_mutexattr_init";
    else if (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0)
        failed = "pthread_mutexattr_setpshared";
    else if (pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) != 0)
        failed = "pthread_mutexattr_setrobust";
    else if (pthread_mutex_init(mutex, &attr) != 0)
        failed = "pthread_mutex_init";
    if (failed) {
        perror(failed);
        return false;
    }
    pthread_mutexattr_destroy(&attr);
    return true;
}

}  // namespace

void sleep_seconds(unsigned int seconds) { g_clock->sleepMs(seconds * 1000U); }
void sleep_ms(unsigned int ms) { g_clock->sleepMs(ms); }
time_t host_clock_seconds() { return g_clock->nowSeconds(); }

const HostClock *set_host_clock(const HostClock *clock)
{
    const HostClock *previous = g_clock;
    g_clock = clock ? clock : &kRealClock;
    return previous;
}

bool open_shared_mutex(const char *name)
{
    memset(&g_sharedMutex, 0, sizeof(g_sharedMutex));
    g_sharedMutex.shmFd = -1;
    errno = 0;
    // Opens an existing object first; only on ENOENT does it create one, and an EEXIST there means
    // another process created it meanwhile, so that object is opened.
    int fd = shm_open(name, O_RDWR, 0660);
    if (fd < 0 && errno == ENOENT) {
        // Exclusive creation, so two first instances never both initialise the mutex.
        fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0660);
        if (fd >= 0)
            g_sharedMutex.isCreated = true;
        else if (errno == EEXIST)
            fd = shm_open(name, O_RDWR, 0660);
    }
    if (fd < 0) {
        perror("shm_open");
        return false;
    }
    g_sharedMutex.shmFd = fd;
    // The flock is held across the hook, sizing, mapping and initialising, so two openers never
    // set up the object together; each failure path below drops it.
    if (!lock_object(fd, LOCK_EX))
        return false;
    if (g_sharedMutex.isCreated && g_creationHook)
        g_creationHook();
    struct stat status;
    // Only an object smaller than the record is grown; ftruncate zero-fills it, so ready reads as
    // unset.
    if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) < kSharedMutexBytes) {
        if (ftruncate(fd, kSharedMutexBytes) != 0) {
            perror("ftruncate");
            lock_object(fd, LOCK_UN);
            return false;
        }
    }
    void *mapping = mmap(nullptr, kSharedMutexBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        perror("mmap");
        lock_object(fd, LOCK_UN);
        return false;
    }
    auto *object = static_cast<SharedLockObject *>(mapping);
    // Whoever finds the marker missing initialises, creator or not: the creator may have died.
    if (__atomic_load_n(&object->ready, __ATOMIC_ACQUIRE) != kSharedLockReady) {
        if (!initialise_mutex(&object->mutex)) {
            munmap(mapping, kSharedMutexBytes);
            lock_object(fd, LOCK_UN);
            return false;
        }
        // A release store pairing with the acquire load above, so an opener that sees the marker
        // also sees the initialised mutex.
        __atomic_store_n(&object->ready, kSharedLockReady, __ATOMIC_RELEASE);
    }
    lock_object(fd, LOCK_UN);
    pthread_mutex_t *mutex = &object->mutex;
    g_sharedMutex.sharedMutex = mutex;
    // calloc zeroes the buffer, so the name, copied up to 255 bytes, stays terminated.
    g_sharedMutex.shmName = static_cast<char *>(calloc(256, 1));
    if (g_sharedMutex.shmName)
        strncpy(g_sharedMutex.shmName, name, 255);
    return true;
}

void lock_shared_mutex()
{
    if (!g_sharedMutex.sharedMutex)
        return;
    // EOWNERDEAD still hands over the lock; marking it consistent keeps the mutex usable after its
    // previous holder died.
    if (pthread_mutex_lock(g_sharedMutex.sharedMutex) == EOWNERDEAD)
        pthread_mutex_consistent(g_sharedMutex.sharedMutex);
}

void unlock_shared_mutex()
{
    if (g_sharedMutex.sharedMutex)
        pthread_mutex_unlock(g_sharedMutex.sharedMutex);
}

void close_shared_mutex()
{
    if (!g_sharedMutex.sharedMutex) {
        // A failed open may still hold the descriptor.
        if (g_sharedMutex.shmFd >= 0)
            close(g_sharedMutex.shmFd);
        g_sharedMutex.shmFd = -1;
        return;
    }
    if (munmap(g_sharedMutex.sharedMutex, kSharedMutexBytes) != 0) {
        perror("munmap");
        return;
    }
    g_sharedMutex.sharedMutex = nullptr;
    if (close(g_sharedMutex.shmFd) != 0) {
        perror("close");
        return;
    }
    g_sharedMutex.shmFd = -1;
    free(g_sharedMutex.shmName);
    g_sharedMutex.shmName = nullptr;
}

bool shared_mutex_is_open() { return g_sharedMutex.sharedMutex != nullptr; }

void set_shared_mutex_creation_hook(void (*hook)()) { g_creationHook = hook; }
