/*
 * Switches the device's active storage among ten named kinds. A number from 1 to 10 picks a name
 * from kStorageNames; -1 lists the storages and prompts for one. The device must be in ROM or
 * loader mode and must have the switchstorage capability. The name becomes a storage code and then
 * an index that is sent to the device. The storage is then read back to confirm the switch.
 */
#include <cstdio>
#include <cstring>

#include "base/CapabilityFlags.hpp"
#include "console/Output.hpp"
#include "app/DeviceCommands.hpp"
#include "base/ByteOrder.hpp"
#include "base/HostServices.hpp"
#include "base/Storage.hpp"
#include "comm/DeviceStorage.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {

// The order sets the numbers: entry i is choice i+1, so 1 is FLASH and 10 is PCIE.
const char *const kStorageNames[] = {"FLASH", "EMMC", "SD", "SD1", "SPINOR", "SPINAND", "RAM", "USB", "SATA", "PCIE"};

// Lists the storages (after the heading) and reads the user's choice: 1-10, or 0 to quit (Q or end of input).
int prompt_storage_number(uint32_t currentMask)
{
    // The current storage is marked "(*)" by comparing its name with each entry.
    std::string current = storage_code_to_name(currentMask);
    for (int i = 0; i < 10; ++i)
        out_printf(current == kStorageNames[i] ? "No=%d\t%s(*)\r\n" : "No=%d\t%s\r\n", i + 1, kStorageNames[i]);
    for (;;) {
        out_printf("Input No to switch,Quit press <Q>:");
        out_flush();
        char line[32] = {0};
        // End of input counts as quitting.
        if (!fgets(line, sizeof(line), stdin))
            return 0;
        // Only the first character counts; the rest of a long line is dropped.
        if (!strchr(line, '\n')) {
            int c;
            while ((c = getchar()) != '\n' && c != EOF) {
            }
        }
        if (line[0] == 'q' || line[0] == 'Q')
            return 0;
        char first[2] = {line[0], '\0'};
        // Only line[0] is converted, so a line whose first character is not a digit gives 0 and
        // the prompt repeats.
        int number = atoi(first);
        if (number >= 1 && number <= 10)
            return number;
    }
}

}  // namespace

bool switch_storage(STRUCT_QXUSB_DEVICE &device, int storageNo)
{
    // -1 asks for the interactive list; every other value must be 1 to 10.
    if (storageNo != -1 && (storageNo < 1 || storageNo > 10)) {
        out_puts("storage no is invalid,please check!\r");
        return false;
    }
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    // Capabilities are read before the switchstorage flag is tested below.
    read_capability(device, false);
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object!", "switch_storage");
        print_error_banner("SwitchStorage quit,Creating comm object failed!");
        return false;
    }
    if (!capability_flags().switchstorage) {
        print_error_banner("device doesn't have the feature,please do rcb command firstly");
        return false;
    }
    unsigned char capability[8] = {0};
    uint32_t mask = 0;
    if (storageNo == -1) {
        out_puts("List of supported storage\r");
        if (!get_device_storage(*comm, capability, mask)) {
            QX_LOG("Error:%s->Fail to get device storage", "switch_storage");
            print_error_banner("Error:Read Storage list failed!");
            return false;
        }
        storageNo = prompt_storage_number(mask);
        if (storageNo == 0)
            return false;
    }
    const char *name = kStorageNames[storageNo - 1];
    int index = storage_code_to_index(storage_name_to_code(name));
    // A name with no known index is sent as 255.
    int result = comm->QXU_SwitchStorage(static_cast<uint8_t>(index == -1 ? 255 : index));
    if (result != 0) {
        QX_LOG("Error:%s->Fail to switch storage,err=%d", "switch_storage", result);
        print_error_banner("Error:Switch Storage failed!");
        return false;
    }
    if (!get_device_storage(*comm, capability, mask)) {
        QX_LOG("Error:%s->Fail to get device storage After switching", "switch_storage");
        print_error_banner("Error:Read Storage list failed!");
        return false;
    }
    // The switch counts only when the storage read back equals the chosen name's code; otherwise
    // both names are logged.
    if (mask == storage_name_to_code(name)) {
        out_printf("Switch %s ok.\r\n", name);
        return true;
    }
    QX_LOG("Error:%s->Fail to check Storage,storage=%s,switch=%s", "switch_storage", storage_code_to_name(mask).c_str(),
           name);
    print_error_banner("Error:Switch Storage failed!");
    return false;
}
