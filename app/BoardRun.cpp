/*
 * Runs one board's command as a child process of this same program and folds the child's JSON
 * event lines into a BoardRun. start_board_run forks and execs /proc/self/exe with a device
 * selector and --json, leaving the pipe's read end in board.out. The caller reads lines from that
 * end, passes each one to take_event, and calls reap_board_run once the child ends to settle ok,
 * exit and error. BoardRuns keeps the runs in a deque, counts the ones still running, passes
 * signals on to them, and kills and reaps any still running when it is destroyed.
 */
#include "app/BoardRun.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/RecordRun.hpp"
#include "base/Json.hpp"
#include "console/Output.hpp"
#include "scan/DeviceSelector.hpp"

namespace {

// Any state other than "start" or "success", an empty one included, reads as "Fail".
const char *state_text(const std::string &state)
{
    if (state == "start")
        return "Start";
    if (state == "success")
        return "Success";
    return "Fail";
}

}  // namespace

double BoardRun::megabytesPerSecond() const
{
    // Decimal megabytes over the whole run: 50,000,000 bytes in 10 seconds gives 5.0. A run with
    // no elapsed time gives 0 rather than a division by zero.
    return seconds > 0 ? static_cast<double>(bytes()) / seconds / 1e6 : 0.0;
}

void BoardRun::take_event(const std::string &line)
{
    // A line with no "type" field matches no branch and changes nothing.
    std::string type = json_text(json_field(line, "type"));
    if (type == "result") {
        sawResult = true;
        // Only the literal true counts as success; a missing or other value leaves ok false.
        ok = json_field(line, "ok") == "true";
        error = json_text(json_field(line, "error"));
        recordId = atoll(json_field(line, "recordId").c_str());
        serialGiven = json_text(json_field(line, "serialGiven"));
    } else if (type == "step") {
        stepName = json_text(json_field(line, "step"));
        step = stepName + " " + state_text(json_text(json_field(line, "state")));
        // A new step has no progress yet, and -1 makes the live line show the step text instead of
        // a percentage.
        percent = -1;
    } else if (type == "progress") {
        percent = atoi(json_field(line, "percent").c_str());
        if (json_text(json_field(line, "what")) == "download") {
            long long done = atoll(json_field(line, "done").c_str());
            // A done count that falls means a new download began, so the finished one's total is
            // banked: after 900 and then 100, bytesBefore is 900 and bytes() reads 1000.
            if (done < bytesDone)
                bytesBefore += bytesDone;
            bytesDone = done;
        }
    }
}

bool start_board_run(BoardRun &board, const std::vector<std::string> &words)
{
    int fds[2];
    // With O_CLOEXEC neither pipe end passes through exec; only the dup2 copy on stdout does. The
    // parent's write end closes when writeEnd leaves scope, so reads on the read end reach end of
    // file once the child exits.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ScopedFd readEnd(fds[0]);
    ScopedFd writeEnd(fds[1]);
    // The port path names the board alone; a serial number could equal another board's location.
    std::string selector = board.usbPath.empty() ? board.location : kUsbPathPrefix + board.usbPath;
    std::vector<std::string> args = {"zentool", "-s", selector, "--json"};
    for (const std::string &option : record_child_arguments())
        args.push_back(option);
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // argv points into args, so args must stay alive and unchanged until execv.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    out_flush();  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // On a failed dup2 or exec the child leaves with 127 through _exit, which flushes none of
        // the stdio it inherited.
        if (dup2(writeEnd.get(), STDOUT_FILENO) < 0)
            _exit(127);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    board.pid = pid;
    board.out = std::move(readEnd);
    board.started = BoardRun::Clock::now();
    return true;
}

void reap_board_run(BoardRun &board)
{
    int status = 0;
    pid_t got;
    // The wait is retried when a signal interrupts it; any other failure leaves got negative and
    // is reported as a lost child.
    do
        got = waitpid(board.pid, &status, 0);
    while (got < 0 && errno == EINTR);
    board.pid = -1;
    board.seconds = std::chrono::duration<double>(BoardRun::Clock::now() - board.started).count();
    if (got < 0) {
        board.ok = false;
        board.error = "lost the child process";
    } else if (WIFSIGNALED(status)) {
        int number = WTERMSIG(status);
        board.ok = false;
        board.error = text_printf("killed by signal %d (%s)", number, strsignal(number));
    } else {
        board.exit = WEXITSTATUS(status);
        board.ok = board.exit == 0;
        if (board.ok)
            board.error.clear();
        else if (board.error.empty())
            board.error = board.sawResult ? text_printf("exit status %d", board.exit)
                                          : text_printf("ended with exit status %d without a result", board.exit);
    }
    // Every failure, whether from a signal, a lost child or a non-zero status, ends with exit 255.
    if (!board.ok)
        board.exit = 255;
}

BoardRuns::~BoardRuns()
{
    for (BoardRun &board : list) {
        if (board.running()) {
            // Each running child is killed and then waited for, so none is left running or as a
            // zombie.
            kill(board.pid, SIGKILL);
            waitpid(board.pid, nullptr, 0);
        }
    }
}

size_t BoardRuns::running() const
{
    size_t count = 0;
    for (const BoardRun &board : list)
        count += board.running() ? 1 : 0;
    return count;
}

bool BoardRuns::all_ok() const
{
    for (const BoardRun &board : list)
        if (!board.ok)
            return false;
    return true;
}

void BoardRuns::signal_all(int number)
{
    for (BoardRun &board : list)
        if (board.running())
            kill(board.pid, number);
}
