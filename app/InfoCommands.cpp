// Test, reset and the read-out commands: one device command each, printed on success.
#include <cstdio>
#include <string>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/ByteOrder.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {

// The texts of one simple handler.
struct SimpleCommand {
    // Fills the %s of the transport log line and of errorLog.
    const char *name;
    const char *quitMessage;
    // Whether a failed transport open is also logged; the test and reset commands leave it off.
    bool logQuit;
    // A printf format that takes name first, then the result code.
    const char *errorLog;
    const char *failMessage;
};

// Runs the common pattern; `issue` sends the device command and returns its result.
template <class Issue, class Print>
bool run_simple(STRUCT_QXUSB_DEVICE &device, ModeSet modes, const SimpleCommand &texts, Issue issue, Print print)
{
    // The mode check comes before open_transport, so a device in the wrong mode is never opened.
    if (!check_device_mode(device, modes))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts(texts.quitMessage);
        if (texts.logQuit)
            QX_LOG("Error:%s->Fail to create comm object!", texts.name);
        return false;
    }
    // Issue runs only with an opened transport, and print runs only when issue returned 0. Print's
    // return value becomes the command's result, so a print step can still fail the command.
    int result = issue(*comm);
    if (result != 0) {
        QX_LOG(texts.errorLog, texts.name, result);
        out_puts(texts.failMessage);
        return false;
    }
    return print();
}

}  // namespace

bool test_device(STRUCT_QXUSB_DEVICE &device)
{
    // The texts are static, so they are built once per handler. The null counters and subcode 0
    // differ from lower_format's polling, which passes counters and 0xFD.
    static const SimpleCommand texts{"test_device", "Test Device quit,Creating comm object failed!\r", false,
                                     "Error:%s->Fail to test device,err=%d", "Test Device Fail!\r"};
    return run_simple(
        device, ModeSet::RomOrLoader, texts, [](CQXUsbComm &comm) { return comm.QXU_TestDeviceReady(nullptr, nullptr, 0); },
        [] {
            out_puts("Test Device OK.\r");
            return true;
        });
}

bool reset_device(STRUCT_QXUSB_DEVICE &device, uint32_t subcode)
{
    static const SimpleCommand texts{"reset_device", "Reset Device quit,Creating comm object failed!\r", false,
                                     "Error:%s->Fail to reset,err=%d", "Reset Device Fail!\r"};
    return run_simple(
        device, ModeSet::RomOrLoader, texts,
        [subcode](CQXUsbComm &comm) { return comm.QXU_ResetDevice(static_cast<uint8_t>(subcode)); },
        [] {
            out_puts("Reset Device OK.\r");
            return true;
        });
}

bool reset_pipe(STRUCT_QXUSB_DEVICE &device, uint32_t pipe)
{
    static const SimpleCommand texts{"reset_pipe", "Reset Pipe quit,Creating comm object failed!\r", false,
                                     "Error:%s->Fail to reset pipe,err=%d", "Reset Pipe Fail!\r"};
    return run_simple(
        device, ModeSet::RomOrLoader, texts, [pipe](CQXUsbComm &comm) { return comm.QXU_ResetPipe(pipe); },
        [] {
            out_puts("Reset Pipe OK.\r");
            return true;
        });
}

bool read_flash_id(STRUCT_QXUSB_DEVICE &device)
{
    static const SimpleCommand texts{"read_flash_id", "Read flash ID quit,Creating comm object failed!\r", true,
                                     "Error:%s->Fail to read flash ID,err=%d", "Read flash ID Fail!\r"};
    // Both lambdas capture this buffer by reference; it lives in this handler's frame, so it
    // outlasts run_simple.
    unsigned char id[5] = {0};
    return run_simple(
        device, ModeSet::RomOrLoader, texts, [&id](CQXUsbComm &comm) { return comm.QXU_ReadFlashID(id); },
        [&id] {
            out_record("flashId", JsonObject().add("id", hex_bytes(id, 5)),
                       text_printf("Flash ID:%02X %02X %02X %02X %02X \r\n", id[0], id[1], id[2], id[3], id[4]));
            return true;
        });
}

bool read_flash_info(STRUCT_QXUSB_DEVICE &device)
{
    static const SimpleCommand texts{"read_flash_info", "Read flash Info quit,Creating comm object failed!\r", true,
                                     "Error:%s->Fail to read flashinfo,err=%d", "Read flash Info Fail!\r"};
    unsigned char info[512] = {0};
    return run_simple(
        device, ModeSet::RomOrLoader, texts, [&info](CQXUsbComm &comm) { return comm.QXU_ReadFlashInfo(info); },
        [&info] {
            // Bytes 0-3 hold the size in 512-byte sectors, little-endian, and 2048 sectors make
            // one MB. So 0x400000 sectors print as 2048MB, and the JSON shows 2147483648 bytes.
            uint32_t flashSize = get_le32(info);
            // Block and page sizes are also in sectors and are halved to give KB; a block of 256
            // sectors prints as 128KB.
            unsigned blockSize = get_le16(info + 4);
            std::string text = "Flash Info:\r\n";
            text += text_printf("\tFlash Size: %dMB,value=0x%x\r\n", static_cast<int>(flashSize / 2048), flashSize);
            text += text_printf("\tBlock Size: %dKB,value=%d\r\n", blockSize / 2, blockSize);
            text += text_printf("\tPage Size: %dKB,value=%d\r\n", info[6] / 2, info[6]);
            text += text_printf("\tECC Bits: %d\r\n", info[7]);
            text += text_printf("\tAccess Time: %d\r\n", info[8]);
            // Values up to 200 mean a factor of 1; above that the factor is the value minus 200,
            // so 204 gives 4 in both text and JSON.
            if (info[9] <= 200)
                text += "\tLBA Size: 1\r\n";
            else
                text += text_printf("\tLBA Size: %d,value=%d\r\n", info[9] - 200, info[9]);
            text += "\tFlash CS: ";
            std::string chipSelects = "[";
            // Byte 10 is a bit mask of chip selects: 0x05 prints <0> <2> and yields the JSON array
            // [0,2]. A comma is added only once something follows the opening bracket.
            for (int bit = 0; bit < 8; ++bit)
                if (info[10] & (1 << bit)) {
                    text += text_printf("<%d> ", bit);
                    chipSelects += (chipSelects.size() > 1 ? "," : "") + std::to_string(bit);
                }
            text += "\r\n";
            out_record("flashInfo",
                       JsonObject()
                           .add("flashSectors", flashSize)
                           .add("flashBytes", static_cast<unsigned long long>(flashSize) * 512)
                           .add("blockSectors", blockSize)
                           .add("pageSectors", static_cast<unsigned>(info[6]))
                           .add("eccBits", static_cast<unsigned>(info[7]))
                           .add("accessTime", static_cast<unsigned>(info[8]))
                           .add("lbaFactor", info[9] <= 200 ? 1u : static_cast<unsigned>(info[9] - 200))
                           .add_raw("chipSelects", chipSelects + "]"),
                       text);
            return true;
        });
}

bool read_chip_info(STRUCT_QXUSB_DEVICE &device)
{
    static const SimpleCommand texts{"read_chip_info", "Read Chip Info quit,Creating comm object failed!\r", true,
                                     "Error:%s->Fail to read chipinfo,err=%d", "Read Chip Info Fail!\r"};
    unsigned char chip[16] = {0};
    return run_simple(
        device, ModeSet::RomOrLoader, texts, [&chip](CQXUsbComm &comm) { return comm.QXU_ReadChipInfo(chip); },
        [&chip] {
            std::string text;
            CQXLog::PrintBuffer(text, chip, 16, 16);
            out_record("chipInfo", JsonObject().add("bytes", hex_bytes(chip, 16)), "Chip Info:" + text + "\r\n");
            return true;
        });
}

bool read_otp_chip(STRUCT_QXUSB_DEVICE &device)
{
    static const SimpleCommand texts{"read_otp_chip", "Read OTP Chip quit,Creating comm object failed!\r", true,
                                     "Error:%s->Fail to read otpchip,err=%d", "Read OTP chip Fail!\r"};
    unsigned char otp[32] = {0};
    return run_simple(
        device, ModeSet::RomOrLoader, texts, [&otp](CQXUsbComm &comm) { return comm.QXU_ReadOtpChip(otp); },
        [&otp] {
            // The first two bytes must be the tag 'Q','X'. Otherwise nothing else is printed and
            // the command fails, even though the device read succeeded.
            if (otp[0] != 'Q' || otp[1] != 'X') {
                QX_LOG("Error:%s->invalid otpchip tag,wrong tag=[%02X,%02X]", "read_otp_chip", otp[0], otp[1]);
                out_puts("OTP chip tag Invalid!\r");
                return false;
            }
            out_puts("OTP Chip:\r");
            out_printf("\tChip Code: [");
            // Bytes 8-11 are printed as the chip code and bytes 12-27 as the lot ID. This output
            // uses out_printf alone, with no JSON record as the other read-outs have.
            for (int i = 8; i < 12; ++i)
                out_printf("%02X ", otp[i]);
            out_puts("]\r");
            out_printf("\tLot ID: [");
            for (int i = 12; i < 28; ++i)
                out_printf("%02X ", otp[i]);
            out_puts("]\r");
            return true;
        });
}

// This handler skips run_simple because it needs two device commands, and the second is sent only
// if the first one's answer allows it.
bool read_secure_mode(STRUCT_QXUSB_DEVICE &device)
{
    if (!check_device_mode(device, ModeSet::MaskRomOnly))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Read Secure Mode quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "read_secure_mode");
        return false;
    }
    unsigned char capability[8] = {0};
    int result = comm->QXU_ReadCapability(capability);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read capability,err=%d", "read_secure_mode", result);
        out_puts("Read Capability Fail!\r");
        return false;
    }
    // Bit 0x80 of the first capability byte must be set before the secure-mode read is tried.
    if (!(capability[0] & 0x80)) {
        out_puts("Device did not support to read secure mode!\r");
        QX_LOG("Error:%s->can't support to read secure mode!", "read_secure_mode");
        return false;
    }
    unsigned char status[4096] = {0};
    // This is the same call as read_efuse's, but with 0 for begin and length and 2 in place of
    // read_efuse's 1. Only the first returned byte is examined: nonzero prints secure mode, zero
    // normal mode.
    result = comm->QXU_ReadNewEfuse(0, 0, status, 2);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read new efuse,err=%d", "read_secure_mode", result);
        out_puts("Read Secure Mode Fail!\r");
        return false;
    }
    out_puts(status[0] ? "Device is in the Secure Mode.\r" : "Device is in the Normal Mode.\r");
    return true;
}
