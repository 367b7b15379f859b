/*
 * Reads the eight capability bytes from a device in ROM or loader mode and passes them to
 * record_capability. When print is set, it shows them in hex with one line for each feature the
 * table finds set, as one record whose JSON form lists the feature names. read_com_log calls it
 * with print off before it checks capability_flags.
 */
#include <cstdio>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/CapabilityFlags.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {

struct CapabilityTest {
    // Which of the eight capability bytes the entry tests; the table uses only 0 and 1.
    int byte;
    unsigned char bits;  // the test is true when any of these bits is set
    const char *line;
    const char *name;    // in the JSON record
};

// Each entry is tested on its own, so one byte can turn on several features: a byte 0 of 0x10 sets
// both readComLog (0x14) and readSecureMode (0x50).
const CapabilityTest kCapabilityTests[] = {
    {0, 0x01, "Direct LBA:\tenabled\r", "directLba"},
    {0, 0x02, "Vendor Storage:\tenabled\r", "vendorStorage"},
    {0, 0x04, "First 4m Access:\tenabled\r", "first4mAccess"},
    {0, 0x08, "Read LBA:\tenabled\r", "readLba"},
    {0, 0x14, "Read Com Log:\tenabled\r", "readComLog"},
    {0, 0x28, "Read IDB Config:\tenabled\r", "readIdbConfig"},
    {0, 0x50, "Read Secure Mode:\tenabled\r", "readSecureMode"},
    {1, 0x01, "New IDB:\tenabled\r", "newIdb"},
    {1, 0x02, "Switch Storage:\tenabled\r", "switchStorage"},
    {1, 0x04, "LBA Parity:\tenabled\r", "lbaParity"},
    {1, 0x08, "Read OTP Chip:\tenabled\r", "readOtpChip"},
    {1, 0x10, "Switch USB3:\tenabled\r", "switchUsb3"},
};

}  // namespace

bool read_capability(STRUCT_QXUSB_DEVICE &device, bool print)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        if (print)
            out_puts("Read capability quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "read_capability");
        return false;
    }
    unsigned char capability[8] = {0};
    int result = comm->QXU_ReadCapability(capability);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read capability,err=%d", "read_capability", result);
        if (print)
            out_puts("Read capability Fail!\r");
        return false;
    }
    // The bytes are recorded even when print is off, so a quiet call still updates what
    // record_capability keeps.
    record_capability(capability);
    if (print) {
        std::string text = text_printf("Capability:%02X %02X %02X %02X %02X %02X %02X %02X \r\n", capability[0],
                                       capability[1], capability[2], capability[3], capability[4], capability[5],
                                       capability[6], capability[7]);
        std::string features = "[";
        for (const auto &test : kCapabilityTests)
            if (capability[test.byte] & test.bits) {
                text += std::string(test.line) + "\n";
                // Names are joined with commas after the opening bracket; a size above 1 shows
                // that one is already in.
                features += (features.size() > 1 ? "," : "") + json_string(test.name);
            }
        out_record("capability", JsonObject().add("bytes", hex_bytes(capability, 8)).add_raw("features", features + "]"),
                   text);
    }
    return true;
}
