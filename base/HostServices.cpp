#include "base/HostServices.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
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
    if (length <= 0) {
        char cwd[256] = {0};
        if (!getcwd(cwd, sizeof(cwd)))
            return std::string();
        return cwd;
    }
    std::string dir(path, static_cast<size_t>(length));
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
    return errno != ENOENT;
}

void make_dir(const std::string &path) { mkdir(path.c_str(), 0755); }

namespace {

void real_sleep_ms(unsigned int ms)
{
    struct timespec request { static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L };
    while (nanosleep(&request, &request) == -1 && errno == EINTR) {
    }
}

time_t real_now_seconds() { return time(nullptr); }

const HostClock kRealClock{real_sleep_ms, real_now_seconds};
const HostClock *g_clock = &kRealClock;

struct STRUCT_SHARED_MUTEX {
    pthread_mutex_t *sharedMutex;
    int shmFd;
    char *shmName;
    bool isCreated;
};
STRUCT_SHARED_MUTEX g_sharedMutex{nullptr, -1, nullptr, false};

constexpr size_t kSharedMutexBytes = 40;
static_assert(sizeof(pthread_mutex_t) <= kSharedMutexBytes);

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
    if (ftruncate(fd, kSharedMutexBytes) != 0) {
        perror("ftruncate");
        return false;
    }
    void *mapping = mmap(nullptr, kSharedMutexBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        perror("mmap");
        return false;
    }
    pthread_mutex_t *mutex = static_cast<pthread_mutex_t *>(mapping);
    if (g_sharedMutex.isCreated) {
        pthread_mutexattr_t attr;
        const char *failed = nullptr;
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
            munmap(mapping, kSharedMutexBytes);
            return false;
        }
    }
    g_sharedMutex.sharedMutex = mutex;
    g_sharedMutex.shmName = static_cast<char *>(calloc(256, 1));
    if (g_sharedMutex.shmName)
        strncpy(g_sharedMutex.shmName, name, 255);
    return true;
}

void lock_shared_mutex()
{
    if (!g_sharedMutex.sharedMutex)
        return;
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
