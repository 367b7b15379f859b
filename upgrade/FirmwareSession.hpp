// What UF and VF build before their steps run: the packages loaded and named on the console, the board's
// comm and device objects, and the upgrade object around the command's step list.
#pragma once
#include <memory>

#include "QXTypes.hpp"
#include "upgrade/FirmwarePackages.hpp"
#include "upgrade/QXUpgrade.hpp"

class CQXAndroidDevice;

struct FirmwareSession {
    PackageList packages;
    // A copy of the caller's record: the waits rewrite it, so it never borrows from a scanner that is gone.
    STRUCT_QXUSB_DEVICE record{};
    std::unique_ptr<CQXUpgrade> upgrade;
    CQXAndroidDevice *device = nullptr;  // owned by the upgrade object
};

using StepListBuilder = bool (*)(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps);
// Sets what the command's flow needs of the device beyond the shared settings; may be null.
using DeviceSetup = void (*)(CQXAndroidDevice &device);

// "Loading firmware...", the packages and their identity lines, then the objects; false after the
// failure's banner (and its note). The caller's record takes the package's chip type.
bool open_firmware_session(const char *handler, STRUCT_QXUSB_DEVICE &deviceRecord, const char *firmwarePath,
                           StepListBuilder buildSteps, DeviceSetup setup, FirmwareSession &session);
