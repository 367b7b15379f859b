// In-process throughput: the product's transport (CQXUsbComm) reading and writing LBAs on a
// virtual board through the in-process binding, and the scanner listing ten boards.
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "comm/QXUsbComm.hpp"
#include "scan/QXScan.hpp"
#include "vdev/InProcessUsb.hpp"

namespace {
// Real elapsed time from steady_clock, independent of the virtual clock the binding installs.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    // While usb exists, the scanner and CQXUsbComm below reach these virtual boards instead of
    // real USB.
    vdev::InProcessUsb usb;
    std::string error;
    for (int i = 0; i < 10; ++i) {
        // Ten boards on ports 1-1 to 1-10, loader for even i and maskrom for odd i. Each is backed
        // by an image file in dir that is removed at the end.
        std::string spec = "port=1-" + std::to_string(i + 1) + ",mode=" + (i % 2 ? "maskrom" : "loader") +
                           ",size=1G,serial=B" + std::to_string(i) + ",image=" + dir + "/inproc-bench-" +
                           std::to_string(i) + ".img";
        if (!usb.addBoard(spec, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    CQXScan scan(30, 5);
    scan.InitIdTables(0, 0);
    auto start = std::chrono::steady_clock::now();
    int rounds = 200, found = 0;
    // Runs 200 searches and prints the mean time per call; found keeps the last count.
    for (int i = 0; i < rounds; ++i)
        found = scan.Search(7);
    printf("scanner search of 10 boards: %d found, %.1f us per search\n", found, seconds_since(start) * 1e6 / rounds);

    STRUCT_QXUSB_DEVICE device{};
    if (!scan.GetDevice(0, device))
        return 1;
    bool ok = false;
    CQXUsbComm comm(device, nullptr, ok);
    if (!ok)
        return 1;
    for (uint32_t kib : {64u, 128u}) {
        std::vector<uint8_t> buffer(kib * 1024, 0x5A);
        uint64_t total = 1ull << 30;
        // Writes, then reads, 1 GiB in commands of kib*2 sectors: 64 KiB gives 128 sectors per
        // command and 16384 commands.
        for (int write = 1; write >= 0; --write) {
            start = std::chrono::steady_clock::now();
            for (uint64_t done = 0; done < total; done += buffer.size()) {
                // The LBA is bytes done divided by 512, so 1 GiB ends below 2097152 and fits in
                // uint32_t.
                uint32_t lba = static_cast<uint32_t>(done / 512);
                int r = write ? comm.QXU_WriteLBA(lba, kib * 2, buffer.data()) : comm.QXU_ReadLBA(lba, kib * 2, buffer.data());
                if (r != 0) {
                    fprintf(stderr, "transfer failed: %d\n", r);
                    return 1;
                }
            }
            double s = seconds_since(start);
            // MB/s here means decimal megabytes per real second.
            printf("in-process %s %u KiB commands, 1 GiB: %.0f MB/s\n", write ? "write" : "read", kib, total / s / 1e6);
        }
    }
    for (int i = 0; i < 10; ++i)
        unlink((dir + "/inproc-bench-" + std::to_string(i) + ".img").c_str());
    return 0;
}
