/*
 * Reads the device's communication log in one fixed-size transfer and writes it to a file without
 * its 8-byte header. The header holds a four-byte tag and a little-endian total length that
 * includes the header, so the file gets total minus 8 bytes. The output file is opened and the
 * feature flag checked before the transfer, so a bad path or a device without the feature fails
 * without reading.
 */
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/CapabilityFlags.hpp"
#include "console/Output.hpp"
#include "app/DeviceCommands.hpp"
#include "base/ScopedFile.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {
constexpr uint16_t kComLogSectors = 128;
// 128 sectors of SECTOR_SIZE bytes each, the most the answer can carry.
constexpr uint32_t kComLogBytes = kComLogSectors * SECTOR_SIZE;
constexpr uint32_t kComLogHeaderBytes = 8;
}  // namespace

bool read_com_log(STRUCT_QXUSB_DEVICE &device, const char *file)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    // Updates the capability flags quietly; its result is ignored, and the readcomlog test below
    // uses whatever flags it left.
    read_capability(device, false);
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object", "read_com_log");
        print_error_banner("Read Com Log quit,Creating comm object failed!");
        return false;
    }
    // "wb+" creates or truncates the file, so a file already at the path is emptied even when a
    // later step fails.
    ScopedFile output(fopen(file, "wb+"));
    if (!output) {
        int error = errno;
        QX_LOG("Error:%s->Fail to create %s,err=%d", "read_com_log", file, error);
        char message[512];
        snprintf(message, sizeof(message), "Read Com Log failed,err=%d,can't open file: %s", error, file);
        print_error_banner(message);
        return false;
    }
    if (!capability_flags().readcomlog) {
        print_error_banner("Read Com Log failed,device doesn't have the feature");
        return false;
    }
    // The trailing () zero-fills the buffer.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kComLogBytes]());
    int result = comm->QXU_ReadComData(buffer.get(), kComLogSectors);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read com log,err=%d", "read_com_log", result);
        print_error_banner("Error:Read Com Log failed!");
        return false;
    }
    // Little-endian: bytes 4 to 7 of 10 00 00 00 give a total of 16, so 8 log bytes are written.
    uint32_t total = buffer[4] | (buffer[5] << 8) | (buffer[6] << 16) | (static_cast<uint32_t>(buffer[7]) << 24);
    // A length the answer cannot hold is as wrong as a missing tag.
    if (memcmp(buffer.get(), "DEBU", 4) != 0 || total < kComLogHeaderBytes || total > kComLogBytes) {
        QX_LOG("Error:%s->Log format is invalid", "read_com_log");
        print_error_banner("Error:Format of log is wrong!");
        return false;
    }
    const OutputFileTexts texts{"read_com_log", file, "Read Com Log failed,err=%d,can't write file: %s", true};
    if (!write_output(output.get(), buffer.get() + kComLogHeaderBytes, total - kComLogHeaderBytes, texts) ||
        !close_output(output, texts))
        return false;
    out_printf("Reading com Log ok,save at %s\r\n", file);
    return true;
}
