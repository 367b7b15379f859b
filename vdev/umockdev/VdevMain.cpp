// zentool-vdev: runs a program, or serves several, with virtual boards attached through umockdev.
//
//   zentool-vdev [--device SPEC]... [--trace FILE] -- COMMAND [ARG]...
//   zentool-vdev [--device SPEC]... [--trace FILE] --serve --env-file FILE
//
// The first form exits with COMMAND's status; the second keeps the boards up until SIGINT or
// SIGTERM and writes the environment a client needs (UMOCKDEV_DIR, LD_PRELOAD, ASAN_OPTIONS).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "vdev/umockdev/UmockdevBus.hpp"

namespace {

const char *const kPreload = "libumockdev-preload.so.0";
const char *const kClientPreload = "libzentool-vdev-preload.so";

// What LD_PRELOAD starts with for the boards' programs: our client preload (beside this program,
// when built) ahead of umockdev's, so that its usleep is the one umockdev's preload calls.
std::string preload_list()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/') + 1);
        if (access((dir + kClientPreload).c_str(), R_OK) == 0)
            return dir + kClientPreload + ":" + kPreload;
    }
    return kPreload;
}

struct Options {
    std::vector<std::string> specs;
    std::string traceFile;
    std::string envFile;
    bool serve = false;
    std::vector<std::string> command;
};

void usage()
{
    fprintf(stderr,
            "usage: zentool-vdev [--device SPEC]... [--trace FILE] -- COMMAND [ARG]...\n"
            "       zentool-vdev [--device SPEC]... [--trace FILE] --serve --env-file FILE\n"
            "SPEC: comma-separated key=value (port, mode, storage, size, image, serial, file, ...);\n"
            "see vdev/README.md.\n");
}

bool parse_options(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options.command.push_back(argv[i]);
            break;
        }
        if (arg == "--device") {
            std::string spec;
            if (!value(spec))
                return false;
            options.specs.push_back(spec);
        } else if (arg.rfind("--device=", 0) == 0) {
            options.specs.push_back(arg.substr(9));
        } else if (arg == "--trace") {
            if (!value(options.traceFile))
                return false;
        } else if (arg == "--env-file") {
            if (!value(options.envFile))
                return false;
        } else if (arg == "--serve") {
            options.serve = true;
        } else {
            return false;
        }
    }
    if (options.serve)
        return options.command.empty() && !options.envFile.empty();
    return !options.command.empty();
}

// AddressSanitizer refuses to start behind another preloaded library unless told not to check.
std::string asan_options()
{
    const char *current = getenv("ASAN_OPTIONS");
    std::string value = "verify_asan_link_order=0";
    if (current && *current && !strstr(current, "verify_asan_link_order"))
        value += std::string(":") + current;
    else if (current && *current)
        value = current;
    return value;
}

// umockdev sends uevents only from a process that runs under its preload, so re-execute under it.
void ensure_preloaded(char **argv)
{
    const char *preload = getenv("LD_PRELOAD");
    if (preload && strstr(preload, "libumockdev-preload"))
        return;
    std::string value = preload && *preload ? preload_list() + ":" + preload : preload_list();
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv("ASAN_OPTIONS", asan_options().c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("zentool-vdev: re-exec under the umockdev preload");
    exit(127);
}

GMainLoop *g_loop = nullptr;
int g_childStatus = 0;
pid_t g_child = -1;

gboolean on_signal(gpointer data)
{
    int sig = GPOINTER_TO_INT(data);
    if (g_child > 0)
        kill(g_child, sig);
    else
        g_main_loop_quit(g_loop);
    return G_SOURCE_CONTINUE;
}

void on_child_exit(GPid, gint status, gpointer)
{
    g_childStatus = status;
    g_child = -1;
    g_main_loop_quit(g_loop);
}

}  // namespace

// In sanitizer builds: GLib keeps process-lifetime allocations that LeakSanitizer would report at
// exit, turning the child's exit status into its own. The boards' clients keep leak checking.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        usage();
        return 2;
    }
    ensure_preloaded(argv);
    // Every transfer allocates buffers of its size; keep them on the heap instead of a fresh
    // mapping (and page faults) per transfer.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // The preload sleeps after every forwarded ioctl; with the default 50 us timer slack that
    // sleep dominates a transfer (clients get the same from the client preload).
    prctl(PR_SET_TIMERSLACK, 1UL);

    vdev::UmockdevBus bus;
    bus.trace().keepInMemory(false);
    std::string error;
    if (!options.traceFile.empty() && !bus.trace().openFile(options.traceFile)) {
        fprintf(stderr, "zentool-vdev: cannot open trace file %s\n", options.traceFile.c_str());
        return 2;
    }
    if (!bus.start(error)) {
        fprintf(stderr, "zentool-vdev: %s\n", error.c_str());
        return 2;
    }
    for (const auto &spec : options.specs) {
        vdev::BoardConfig config;
        if (!vdev::parse_board_spec(spec, config, error) || !bus.addBoard(config, error)) {
            fprintf(stderr, "zentool-vdev: --device %s: %s\n", spec.c_str(), error.c_str());
            return 2;
        }
    }
    if (!bus.plugAll(error)) {
        fprintf(stderr, "zentool-vdev: %s\n", error.c_str());
        return 2;
    }

    g_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_signal, GINT_TO_POINTER(SIGINT));
    g_unix_signal_add(SIGTERM, on_signal, GINT_TO_POINTER(SIGTERM));
    setenv("ASAN_OPTIONS", asan_options().c_str(), 1);

    if (options.serve) {
        std::string env = "export UMOCKDEV_DIR=" + bus.rootDir() + "\nexport LD_PRELOAD=" + preload_list() +
                          "\nexport ASAN_OPTIONS=" + asan_options() + "\n";
        std::string temp = options.envFile + ".tmp";
        // Written whole and renamed, so a waiting client never reads half a file.
        if (!g_file_set_contents(temp.c_str(), env.c_str(), -1, nullptr) ||
            rename(temp.c_str(), options.envFile.c_str()) != 0) {
            fprintf(stderr, "zentool-vdev: cannot write %s\n", options.envFile.c_str());
            return 2;
        }
    } else {
        std::vector<char *> args;
        for (auto &arg : options.command)
            args.push_back(arg.data());
        args.push_back(nullptr);
        GError *gerror = nullptr;
        GPid pid;
        if (!g_spawn_async(nullptr, args.data(), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                                    G_SPAWN_CHILD_INHERITS_STDIN),
                           nullptr, nullptr, &pid, &gerror)) {
            fprintf(stderr, "zentool-vdev: cannot run %s: %s\n", args[0], gerror ? gerror->message : "?");
            g_clear_error(&gerror);
            return 127;
        }
        g_child = pid;
        g_child_watch_add(pid, on_child_exit, nullptr);
    }

    g_main_loop_run(g_loop);
    if (getenv("ZENTOOL_VDEV_STATS"))
        fprintf(stderr, "zentool-vdev: %s\n", bus.statistics().c_str());
    g_main_loop_unref(g_loop);
    if (options.serve) {
        unlink(options.envFile.c_str());
        return 0;
    }
    if (WIFEXITED(g_childStatus))
        return WEXITSTATUS(g_childStatus);
    return 128 + (WIFSIGNALED(g_childStatus) ? WTERMSIG(g_childStatus) : 0);
}
