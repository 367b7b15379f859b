// MD5 of a 1 GiB file: DigestRange against md5sum on the same file in the same run; and the peak
// memory of SFI and EXF on a package with a 1 GiB item (they must stream it).
//   build/bench_image [--benchmark_enable_random_interleaving=true]   (ZENTOOL_BENCH_DIR: where files go)
// Compare the real-time rates of BM_DigestRange and BM_Md5sum; peak_rss_KiB is the SFI/EXF process's own peak.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "image/MD5Checksum.hpp"
#include "tools/pack/PackBuilder.hpp"

namespace {

constexpr uint64_t kFileBytes = 1ull << 30;

std::string bench_dir()
{
    static std::string dir = [] {
        const char *base = getenv("ZENTOOL_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/zentool-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        return std::string(mkdtemp(buffer.data()));
    }();
    return dir;
}

const std::string &data_file()
{
    static std::string path = [] {
        std::string file = bench_dir() + "/data-1GiB";
        FILE *out = fopen(file.c_str(), "wb");
        std::vector<uint8_t> chunk(1 << 20);
        uint32_t state = 12345;
        for (uint64_t done = 0; done < kFileBytes; done += chunk.size()) {
            for (auto &byte : chunk) {
                state = state * 1103515245u + 12345u;
                byte = static_cast<uint8_t>(state >> 16);
            }
            fwrite(chunk.data(), 1, chunk.size(), out);
        }
        fclose(out);
        return file;
    }();
    return path;
}

// Runs a program, waits, and returns its own peak resident set in KiB. GNU time (Debian's package time)
// execs it from a process of about 1 MiB: the rusage of a child forked from this process would count this
// process's resident pages before the exec, more than a streaming SFI or EXF uses.
long run_child(const std::vector<std::string> &args, bool quiet = true)
{
    const std::string usageFile = bench_dir() + "/usage.txt";
    std::vector<std::string> command = {"/usr/bin/time", "-q", "-f", "%M", "-o", usageFile, "--"};
    command.insert(command.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            freopen("/dev/null", "w", stdout);
        }
        std::vector<char *> argv;
        for (const auto &arg : command)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    long peak = -1;
    if (FILE *usage = fopen(usageFile.c_str(), "r")) {
        if (fscanf(usage, "%ld", &peak) != 1)
            peak = -1;
        fclose(usage);
    }
    return peak;
}

void BM_DigestRange(benchmark::State &state)
{
    const std::string &path = data_file();
    for (auto _ : state) {
        FILE *file = fopen(path.c_str(), "rb");
        CMD5Checksum md5;
        benchmark::DoNotOptimize(md5.DigestRange(file, kFileBytes, 0));
        fclose(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_Md5sum(benchmark::State &state)
{
    const std::string &path = data_file();
    for (auto _ : state)
        run_child({"/usr/bin/md5sum", path});
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

const std::string &package_file()
{
    static std::string path = [] {
        zenpack::LoaderSpec loader;
        loader.entries = {{4, "FlashBoot", std::vector<uint8_t>(4096, 1), 0}};
        zenpack::FirmwareSpec spec;
        std::string error;
        zenpack::build_loader(loader, spec.loader, error);
        zenpack::ItemSpec item;
        item.partition = "system";
        item.fileName = "system.img";
        item.flashAddress = 0x8000;
        item.sourcePath = data_file();
        spec.items = {item};
        std::string file = bench_dir() + "/package.img";
        if (!zenpack::build_firmware(spec, file, error))
            fprintf(stderr, "package: %s\n", error.c_str());
        return file;
    }();
    return path;
}

void BM_ShowFirmwareInfo(benchmark::State &state)
{
    const std::string &package = package_file();
    long peak = 0;
    for (auto _ : state)
        peak = run_child({ZENTOOL_BINARY_DIR "/zentool", "SFI", package});
    state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}

void BM_ExtractFirmware(benchmark::State &state)
{
    const std::string &package = package_file();
    std::string out = bench_dir() + "/out";
    mkdir(out.c_str(), 0755);
    long peak = 0;
    for (auto _ : state)
        peak = run_child({ZENTOOL_BINARY_DIR "/zentool", "EXF", package, out});
    state.counters["peak_rss_KiB"] = static_cast<double>(peak);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
    unlink((out + "/system.img").c_str());
    unlink((out + "/bootloader.bin").c_str());
}

// Real time, because md5sum and zentool run as child processes; interleave the runs for a fair ratio.
BENCHMARK(BM_DigestRange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ShowFirmwareInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExtractFirmware)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string command = "rm -rf '" + bench_dir() + "'";
    return system(command.c_str()) == 0 ? 0 : 1;
}
