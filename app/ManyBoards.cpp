#include "app/ManyBoards.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "comm/UsbContext.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : m_fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// SIGINT and SIGTERM arrive on a pipe, so the loop that polls the children sees them without a race.
int g_signalWrite = -1;

void on_signal(int number)
{
    unsigned char byte = static_cast<unsigned char>(number);
    ssize_t written = write(g_signalWrite, &byte, 1);
    (void)written;  // a full pipe already holds a signal to pass on
}

class SignalRelay {
public:
    bool open()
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
        m_installed = sigaction(SIGINT, &action, &m_oldInt) == 0 && sigaction(SIGTERM, &action, &m_oldTerm) == 0;
        return m_installed;
    }
    ~SignalRelay()
    {
        if (m_installed) {
            sigaction(SIGINT, &m_oldInt, nullptr);
            sigaction(SIGTERM, &m_oldTerm, nullptr);
        }
        g_signalWrite = -1;
    }
    int fd() const { return m_read.get(); }

private:
    Fd m_read;
    Fd m_write;
    bool m_installed = false;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

// The child's line with the board's location, when it names none, right after its "type".
std::string with_location(const std::string &line, const std::string &location)
{
    static const std::string head = "{\"type\":";
    std::string type = json_field(line, "type");
    if (!json_field(line, "location").empty() || line.compare(0, head.size(), head) != 0 || type.empty())
        return line;
    size_t end = head.size() + type.size();
    return line.substr(0, end) + ",\"location\":" + json_string(location) + line.substr(end);
}

struct Board {
    uint32_t locationId = 0;
    std::string location;  // hex, as LD shows it and -s takes it
    std::string serial;
    pid_t pid = -1;
    Fd out;
    std::string pending;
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

    long long bytes() const { return bytesBefore + bytesDone; }
};

// Owns the children: any still running when it goes is killed and reaped.
class Boards {
public:
    std::vector<Board> list;
    ~Boards()
    {
        for (Board &board : list) {
            if (board.pid > 0) {
                kill(board.pid, SIGKILL);
                waitpid(board.pid, nullptr, 0);
            }
        }
    }
};

bool start_child(Board &board, const std::vector<std::string> &words)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    std::vector<std::string> args = {"zentool", "-s", board.location, "--json"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (dup2(writeEnd.get(), STDOUT_FILENO) < 0)
            _exit(127);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    board.pid = pid;
    board.out = std::move(readEnd);
    board.started = Clock::now();
    return true;
}

const char *state_text(const std::string &state)
{
    if (state == "start")
        return "Start";
    if (state == "success")
        return "Success";
    return "Fail";
}

class Runner {
public:
    Runner(Boards &boards, bool live) : m_boards(boards), m_live(live) {}

    void take_line(Board &board, const std::string &line)
    {
        std::string type = json_text(json_field(line, "type"));
        if (type == "result") {
            board.sawResult = true;
            board.ok = json_field(line, "ok") == "true";
            board.error = json_text(json_field(line, "error"));
            return;
        }
        if (json_output()) {
            if (!line.empty() && line[0] == '{')
                out_json_line(with_location(line, board.location));
            else if (!line.empty())
                out_event("message", JsonObject().add("text", line).add("location", board.location));
        }
        if (type == "step") {
            std::string state = json_text(json_field(line, "state"));
            board.stepName = json_text(json_field(line, "step"));
            board.step = board.stepName + " " + state_text(state);
            board.percent = -1;
            if (!json_output() && !m_live)
                out_printf("[%s] %s\r\n", board.location.c_str(), board.step.c_str());
        } else if (type == "progress") {
            board.percent = atoi(json_field(line, "percent").c_str());
            if (json_text(json_field(line, "what")) == "download") {
                long long done = atoll(json_field(line, "done").c_str());
                if (done < board.bytesDone)
                    board.bytesBefore += board.bytesDone;
                board.bytesDone = done;
            }
        } else {
            return;
        }
        if (m_live)
            redraw();
    }

    // One line per board, rewritten in place.
    void redraw()
    {
        if (m_drawn)
            out_printf("\x1b[%zuA", m_boards.list.size());
        for (const Board &board : m_boards.list) {
            std::string text = "[" + board.location + "]";
            if (!board.serial.empty())
                text += " " + board.serial;
            if (board.pid <= 0)
                text += board.ok ? " ok" : " failed";
            else if (board.percent >= 0)
                text += " " + board.stepName + text_printf(" %d%%", board.percent);
            else if (!board.step.empty())
                text += " " + board.step;
            out_printf("\r\x1b[K%s\r\n", text.c_str());
        }
        m_drawn = true;
    }

    void finish(Board &board)
    {
        if (!board.pending.empty())
            take_line(board, board.pending);
        board.pending.clear();
        board.out.reset();
        int status = 0;
        pid_t got;
        do
            got = waitpid(board.pid, &status, 0);
        while (got < 0 && errno == EINTR);
        board.pid = -1;
        board.seconds = std::chrono::duration<double>(Clock::now() - board.started).count();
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
            if (!board.ok && board.error.empty())
                board.error = board.sawResult ? text_printf("exit status %d", board.exit)
                                              : text_printf("ended with exit status %d without a result", board.exit);
            if (board.ok)
                board.error.clear();
        }
        if (!board.ok)
            board.exit = 255;
        if (m_live)
            redraw();
    }

    void read_from(Board &board)
    {
        char buffer[65536];
        ssize_t got = read(board.out.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0) {
            finish(board);
            return;
        }
        board.pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = board.pending.find('\n', start)) != std::string::npos; start = end + 1)
            take_line(board, board.pending.substr(start, end - start));
        board.pending.erase(0, start);
    }

private:
    Boards &m_boards;
    bool m_live;
    bool m_drawn = false;
};

void pass_on_signal(int signalFd, Boards &boards)
{
    unsigned char number = 0;
    while (read(signalFd, &number, 1) == 1) {
        for (Board &board : boards.list)
            if (board.pid > 0)
                kill(board.pid, number);
    }
}

void print_summary(const Boards &boards)
{
    size_t failed = 0;
    out_printf("%-10s %-20s %-7s %8s %12s %8s\r\n", "Location", "Serial", "Result", "Seconds", "Bytes", "MB/s");
    for (const Board &board : boards.list) {
        double rate = board.seconds > 0 ? static_cast<double>(board.bytes()) / board.seconds / 1e6 : 0.0;
        out_printf("%-10s %-20s %-7s %8.1f %12lld %8.2f\r\n", board.location.c_str(), board.serial.c_str(),
                   board.ok ? "ok" : "failed", board.seconds, board.bytes(), rate);
        if (!board.ok)
            ++failed;
    }
    for (const Board &board : boards.list)
        if (!board.ok)
            out_printf("[%s] %s\r\n", board.location.c_str(), board.error.c_str());
    out_printf("%zu boards: %zu ok, %zu failed\r\n", boards.list.size(), boards.list.size() - failed, failed);
}

void write_result(const std::string &word, const Boards &boards, bool ok)
{
    std::string list = "[";
    for (const Board &board : boards.list) {
        JsonObject item;
        item.add("location", board.location)
            .add("serial", board.serial)
            .add("ok", board.ok)
            .add("exit", board.exit)
            .add_fixed3("seconds", board.seconds)
            .add("bytes", board.bytes())
            .add_if(!board.ok, "error", board.error);
        list += (list.size() > 1 ? "," : "") + item.text();
    }
    list += "]";
    out_event("result", JsonObject().add("command", word).add("ok", ok).add("exit", ok ? 0 : 255).add_raw("boards", list));
}

}  // namespace

int run_on_every_board(const std::vector<std::string> &words, CQXScan *scanner, bool *wroteResult)
{
    *wroteResult = false;
    Boards boards;
    int status = context_enter();
    if (status < 0) {
        QX_LOG("Error:context_enter failed,err=%d", status);
        out_puts("failed to call context_enter!\r");
        return 255;
    }
    scanner->Search(QXUSB_MASKROM | QXUSB_LOADER);
    STRUCT_QXUSB_DEVICE device{};
    for (int index = 0; scanner->GetDevice(index, device); ++index) {
        Board board;
        board.locationId = device.locationId;
        board.location = text_printf("%x", device.locationId);
        board.serial = std::string(device.serialNumber, strnlen(device.serialNumber, sizeof device.serialNumber));
        boards.list.push_back(std::move(board));
    }
    if (boards.list.empty()) {
        print_error_banner("No board found for --all!");
        return 255;
    }

    SignalRelay relay;
    if (!relay.open()) {
        print_error_banner("Starting the boards' processes failed!");
        return 255;
    }
    std::string word = words.empty() ? std::string() : words[0];
    for (char &c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    out_flush();
    for (Board &board : boards.list) {
        QX_LOG("Starting %s on location %s", word.c_str(), board.location.c_str());
        if (!start_child(board, words)) {
            board.error = text_printf("could not start its process (%s)", strerror(errno));
            board.ok = false;
        }
    }

    bool live = !json_output() && isatty(STDOUT_FILENO);
    Runner runner(boards, live);
    if (live)
        runner.redraw();
    for (;;) {
        std::vector<pollfd> fds = {{relay.fd(), POLLIN, 0}};
        std::vector<Board *> polled;
        for (Board &board : boards.list) {
            if (board.out.valid()) {
                fds.push_back({board.out.get(), POLLIN, 0});
                polled.push_back(&board);
            }
        }
        if (polled.empty())
            break;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            QX_LOG("Error:poll failed,err=%d", errno);
            break;  // Boards kills and reaps what is left
        }
        if (fds[0].revents & POLLIN)
            pass_on_signal(relay.fd(), boards);
        for (size_t i = 0; i < polled.size(); ++i)
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))
                runner.read_from(*polled[i]);
    }

    bool ok = true;
    for (const Board &board : boards.list)
        ok = ok && board.ok;
    if (json_output()) {
        write_result(word, boards, ok);
        *wroteResult = true;
    } else {
        print_summary(boards);
    }
    out_flush();
    return ok ? 0 : 255;
}
