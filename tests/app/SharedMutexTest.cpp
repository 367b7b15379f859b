// The boot-download lock between real processes: a second locker waits, a dead holder is recovered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/HostServices.hpp"

namespace {

// A child process that opens the lock, reports "w" before locking and "L" once it holds it,
// then unlocks when the parent writes a byte to its command pipe.
struct Locker {
    pid_t pid = -1;
    int reportFd = -1;
    int commandFd = -1;

    explicit Locker(const std::string &name)
    {
        int report[2], command[2];
        EXPECT_EQ(pipe(report), 0);
        EXPECT_EQ(pipe(command), 0);
        pid = fork();
        if (pid == 0) {
            close(report[0]);
            close(command[1]);
            if (!open_shared_mutex(name.c_str()))
                _exit(3);
            ssize_t ignored = write(report[1], "w", 1);
            lock_shared_mutex();
            ignored = write(report[1], "L", 1);
            char byte;
            ignored = read(command[0], &byte, 1);
            (void)ignored;
            unlock_shared_mutex();
            close_shared_mutex();
            _exit(0);
        }
        close(report[1]);
        close(command[0]);
        reportFd = report[0];
        commandFd = command[1];
    }
    ~Locker()
    {
        close(reportFd);
        close(commandFd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The next report byte, or 0 when none arrives within the wait.
    char next_report(int waitMs)
    {
        pollfd fd{reportFd, POLLIN, 0};
        if (poll(&fd, 1, waitMs) <= 0)
            return 0;
        char byte = 0;
        return read(reportFd, &byte, 1) == 1 ? byte : 0;
    }
    void release() { ASSERT_EQ(write(commandFd, "u", 1), 1); }
    int wait_exit()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

struct MutexName {
    std::string name = "/zentool_mutex_test_" + std::to_string(getpid());
    MutexName() { shm_unlink(name.c_str()); }
    ~MutexName() { shm_unlink(name.c_str()); }
};

}  // namespace

TEST(SharedMutex, SecondLockerWaitsForTheFirst)
{
    MutexName mutex;
    Locker first(mutex.name);
    ASSERT_EQ(first.next_report(10000), 'w');
    ASSERT_EQ(first.next_report(10000), 'L');

    Locker second(mutex.name);
    ASSERT_EQ(second.next_report(10000), 'w');
    EXPECT_EQ(second.next_report(300), 0) << "second locker got the lock while the first held it";

    first.release();
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(second.next_report(10000), 'L');
    second.release();
    EXPECT_EQ(second.wait_exit(), 0);
}

TEST(SharedMutex, KilledHolderIsRecovered)
{
    MutexName mutex;
    Locker first(mutex.name);
    ASSERT_EQ(first.next_report(10000), 'w');
    ASSERT_EQ(first.next_report(10000), 'L');
    Locker second(mutex.name);
    ASSERT_EQ(second.next_report(10000), 'w');

    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;

    EXPECT_EQ(second.next_report(10000), 'L');
    second.release();
    EXPECT_EQ(second.wait_exit(), 0);

    // The recovered mutex is consistent again for the next process.
    Locker third(mutex.name);
    EXPECT_EQ(third.next_report(10000), 'w');
    EXPECT_EQ(third.next_report(10000), 'L');
    third.release();
    EXPECT_EQ(third.wait_exit(), 0);
}

namespace {

int g_windowReportFd = -1;

// Stops a creator between creating the object and making its mutex ready.
void report_and_wait_in_window()
{
    ssize_t ignored = write(g_windowReportFd, "c", 1);
    (void)ignored;
    for (;;)
        pause();
}

// A process that runs the real opening code and is stopped (to be killed) inside the creation window.
struct StoppedCreator {
    pid_t pid = -1;
    int reportFd = -1;
    explicit StoppedCreator(const std::string &name)
    {
        int report[2];
        EXPECT_EQ(pipe(report), 0);
        pid = fork();
        if (pid == 0) {
            close(report[0]);
            g_windowReportFd = report[1];
            set_shared_mutex_creation_hook(report_and_wait_in_window);
            open_shared_mutex(name.c_str());
            _exit(4);  // the hook never returns
        }
        close(report[1]);
        reportFd = report[0];
    }
    ~StoppedCreator()
    {
        close(reportFd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    char next_report(int waitMs)
    {
        pollfd fd{reportFd, POLLIN, 0};
        if (poll(&fd, 1, waitMs) <= 0)
            return 0;
        char byte = 0;
        return read(reportFd, &byte, 1) == 1 ? byte : 0;
    }
};

// After whatever happened to the object, the mutex must still be robust: a holder killed while holding
// it hands it to the next locker.
void expect_robust_lock(const std::string &name)
{
    Locker holder(name);
    ASSERT_EQ(holder.next_report(10000), 'w');
    ASSERT_EQ(holder.next_report(10000), 'L');
    Locker next(name);
    ASSERT_EQ(next.next_report(10000), 'w');
    EXPECT_EQ(next.next_report(300), 0);
    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    holder.pid = -1;
    EXPECT_EQ(next.next_report(10000), 'L') << "a killed holder blocks the lock";
    next.release();
    EXPECT_EQ(next.wait_exit(), 0);
}

}  // namespace

TEST(SharedMutex, CreatorKilledBeforeTheMutexIsReady)
{
    MutexName mutex;
    StoppedCreator creator(mutex.name);
    ASSERT_EQ(creator.next_report(10000), 'c');

    // An opener waits while the creator lives, and sets the object up itself once it is killed.
    Locker opener(mutex.name);
    EXPECT_EQ(opener.next_report(300), 0) << "opened an object whose mutex is not ready";
    kill(creator.pid, SIGKILL);
    waitpid(creator.pid, nullptr, 0);
    creator.pid = -1;
    ASSERT_EQ(opener.next_report(10000), 'w');
    ASSERT_EQ(opener.next_report(10000), 'L');
    opener.release();
    EXPECT_EQ(opener.wait_exit(), 0);
    expect_robust_lock(mutex.name);
}

TEST(SharedMutex, LeftoverObjectWithoutAReadyMutexIsSetUp)
{
    // Objects a dead creator can leave behind: empty, or the old 40 zero bytes.
    for (off_t size : {0, 40}) {
        MutexName mutex;
        int fd = shm_open(mutex.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        expect_robust_lock(mutex.name);
    }
}

TEST(SharedMutex, LockWithoutOpenIsHarmless)
{
    lock_shared_mutex();
    unlock_shared_mutex();
    close_shared_mutex();
    EXPECT_FALSE(shared_mutex_is_open());
}
