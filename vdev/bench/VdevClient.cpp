// zentool-vdev-client: a small plain libusb program that knows nothing of umockdev. It lists the
// USB devices it sees, sends single commands to a board, and measures bulk throughput and command
// round trips. Used by the virtual device's end-to-end tests and benchmarks.
//
//   zentool-vdev-client list
//   zentool-vdev-client ready PORT                  test-ready, prints the status
//   zentool-vdev-client write PORT LBA FILE         writes FILE (whole sectors) at LBA in one command
//   zentool-vdev-client write PORT LBA FILE [LBA FILE]... --chunk KIB
//                                                   writes each FILE at its LBA in commands of KIB (the
//                                                   last one padded to whole sectors), as a flashing tool does
//   zentool-vdev-client read PORT LBA COUNT FILE    reads COUNT sectors into FILE
//   zentool-vdev-client read PORT LBA COUNT FILE --chunk KIB   the same in commands of KIB
//   zentool-vdev-client reset PORT SUBCODE
//   zentool-vdev-client entries PORT CODE MS FILE...  sends each FILE as a boot entry (CODE 471 or 472,
//                                                    hex), MS milliseconds after the one before
//   zentool-vdev-client wait PORT BCD [SECONDS]     waits (up to SECONDS, default 30) for a device there with
//                                                   that bcdUSB
//   zentool-vdev-client reset-wait PORT SUBCODE BCD  resets the board and waits (up to 30 s) in the same
//                                                   process until it is back there, re-enumerated, with that bcdUSB
//   zentool-vdev-client gone PORT                   waits (up to 30 s) until no device is there
//   zentool-vdev-client bench-bulk PORT CHUNK_KIB TOTAL_MIB
//   zentool-vdev-client bench-cmd PORT COUNT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct Connection {
    libusb_device_handle *handle = nullptr;
    uint8_t in = 0, out = 0;
    uint32_t tag = 1;
};

std::string port_path(libusb_device *dev)
{
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, 8);
    std::string path = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < n; ++i)
        path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
}

// Polls for a device at a port with a given bcdUSB: re-enumeration takes as long as it takes.
// bcd -1: wait until the port is empty. A device with address `before` does not count (the board
// as it was before it re-enumerates). libusb keeps its device list from hotplug events, so this
// sees the board come back only if the process gets the bus's events.
int wait_for(const std::string &port, long bcd, int seconds = 30, int before = -1)
{
    for (int round = 0; round < seconds * 50; ++round) {
        libusb_device **devices;
        ssize_t count = libusb_get_device_list(nullptr, &devices);
        bool found = false;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(devices[i], &d);
            found = found || (port_path(devices[i]) == port && (bcd < 0 || d.bcdUSB == bcd) &&
                              libusb_get_device_address(devices[i]) != before);
        }
        libusb_free_device_list(devices, 1);
        if (found == (bcd >= 0))
            return 0;
        usleep(20000);
    }
    fprintf(stderr, "no change at %s\n", port.c_str());
    return 1;
}

int list()
{
    libusb_device **devices;
    ssize_t count = libusb_get_device_list(nullptr, &devices);
    if (count < 0)
        return 1;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devices[i], &d);
        if (d.bDeviceClass == LIBUSB_CLASS_HUB)
            continue;
        char serial[64] = "";
        libusb_device_handle *h;
        if (d.iSerialNumber && libusb_open(devices[i], &h) == 0) {
            libusb_get_string_descriptor_ascii(h, d.iSerialNumber, reinterpret_cast<unsigned char *>(serial),
                                               sizeof serial);
            libusb_close(h);
        }
        printf("%s %04x:%04x bcd=%04x speed=%d serial=%s\n", port_path(devices[i]).c_str(), d.idVendor, d.idProduct,
               d.bcdUSB, libusb_get_device_speed(devices[i]), serial);
    }
    libusb_free_device_list(devices, 1);
    return 0;
}

bool connect(const std::string &port, Connection &c)
{
    libusb_device **devices;
    ssize_t count = libusb_get_device_list(nullptr, &devices);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; i < count; ++i)
        if (port_path(devices[i]) == port)
            found = devices[i];
    bool ok = false;
    if (found && libusb_open(found, &c.handle) == 0) {
        libusb_config_descriptor *config;
        if (libusb_get_active_config_descriptor(found, &config) == 0) {
            const libusb_interface_descriptor &s = config->interface[0].altsetting[0];
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                uint8_t address = s.endpoint[e].bEndpointAddress;
                if ((address & 0x80) && !c.in)
                    c.in = address;
                if (!(address & 0x80) && !c.out)
                    c.out = address;
            }
            libusb_free_config_descriptor(config);
            ok = c.in && c.out && libusb_claim_interface(c.handle, 0) == 0;
        }
    }
    libusb_free_device_list(devices, 1);
    if (!ok)
        fprintf(stderr, "no usable board at %s\n", port.c_str());
    return ok;
}

// One command: wrapper out, data stage, status in. Returns the status byte or -1.
int command(Connection &c, uint8_t opcode, uint8_t cbLength, bool in, const uint8_t *cbRest, uint8_t *data,
            uint32_t length)
{
    uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
    uint32_t tag = c.tag++;
    memcpy(cbw + 4, &tag, 4);
    memcpy(cbw + 8, &length, 4);
    cbw[12] = in ? 0x80 : 0;
    cbw[14] = cbLength;
    cbw[15] = opcode;
    if (cbRest)
        memcpy(cbw + 16, cbRest, 15);
    int n = 0;
    if (libusb_bulk_transfer(c.handle, c.out, cbw, 31, &n, 5000) != 0 || n != 31)
        return -1;
    if (length > 0) {
        if (libusb_bulk_transfer(c.handle, in ? c.in : c.out, data, static_cast<int>(length), &n, 5000) != 0 ||
            n != static_cast<int>(length))
            return -1;
    }
    uint8_t csw[13];
    if (libusb_bulk_transfer(c.handle, c.in, csw, 13, &n, 5000) != 0 || n != 13 || memcmp(csw, "USBS", 4) != 0 ||
        memcmp(csw + 4, &tag, 4) != 0)
        return -1;
    return csw[12];
}

void lba_block(uint8_t *rest, uint32_t lba, uint16_t count)
{
    memset(rest, 0, 15);
    rest[1] = static_cast<uint8_t>(lba >> 24);
    rest[2] = static_cast<uint8_t>(lba >> 16);
    rest[3] = static_cast<uint8_t>(lba >> 8);
    rest[4] = static_cast<uint8_t>(lba);
    rest[6] = static_cast<uint8_t>(count >> 8);
    rest[7] = static_cast<uint8_t>(count);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int bench_bulk(Connection &c, uint32_t chunkKib, uint32_t totalMib)
{
    uint32_t sectors = chunkKib * 2;
    std::vector<uint8_t> buffer(size_t(chunkKib) * 1024, 0x5A);
    uint64_t total = uint64_t(totalMib) << 20;
    uint8_t rest[15];
    for (int write = 1; write >= 0; --write) {
        auto start = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < total; done += buffer.size()) {
            lba_block(rest, static_cast<uint32_t>((done / 512) % (1u << 20)), static_cast<uint16_t>(sectors));
            if (command(c, write ? 0x15 : 0x14, 10, !write, rest, buffer.data(), static_cast<uint32_t>(buffer.size())) !=
                0) {
                fprintf(stderr, "transfer failed\n");
                return 1;
            }
        }
        double s = seconds_since(start);
        printf("bulk %s chunk=%uKiB total=%uMiB: %.1f MB/s (%.3f s)\n", write ? "out" : "in", chunkKib, totalMib,
               total / s / 1e6, s);
    }
    return 0;
}

int bench_cmd(Connection &c, int count)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (command(c, 0x00, 6, true, nullptr, nullptr, 0) != 0) {
            fprintf(stderr, "command failed\n");
            return 1;
        }
        times.push_back(seconds_since(start) * 1e6);
    }
    std::sort(times.begin(), times.end());
    printf("command round trip over %d: median %.0f us, p99 %.0f us\n", count, times[times.size() / 2],
           times[std::min(times.size() - 1, times.size() * 99 / 100)]);
    return 0;
}

// Streams each file from disk in chunk-sized write commands; pairs holds LBA FILE LBA FILE ...
int write_chunked(Connection &c, char **pairs, int count, uint32_t chunkKib)
{
    if (chunkKib == 0 || chunkKib > 32767) {
        fprintf(stderr, "bad chunk size\n");
        return 2;
    }
    std::vector<uint8_t> buffer(size_t(chunkKib) * 1024);
    uint8_t rest[15];
    uint64_t commands = 0, bytes = 0;
    int status = 0;
    for (int i = 0; i + 1 < count && status == 0; i += 2) {
        uint32_t lba = static_cast<uint32_t>(strtoul(pairs[i], nullptr, 0));
        FILE *f = fopen(pairs[i + 1], "rb");
        if (!f) {
            fprintf(stderr, "cannot open %s\n", pairs[i + 1]);
            return 1;
        }
        size_t n;
        while (status == 0 && (n = fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            size_t padded = (n + 511) / 512 * 512;
            std::fill(buffer.begin() + static_cast<long>(n), buffer.begin() + static_cast<long>(padded), 0);
            lba_block(rest, lba, static_cast<uint16_t>(padded / 512));
            status = command(c, 0x15, 10, false, rest, buffer.data(), static_cast<uint32_t>(padded));
            lba += static_cast<uint32_t>(padded / 512);
            ++commands;
            bytes += n;
        }
        if (ferror(f))
            status = -1;
        fclose(f);
    }
    printf("status=%d commands=%llu bytes=%llu\n", status, static_cast<unsigned long long>(commands),
           static_cast<unsigned long long>(bytes));
    return status == 0 ? 0 : 1;
}

int read_chunked(Connection &c, uint32_t lba, uint32_t count, const char *path, uint32_t chunkKib)
{
    if (chunkKib == 0 || chunkKib > 32767) {
        fprintf(stderr, "bad chunk size\n");
        return 2;
    }
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::vector<uint8_t> buffer(size_t(chunkKib) * 1024);
    uint8_t rest[15];
    int status = 0;
    uint64_t commands = 0;
    for (uint32_t done = 0; done < count && status == 0;) {
        uint32_t sectors = std::min<uint32_t>(chunkKib * 2, count - done);
        lba_block(rest, lba + done, static_cast<uint16_t>(sectors));
        status = command(c, 0x14, 10, true, rest, buffer.data(), sectors * 512);
        if (status == 0 && fwrite(buffer.data(), 512, sectors, f) != sectors)
            status = -1;
        done += sectors;
        ++commands;
    }
    if (fclose(f) != 0)
        status = -1;
    printf("status=%d commands=%llu\n", status, static_cast<unsigned long long>(commands));
    return status == 0 ? 0 : 1;
}

uint16_t crc16_ccitt_false(const std::vector<uint8_t> &data)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// A boot entry as vendor requests: data and its CRC in chunks of 4096, a lone zero byte when the
// last chunk would be whole. Opens the device without claiming anything, as a boot ROM needs.
int send_entry(const std::string &port, uint16_t code, const std::vector<uint8_t> &data)
{
    libusb_device **devices;
    ssize_t count = libusb_get_device_list(nullptr, &devices);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count && !handle; ++i)
        if (port_path(devices[i]) == port && libusb_open(devices[i], &handle) != 0)
            handle = nullptr;
    libusb_free_device_list(devices, 1);
    if (!handle) {
        fprintf(stderr, "no board at %s\n", port.c_str());
        return 1;
    }
    std::vector<uint8_t> payload = data;
    uint16_t crc = crc16_ccitt_false(payload);
    payload.push_back(static_cast<uint8_t>(crc >> 8));
    payload.push_back(static_cast<uint8_t>(crc));
    int result = 0;
    for (size_t offset = 0; offset < payload.size() && result == 0; offset += 4096) {
        auto n = static_cast<uint16_t>(std::min<size_t>(4096, payload.size() - offset));
        if (libusb_control_transfer(handle, 0x40, 0x0C, 0, code, payload.data() + offset, n, 5000) != n)
            result = 1;
    }
    uint8_t zero = 0;
    if (result == 0 && payload.size() % 4096 == 0 && libusb_control_transfer(handle, 0x40, 0x0C, 0, code, &zero, 1, 5000) != 1)
        result = 1;
    libusb_close(handle);
    printf("entry=%x result=%d\n", code, result);
    return result;
}

}  // namespace

// libusb 1.0.26 now and then keeps a device it saw leave and come back while it exits, a leak in
// the library that a sanitized client would report as its own failure.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libusb-1.0.so\n";
}

int main(int argc, char **argv)
{
    if (argc < 2 || libusb_init(nullptr) != 0)
        return 2;
    std::string verb = argv[1];
    int result = 2;
    if (verb == "list")
        return list();
    if (verb == "wait" && (argc == 4 || argc == 5))
        return wait_for(argv[2], static_cast<long>(strtoul(argv[3], nullptr, 16)), argc == 5 ? atoi(argv[4]) : 30);
    if (verb == "gone" && argc == 3)
        return wait_for(argv[2], -1);
    if (verb == "entries" && argc >= 6) {
        for (int i = 5; i < argc; ++i) {
            std::vector<uint8_t> data;
            FILE *f = fopen(argv[i], "rb");
            if (!f)
                return 1;
            for (int ch; (ch = fgetc(f)) != EOF;)
                data.push_back(static_cast<uint8_t>(ch));
            fclose(f);
            if (i > 5)
                usleep(static_cast<useconds_t>(strtoul(argv[4], nullptr, 0) * 1000));
            if (send_entry(argv[2], static_cast<uint16_t>(strtoul(argv[3], nullptr, 16)), data) != 0)
                return 1;
        }
        return 0;
    }
    if (argc < 3)
        return 2;
    Connection c;
    if (!connect(argv[2], c))
        return 1;
    uint8_t rest[15] = {};
    if (verb == "ready") {
        int status = command(c, 0x00, 6, true, nullptr, nullptr, 0);
        printf("status=%d\n", status);
        result = status == 0 ? 0 : 1;
    } else if (verb == "reset" && argc == 4) {
        rest[0] = static_cast<uint8_t>(strtoul(argv[3], nullptr, 0));
        int status = command(c, 0xFF, 6, false, rest, nullptr, 0);
        printf("status=%d\n", status);
        result = status == 0 ? 0 : 1;
    } else if (verb == "reset-wait" && argc == 5) {
        rest[0] = static_cast<uint8_t>(strtoul(argv[3], nullptr, 0));
        int address = libusb_get_device_address(libusb_get_device(c.handle));
        int status = command(c, 0xFF, 6, false, rest, nullptr, 0);
        libusb_release_interface(c.handle, 0);
        libusb_close(c.handle);
        c.handle = nullptr;
        // The board may leave before its status is read; coming back is what counts.
        result = status == 0 || status == -1
                     ? wait_for(argv[2], static_cast<long>(strtoul(argv[4], nullptr, 16)), 30, address)
                     : 1;
        printf("status=%d back=%d\n", status, result == 0);
    } else if (verb == "write" && argc >= 7 && argc % 2 == 1 && strcmp(argv[argc - 2], "--chunk") == 0) {
        result = write_chunked(c, argv + 3, argc - 5, static_cast<uint32_t>(strtoul(argv[argc - 1], nullptr, 0)));
    } else if (verb == "write" && argc == 5) {
        FILE *f = fopen(argv[4], "rb");
        std::vector<uint8_t> data;
        if (f) {
            int ch;
            while ((ch = fgetc(f)) != EOF)
                data.push_back(static_cast<uint8_t>(ch));
            fclose(f);
        }
        data.resize((data.size() + 511) / 512 * 512);
        lba_block(rest, static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)), static_cast<uint16_t>(data.size() / 512));
        int status = command(c, 0x15, 10, false, rest, data.data(), static_cast<uint32_t>(data.size()));
        printf("status=%d\n", status);
        result = status == 0 ? 0 : 1;
    } else if (verb == "read" && argc == 8 && strcmp(argv[6], "--chunk") == 0) {
        result = read_chunked(c, static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)),
                              static_cast<uint32_t>(strtoul(argv[4], nullptr, 0)), argv[5],
                              static_cast<uint32_t>(strtoul(argv[7], nullptr, 0)));
    } else if (verb == "read" && argc == 6) {
        uint32_t count = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
        std::vector<uint8_t> data(size_t(count) * 512);
        lba_block(rest, static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)), static_cast<uint16_t>(count));
        int status = command(c, 0x14, 10, true, rest, data.data(), static_cast<uint32_t>(data.size()));
        printf("status=%d\n", status);
        FILE *f = fopen(argv[5], "wb");
        if (f) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        result = status == 0 && f ? 0 : 1;
    } else if (verb == "bench-bulk" && argc == 5) {
        result = bench_bulk(c, static_cast<uint32_t>(atoi(argv[3])), static_cast<uint32_t>(atoi(argv[4])));
    } else if (verb == "bench-cmd" && argc == 4) {
        result = bench_cmd(c, atoi(argv[3]));
    }
    if (c.handle) {
        libusb_release_interface(c.handle, 0);
        libusb_close(c.handle);
    }
    libusb_exit(nullptr);
    return result;
}
