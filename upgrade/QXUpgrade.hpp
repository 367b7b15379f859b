// The step engine: a multi-stage operation (loader upgrade, erase flash, firmware upgrade) as a list
// of device steps run in order against one device object. Each step is guarded by the USB modes it
// may run in, may skip the steps after it on what it found, and reports through the prompt callback
// the handler installs; the engine itself never prints.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Property.hpp"
#include "QXTypes.hpp"

class CQXAndroidDevice;
class CQXScan;

enum ENUM_UPGRADE_STEP : uint32_t {
    STEP_DOWNLOAD_BOOT = 1,
    STEP_DOWNLOAD_IDB = 4,
    STEP_DOWNLOAD_FIRMWARE = 7,
    STEP_TEST_DEVICE = 10,
    STEP_RESET_DEVICE = 13,
    STEP_WAIT_LOADER = 25,
    STEP_WAIT_MASKROM = 28,
    STEP_ERASE_IDB = 31,
    STEP_SWITCH_MSC = 34,
    STEP_CHECK_CHIP = 37,
    STEP_PREPARE_IDB = 40,
    STEP_ERASE_FLASH = 55,
    STEP_GET_FLASH_INFO = 61,
    STEP_BUFFER_WRITE_BACK = 64,
    STEP_LOWER_FORMAT = 85,
    STEP_SET_RESET_FLAG = 115,
    STEP_UNSUPPORTED = 127,
    STEP_READ_CAPABILITY = 136,
};

// Operation kinds, written into the device's OperationKind: they decide what PrepareIDB may do.
enum : uint32_t {
    UPGRADE_KIND_FIRMWARE = 1,
    UPGRADE_KIND_ERASE_FLASH = 6,
    UPGRADE_KIND_LOADER = 20,
};

struct STRUCT_UPGRADE_STEP {
    uint32_t stepId;
    uint32_t modeMask;         // ENUM_QXUSB_TYPE bits the step runs in
    uint8_t skipOnFlag;        // 1: a step that reports its flag skips the next skipCount steps
    uint8_t skipCount;
    uint8_t writeBackOnFail;   // 1: keep the vendor sector (BufferWriteBack) before ending on failure
    uint32_t stepParam;        // Wait For Maskrom: the record's mode before the wait
    bool operator==(const STRUCT_UPGRADE_STEP &) const = default;
};

using UpgradeStepList = std::vector<STRUCT_UPGRADE_STEP>;

// False with an empty list for a chip type no list is built for.
bool BuildLoaderUpgradeSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps);
bool BuildFirmwareUpgradeSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps);
bool BuildEraseFlashSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps);
// The steps before VF reads: loader mode only, nothing written.
bool BuildVerifyFirmwareSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps);

class CQXUpgrade {
public:
    CQXUpgrade(const UpgradeStepList &steps, uint32_t kind);
    ~CQXUpgrade();
    CQXUpgrade(const CQXUpgrade &) = delete;
    CQXUpgrade &operator=(const CQXUpgrade &) = delete;

    // Writing null keeps the callback set before.
    QX_WRITEONLY_PROPERTY(CQXUpgrade, UpgradePromptCB, UpgradePromptCallback);

    // False when either is null; otherwise the engine owns both from now on.
    bool SetDevice(CQXAndroidDevice *device, CQXScan *scanner);
    // Removes the first step with the id; false when there is none.
    bool RemoveStep(uint32_t stepId);
    // Lets a flow that runs the list several times keep its closing step for the last run.
    bool RemoveLastStep();
    void AppendStep(const STRUCT_UPGRADE_STEP &step);
    // True when every step that ran succeeded and at least one ran.
    bool Run();

    const UpgradeStepList &Steps() const { return m_steps; }
    CQXAndroidDevice *Device() const { return m_device.get(); }
    CQXScan *Scanner() const { return m_scanner.get(); }

private:
    using StepRunner = bool (CQXUpgrade::*)(const STRUCT_UPGRADE_STEP &step, bool &flag);
    struct StepAction {
        uint32_t stepId;
        bool prompts;  // start, then fail or success
        StepRunner run;
    };
    static const StepAction kActions[];

    void SetUpgradePromptCallback(UpgradePromptCB callback)
    {
        if (callback)
            m_prompt = callback;
    }
    void Prompt(int prompt);
    void Log(const char *text);
    bool RunStep(const STRUCT_UPGRADE_STEP &step, bool &flag);

    bool DownloadBootStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool DownloadIdbStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool DownloadFirmwareStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool TestDeviceStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool ResetDeviceStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool WaitLoaderStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool WaitMaskromStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool EraseIdbStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool AlwaysFailStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool CheckChipStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool PrepareIdbStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool EraseFlashStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool GetFlashInfoStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool BufferWriteBackStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool LowerFormatStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool SetResetFlagStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool UnsupportedStep(const STRUCT_UPGRADE_STEP &step, bool &flag);
    bool ReadCapabilityStep(const STRUCT_UPGRADE_STEP &step, bool &flag);

    // The device as a record, for a wait to look for and update.
    STRUCT_QXUSB_DEVICE CurrentRecord() const;
    // Waits for the device at its location in the mode; on success the device and its transport
    // follow the re-enumerated board.
    bool WaitAndRefresh(ENUM_QXUSB_TYPE mode, ENUM_QXUSB_TYPE recordMode);
    bool Refresh(const STRUCT_QXUSB_DEVICE &record);

    UpgradeStepList m_steps;
    uint32_t m_kind;
    std::unique_ptr<CQXAndroidDevice> m_device;
    std::unique_ptr<CQXScan> m_scanner;
    UpgradePromptCB m_prompt = nullptr;
    uint32_t m_locationId = 0;
    // The serial number read at the start of the run, then as each wait found the device.
    std::string m_serial;
};
