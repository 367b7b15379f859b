// One board's run: a child process of this program with -s usb:<path> --json and the command, its
// events read line by line from a pipe, and what they tell of the board.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/LineSplitter.hpp"
#include "base/ScopedFd.hpp"

struct BoardRun {
    using Clock = std::chrono::steady_clock;

    uint32_t locationId = 0;
    std::string location;  // hex, as LD shows it and -s takes it
    std::string usbPath;   // the port path, "1-3.2": the child's exact selector
    std::string port;      // the port path, or the location when the library gives no path
    std::string serial;
    pid_t pid = -1;
    ScopedFd out;
    LineSplitter lines;  // the child's output, cut into whole lines
    Clock::time_point started;
    double seconds = 0;
    std::string stepName;
    std::string step;  // the name and its state, as the text mode prints it
    int percent = -1;
    long long bytesBefore = 0;  // downloads finished before the current one
    long long bytesDone = 0;
    bool sawResult = false;
    bool ok = false;
    int exit = 255;
    std::string error;
    long long recordId = 0;   // the board's record in the store of --record
    std::string serialGiven;  // the serial number --serials handed out

    bool running() const { return pid > 0; }
    long long bytes() const { return bytesBefore + bytesDone; }
    double megabytesPerSecond() const;
    // Takes one event line of the child into the board's state.
    void take_event(const std::string &line);
};

// Starts the child; false with errno set when it could not be started.
bool start_board_run(BoardRun &board, const std::vector<std::string> &words);
// Waits for the ended child and settles the board's outcome, naming a signal that ended it.
void reap_board_run(BoardRun &board);

// Owns the runs: a child still running when it goes is killed and reaped. A deque, so a run keeps
// its place while others join.
class BoardRuns {
public:
    BoardRuns() = default;
    BoardRuns(const BoardRuns &) = delete;
    BoardRuns &operator=(const BoardRuns &) = delete;
    ~BoardRuns();

    std::deque<BoardRun> list;
    size_t running() const;
    bool all_ok() const;
    // Passes a signal on to every running child.
    void signal_all(int number);
};
