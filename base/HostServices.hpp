// Host services under the front end: directories, sleeps and clock, and the process-shared
// boot-download mutex.
#pragma once
#include <ctime>
#include <string>

std::string get_process_dir();
std::string get_home_dir();
bool file_exists(const std::string &path);
bool dir_exists(const std::string &path);
void make_dir(const std::string &path);

// Sleeps and the wall clock go through a replaceable clock so waits can run in virtual time.
struct HostClock {
    void (*sleepMs)(unsigned int ms);
    time_t (*nowSeconds)();
};
void sleep_seconds(unsigned int seconds);
void sleep_ms(unsigned int ms);
time_t host_clock_seconds();
// Installs a clock and returns the previous one; nullptr restores the real clock.
const HostClock *set_host_clock(const HostClock *clock);

// Boot-download lock shared by concurrently running instances.
bool open_shared_mutex(const char *name);
void lock_shared_mutex();
void unlock_shared_mutex();
void close_shared_mutex();
bool shared_mutex_is_open();
// Called in the creating process between creating the object and making its mutex ready, so tests
// can stop (and kill) a creator there.
void set_shared_mutex_creation_hook(void (*hook)());

inline constexpr const char *kSharedMutexName = "/zentool_mutex";
