/*
 * Builds a 56-byte start block that describes the uboot, trust and boot images, writes it to the
 * device's SDRAM over the transport and then tells the device to run it. The block begins with a
 * 4-byte tag, then a little-endian image count of 3 at offset 4, then three 16-byte entries from
 * offset 8. Each entry holds a type, a start address in bytes and the file's size. The device must
 * be in ROM or loader mode, and every file's size must be readable before any transport is opened.
 */
#include <cstdio>
#include <cstring>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/ByteOrder.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "console/FileUtil.hpp"
#include "log/QXLog.hpp"

namespace {

// 8 header bytes plus 3 entries of 16 bytes: 8 + 48 = 56, the length sent to QXU_WriteSDRam.
constexpr size_t kStartBlockBytes = 56;

}  // namespace

bool run_system(STRUCT_QXUSB_DEVICE &device, uint32_t ubootAddr, uint32_t trustAddr, uint32_t bootAddr,
                const char *ubootFile, const char *trustFile, const char *bootFile)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    struct Image {
        uint32_t type;
        uint32_t startSector;
        const char *file;
        const char *sizeError;
    } images[3] = {
        {2, ubootAddr, ubootFile, "Failed to get size of uboot!\r"},
        {1, trustAddr, trustFile, "Failed to get size of trust!\r"},
        {4, bootAddr, bootFile, "Failed to get size of boot!\r"},
    };
    // Zero-filled, so each entry's last 4 bytes and any unused space stay 0.
    uint8_t block[kStartBlockBytes] = {0};
    memcpy(block, "RSPM", 4);
    put_le32(block + 4, 3);
    for (int i = 0; i < 3; ++i) {
        uint64_t size = get_file_size(images[i].file);
        // The code treats 0xFFFFFFFF from get_file_size as a failed read and stops before anything
        // is sent.
        if (size == 0xFFFFFFFF) {
            out_puts(images[i].sizeError);
            return false;
        }
        // Entry i starts at 8 + 16*i: 8, 24 and 40.
        uint8_t *entry = block + 8 + 16 * i;
        put_le32(entry, images[i].type);
        // The address is given in sectors and stored in bytes; for example sector 0x2000 with
        // 512-byte sectors stores 0x400000.
        put_le32(entry + 4, images[i].startSector * SECTOR_SIZE);
        // Only the low 32 bits of the size fit in the entry.
        put_le32(entry + 8, static_cast<uint32_t>(size));
    }
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object", "run_system");
        print_error_banner("Run system quit,Creating comm object failed!");
        return false;
    }
    out_puts("start to run system...\r");
    int result = comm->QXU_WriteSDRam(kStartBlockBytes, block);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to write sdram, err=%d", "run_system", result);
        print_error_banner("Failed to send param!");
        return false;
    }
    // Runs only after the block is in SDRAM; a failed write returns before this call.
    result = comm->QXU_RunSDRam();
    if (result != 0) {
        QX_LOG("Error:%s->Fail to run sdram, err=%d", "run_system", result);
        print_error_banner("Failed to run system!");
        return false;
    }
    out_puts("run system ok.\r");
    return true;
}
