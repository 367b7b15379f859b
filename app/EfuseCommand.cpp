/*
 * Reads a range of efuse bytes from a device in mask-ROM mode and either saves them to a file or
 * prints them as a table. The checks run in a fixed order: length limit, device mode, transport,
 * output file, and only then the device read. Each earlier failure therefore skips the later,
 * costlier steps.
 */
#include <cstdio>
#include <memory>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/ScopedFile.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {
constexpr uint32_t kEfuseBufferBytes = 4096;
}  // namespace

bool read_efuse(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t length, const char *file)
{
    // The answer buffer holds 4096 bits' bytes; anything longer is refused before the device sees it.
    if (length > kEfuseBufferBytes) {
        out_printf("Read Efuse failed,length %u is above %u!\r\n", length, kEfuseBufferBytes);
        return false;
    }
    // Only the mask-ROM mode set is accepted here.
    if (!check_device_mode(device, ModeSet::MaskRomOnly))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Read Efuse quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "read_efuse");
        return false;
    }
    // The file is created before the device is read, so a bad path fails without any device
    // transfer.
    ScopedFile output;
    if (file) {
        output = create_output_file(file, "read_efuse", "Error:%s->Fail to create %s,err=%d!",
                                    "Read Efuse failed,err=%d,can't open file: %s\r\n");
        if (!output)
            return false;
    }
    // The trailing parentheses zero-fill the buffer. Begin and length are narrowed to 16 bits on
    // the call, and a length of at most 4096 always fits.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kEfuseBufferBytes]());
    int result = comm->QXU_ReadNewEfuse(static_cast<uint16_t>(begin), static_cast<uint16_t>(length), buffer.get(), 1);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read new efuse,err=%d", "read_efuse", result);
        out_puts("Read Efuse failed!\r");
        return false;
    }
    if (output) {
        const OutputFileTexts texts{"read_efuse", file, "Read Efuse failed,err=%d,can't write file: %s\r\n", false};
        // The close result is checked as well as the write, so an error that only shows at close
        // still fails the command.
        if (!write_output(output.get(), buffer.get(), length, texts) || !close_output(output, texts))
            return false;
        out_printf("Read Efuse to %s OK.\r\n", file);
        return true;
    }
    // Without a file, the first length bytes go to the console, with begin passed along for the
    // table.
    print_bit_table(buffer.get(), length, begin);
    return true;
}
