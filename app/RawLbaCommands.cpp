// RL and EL: logical blocks read to a file or the console, and erased, in bounded chunks.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/ByteOrder.hpp"
#include "base/ScopedFile.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {
// Sectors per read request; the read buffer holds exactly one such chunk.
constexpr uint32_t kReadChunkSectors = 128;
// Both erase chunk sizes fit the 16-bit count QXU_EraseLBA is given below.
constexpr uint32_t kEraseChunkSectors = 32768;
constexpr uint32_t kNorEraseChunkSectors = 256;
}  // namespace

// Reads count sectors from begin in chunks of at most 128, e.g. 300 sectors as 128, 128 and 44.
// With a file the chunks are written there and a percent line follows; without one each chunk is
// printed as hex. A count of 0 reads nothing and only closes the file.
bool read_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t count, const char *file)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Read LBA quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "read_lba");
        return false;
    }
    ScopedFile output;
    if (file) {
        output = create_output_file(file, "read_lba", "Error:%s->Fail to create %s,err=%d",
                                    "Read LBA failed,err=%d,can't open file: %s\r\n");
        if (!output)
            return false;
    }
    const OutputFileTexts texts{"read_lba", file, "Read LBA failed,err=%d,can't write file: %s\r\n", false};
    // One buffer for all chunks; only chunk * SECTOR_SIZE bytes of it are written or printed each
    // pass.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadChunkSectors * SECTOR_SIZE]);
    PercentLine progress("Read LBA to file (%d%%)\r\n", "read");
    for (uint32_t done = 0; done < count;) {
        uint32_t chunk = std::min(kReadChunkSectors, count - done);
        memset(buffer.get(), 0, kReadChunkSectors * SECTOR_SIZE);
        // Any nonzero result ends the read at once; sectors already written stay in the file.
        int result = comm->QXU_ReadLBA(begin + done, chunk, buffer.get(), 0);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to read lba,err=%d", "read_lba", result);
            out_puts("Read LBA failed!\r");
            return false;
        }
        done += chunk;
        if (output) {
            if (!write_output(output.get(), buffer.get(), static_cast<size_t>(chunk) * SECTOR_SIZE, texts))
                return false;
            // Progress is shown only for file output, so the hex dump is not mixed with percent
            // lines.
            progress.update(done, count);
        } else {
            print_buffer_hex(buffer.get(), static_cast<size_t>(chunk) * SECTOR_SIZE);
        }
    }
    // Without a file there is nothing to close; with one, a failed close fails the command.
    return !output || close_output(output, texts);
}

bool erase_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t count)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object!", "erase_lba");
        print_error_banner("Erase LBA quit,Creating comm object failed!");
        return false;
    }
    auto fail = [](const char *line, int result) {
        QX_LOG(line, "erase_lba", result);
        print_error_banner("Error:Erase LBA failed!");
        return false;
    };
    // begin 0 with count 0xFFFFFFFF asks for the whole storage: count becomes the first four bytes
    // of the flash info, read little-endian.
    if (begin == 0 && count == 0xFFFFFFFF) {
        uint8_t info[512] = {0};
        int result = comm->QXU_ReadFlashInfo(info);
        if (result != 0)
            return fail("Error:%s->Fail to read flash info,err=%d", result);
        count = get_le32(info);
    }
    uint8_t id[5] = {0};
    int result = comm->QXU_ReadFlashID(id);
    if (result != 0)
        return fail("Error:%s->Fail to read flash ID,err=%d", result);
    // A flash ID starting with "NOR" selects 256-sector chunks; any other ID gets 32768.
    uint32_t chunkSize = memcmp(id, "NOR", 3) == 0 ? kNorEraseChunkSectors : kEraseChunkSectors;
    out_printf("Start to erase lba begin(%x) count(%x)...\r\n", begin, count);
    PercentLine progress("Erase LBA (%d%%)\r\n", "erase");
    // e.g. count 0x10000 on a non-NOR flash is erased as two chunks of 32768 sectors.
    for (uint32_t done = 0; done < count;) {
        uint32_t chunk = std::min(chunkSize, count - done);
        result = comm->QXU_EraseLBA(begin + done, static_cast<uint16_t>(chunk));
        if (result != 0)
            return fail("Error:%s->Fail to erase lba,err=%d", result);
        done += chunk;
        progress.update(done, static_cast<double>(static_cast<int32_t>(count)));
    }
    out_puts("Erase LBA ok.\r");
    return true;
}
