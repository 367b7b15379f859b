// USB side figures: bulk throughput of the transport over virtual boards in-process, the
// scanner's search with ten boards in-process, and the real zentool's LD with 0, 1 and 10 boards
// served by zentool-vdev through umockdev (wall time per run of the program).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/QXUsbComm.hpp"
#include "scan/QXScan.hpp"
#include "vdev/InProcessUsb.hpp"

extern char **environ;

namespace {

// mkdtemp gives a fresh, unique directory for the board images. If it fails, the images go to /tmp
// itself.
std::string temp_dir()
{
    char pattern[] = "/tmp/zentool-usb-bench-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir ? dir : "/tmp";
}

// For index 1 and dir /tmp/d this yields
// "port=1-2,mode=loader,storage=emmc,size=256M,serial=BENCH1,image=/tmp/d/board1.img".
std::string board_spec(int index, const std::string &dir)
{
    return "port=1-" + std::to_string(index + 1) + ",mode=loader,storage=emmc,size=256M,serial=BENCH" +
           std::to_string(index) + ",image=" + dir + "/board" + std::to_string(index) + ".img";
}

void InProcessLba(benchmark::State &state, bool write)
{
    // The benchmark argument is a transfer size in bytes, turned into sectors. For example, 64 <<
    // 10 = 65536 bytes is 128 sectors.
    const uint32_t sectors = static_cast<uint32_t>(state.range(0)) / 512;
    std::string dir = temp_dir();
    vdev::InProcessUsb usb;
    std::string error;
    if (!usb.addBoard(board_spec(1, dir), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    CQXScan scanner(30, 5);
    scanner.InitIdTables(0, 0);
    scanner.Search(7);
    STRUCT_QXUSB_DEVICE record{};
    // The one board added is taken as device 0 of the scanner's search.
    scanner.GetDevice(0, record);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    std::vector<uint8_t> buffer(sectors * 512, 0x5A);
    uint32_t lba = 0;
    for (auto _ : state) {
        int result = write ? comm.QXU_WriteLBA(lba, sectors, buffer.data()) : comm.QXU_ReadLBA(lba, sectors, buffer.data());
        if (result != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        // The block address wraps at 200 × 2048 = 409,600 sectors, which is 200 MiB of the 256M
        // image. With 1 MiB transfers (2048 sectors) it wraps every 200 iterations.
        lba = (lba + sectors) % (200u * 2048u);
    }
    // Reporting bytes processed lets the library show throughput alongside time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sectors * 512);
}

void BM_InProcessReadLBA(benchmark::State &state) { InProcessLba(state, false); }
void BM_InProcessWriteLBA(benchmark::State &state) { InProcessLba(state, true); }
BENCHMARK(BM_InProcessReadLBA)->Arg(64 << 10)->Arg(128 << 10)->Arg(1 << 20);
BENCHMARK(BM_InProcessWriteLBA)->Arg(64 << 10)->Arg(128 << 10)->Arg(1 << 20);

// One command with no data stage: wrapper out, status in.
void BM_InProcessCommandRoundTrip(benchmark::State &state)
{
    std::string dir = temp_dir();
    vdev::InProcessUsb usb;
    std::string error;
    usb.addBoard(board_spec(1, dir), error);
    CQXScan scanner(30, 5);
    scanner.InitIdTables(0, 0);
    scanner.Search(7);
    STRUCT_QXUSB_DEVICE record{};
    scanner.GetDevice(0, record);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    // Setup is untimed; each iteration times one test-ready command only.
    for (auto _ : state)
        if (comm.QXU_TestDeviceReady() != 0)
            state.SkipWithError("test-ready failed");
}
BENCHMARK(BM_InProcessCommandRoundTrip);

void BM_InProcessSearchTenBoards(benchmark::State &state)
{
    std::string dir = temp_dir();
    vdev::InProcessUsb usb;
    std::string error;
    for (int i = 0; i < 10; ++i)
        usb.addBoard(board_spec(i, dir), error);
    CQXScan scanner(30, 5);
    scanner.InitIdTables(0, 0);
    // The ten boards are added before the loop, so only the search is timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(scanner.Search(7));
}
BENCHMARK(BM_InProcessSearchTenBoards);

// Runs argv with extra environment entries and waits for it; returns the exit status.
int run(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv, bool quiet)
{
    std::vector<std::string> envStrings;
    // The extra entries are appended after the inherited ones.
    for (char **e = environ; *e; ++e)
        envStrings.push_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> envp, args;
    for (auto &entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The arguments are copied because posix_spawn needs non-const char pointers, which the const
    // argv cannot give.
    std::vector<std::string> copy = argv;
    for (auto &arg : copy)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    // posix_spawn, unlike posix_spawnp, does no PATH search, so args[0] must be a path. If the
    // spawn fails, status stays -1 and callers see a non-zero result.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

void BM_ZentoolListUmockdev(benchmark::State &state)
{
    const std::string build = ZENTOOL_BINARY_DIR;
    std::string dir = temp_dir();
    std::string envFile = dir + "/vdev.env";
    std::vector<std::string> serve{build + "/zentool-vdev"};
    for (int i = 0; i < state.range(0); ++i) {
        serve.push_back("--device");
        serve.push_back(board_spec(i, dir));
    }
    // zentool-vdev is told to serve the boards and write the environment it needs into envFile.
    serve.insert(serve.end(), {"--serve", "--env-file", envFile});
    std::vector<char *> args;
    for (auto &arg : serve)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t server = 0;
    if (posix_spawn(&server, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        state.SkipWithError("cannot start zentool-vdev");
        return;
    }
    struct stat info;
    // This waits up to 200 × 50 ms = 10 s for the environment file to appear.
    for (int i = 0; i < 200 && stat(envFile.c_str(), &info) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> env;
    std::ifstream in(envFile);
    // Only lines starting "export " are kept, with those 7 characters cut off so each line becomes
    // a NAME=value entry.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("export ", 0) == 0)
            env.push_back(line.substr(7));
    env.push_back("HOME=" + dir);
    // HOME is always added, so fewer than three entries means the server wrote fewer than two
    // exports.
    if (env.size() < 3) {
        state.SkipWithError("zentool-vdev did not come up");
    } else {
        for (auto _ : state)
            if (run({build + "/zentool", "LD"}, env, true) != 0)
                state.SkipWithError("LD failed");
    }
    // The server is stopped and reaped on both paths, including after a skip.
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
}
// Argument: the number of boards served.
BENCHMARK(BM_ZentoolListUmockdev)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
