/*
 * Builds fixed step lists for the loader upgrade, firmware upgrade, firmware verify and erase
 * flash, refusing chip types found on a configured list, and runs such a list against one owned
 * device. Run walks the list in order and passes over steps whose mode mask does not cover the
 * device's current USB mode. It sends each remaining step through the kActions table to a member
 * function and stops at the first failure, writing the vendor sector back first when that step
 * asks for it. Steps that wait for re-enumeration update the device object and reopen its
 * transport through Refresh, so later steps talk to the new connection.
 */
#include "upgrade/QXUpgrade.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "QXConstants.hpp"
#include "base/HostServices.hpp"
#include "comm/QXComm.hpp"
#include "device/QXAndroidDevice.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/BootDownloadLock.hpp"

namespace {

constexpr uint32_t kMaskRom = QXUSB_MASKROM;
constexpr uint32_t kLoader = QXUSB_LOADER;
// A step with this mask runs in either mode; one with a single bit runs only while the device is
// in that mode.
constexpr uint32_t kEither = QXUSB_MASKROM | QXUSB_LOADER;

// Columns: step, modes, skip on flag, skip count, write-back on failure, parameter.
const STRUCT_UPGRADE_STEP kLoaderUpgradeSteps[] = {
    {STEP_DOWNLOAD_BOOT, kMaskRom, 0, 0, 0, 0},   {STEP_WAIT_MASKROM, kMaskRom, 0, 0, 0, 0},
    {STEP_TEST_DEVICE, kEither, 0, 0, 0, 0},      {STEP_READ_CAPABILITY, kEither, 0, 0, 0, 0},
    {STEP_CHECK_CHIP, kEither, 0, 0, 0, 0},       {STEP_GET_FLASH_INFO, kEither, 0, 0, 0, 0},
    {STEP_PREPARE_IDB, kEither, 0, 0, 0, 0},      {STEP_DOWNLOAD_IDB, kEither, 0, 0, 1, 0},
    {STEP_RESET_DEVICE, kEither, 0, 0, 0, 0},
};

// Download IDB here has skip count 3: when it sets its flag, Reset, Wait Loader and the
// loader-only Test Device are passed and the run goes straight on to Download Firmware.
const STRUCT_UPGRADE_STEP kFirmwareUpgradeSteps[] = {
    {STEP_DOWNLOAD_BOOT, kMaskRom, 0, 0, 0, 0},   {STEP_WAIT_MASKROM, kMaskRom, 0, 0, 0, 0},
    {STEP_TEST_DEVICE, kEither, 0, 0, 0, 0},      {STEP_READ_CAPABILITY, kEither, 0, 0, 0, 0},
    {STEP_CHECK_CHIP, kEither, 0, 0, 0, 0},       {STEP_GET_FLASH_INFO, kEither, 0, 0, 0, 0},
    {STEP_PREPARE_IDB, kEither, 0, 0, 0, 0},      {STEP_DOWNLOAD_IDB, kEither, 1, 3, 1, 0},
    {STEP_RESET_DEVICE, kEither, 0, 0, 0, 0},     {STEP_WAIT_LOADER, kEither, 0, 0, 0, 0},
    {STEP_TEST_DEVICE, kLoader, 0, 0, 0, 0},      {STEP_DOWNLOAD_FIRMWARE, kEither, 0, 0, 0, 0},
    {STEP_RESET_DEVICE, kEither, 0, 0, 0, 0},
};

// What a verify needs of a board running its loader before it reads: the flags and the geometry that place
// the package's items.
const STRUCT_UPGRADE_STEP kVerifyFirmwareSteps[] = {
    {STEP_TEST_DEVICE, kLoader, 0, 0, 0, 0},      {STEP_READ_CAPABILITY, kLoader, 0, 0, 0, 0},
    {STEP_CHECK_CHIP, kLoader, 0, 0, 0, 0},       {STEP_GET_FLASH_INFO, kLoader, 0, 0, 0, 0},
};

// A board whose storage is addressed by LBA (flag of Read capability), or that holds no IDBlock
// (flag of Prepare IDB), goes straight to Erase Flash.
const STRUCT_UPGRADE_STEP kEraseFlashSteps[] = {
    {STEP_DOWNLOAD_BOOT, kMaskRom, 0, 0, 0, 0},   {STEP_WAIT_MASKROM, kMaskRom, 0, 0, 0, 0},
    {STEP_TEST_DEVICE, kEither, 0, 0, 0, 0},      {STEP_GET_FLASH_INFO, kEither, 0, 0, 0, 0},
    {STEP_READ_CAPABILITY, kEither, 1, 9, 0, 0},  {STEP_PREPARE_IDB, kEither, 1, 8, 0, 0},
    {STEP_ERASE_IDB, kEither, 0, 0, 1, 0},        {STEP_BUFFER_WRITE_BACK, kEither, 0, 0, 0, 0},
    {STEP_RESET_DEVICE, kEither, 0, 0, 0, 0},     {STEP_WAIT_MASKROM, kEither, 0, 0, 0, 1},
    {STEP_DOWNLOAD_BOOT, kMaskRom, 0, 0, 0, 0},   {STEP_WAIT_MASKROM, kMaskRom, 0, 0, 0, 0},
    {STEP_TEST_DEVICE, kMaskRom, 0, 0, 0, 0},     {STEP_GET_FLASH_INFO, kMaskRom, 0, 0, 0, 0},
    {STEP_ERASE_FLASH, kMaskRom, 0, 0, 1, 0},     {STEP_BUFFER_WRITE_BACK, kMaskRom, 0, 0, 0, 0},
    {STEP_RESET_DEVICE, kMaskRom, 0, 0, 0, 0},
};

// Built once on first use from the constant array and shared by every build_steps call.
const std::set<uint32_t> &refused_chip_types()
{
    static const std::set<uint32_t> types(std::begin(QX_STEP_REFUSED_CHIP_TYPES), std::end(QX_STEP_REFUSED_CHIP_TYPES));
    return types;
}

// Clears the output before the chip check, so a refused chip type leaves an empty list and false.
// Otherwise the list is a full copy of the table.
template <size_t N>
bool build_steps(ENUM_QXDEVICE_TYPE chipType, const STRUCT_UPGRADE_STEP (&table)[N], UpgradeStepList &steps)
{
    steps.clear();
    if (refused_chip_types().count(chipType))
        return false;
    steps.assign(std::begin(table), std::end(table));
    return true;
}

}  // namespace

bool BuildLoaderUpgradeSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps)
{
    return build_steps(chipType, kLoaderUpgradeSteps, steps);
}

bool BuildFirmwareUpgradeSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps)
{
    return build_steps(chipType, kFirmwareUpgradeSteps, steps);
}

bool BuildVerifyFirmwareSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps)
{
    return build_steps(chipType, kVerifyFirmwareSteps, steps);
}

bool BuildEraseFlashSteps(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps)
{
    return build_steps(chipType, kEraseFlashSteps, steps);
}

// RunStep searches this table linearly by step id. A step with prompts gets prompt N at its start,
// then N+1 on failure or N+2 on success; for example, Test Device (10) sends 10, then 11 or 12.
// Buffer Write Back and Read Capability send no prompts.
const CQXUpgrade::StepAction CQXUpgrade::kActions[] = {
    {STEP_DOWNLOAD_BOOT, true, &CQXUpgrade::DownloadBootStep},
    {STEP_DOWNLOAD_IDB, true, &CQXUpgrade::DownloadIdbStep},
    {STEP_DOWNLOAD_FIRMWARE, true, &CQXUpgrade::DownloadFirmwareStep},
    {STEP_TEST_DEVICE, true, &CQXUpgrade::TestDeviceStep},
    {STEP_RESET_DEVICE, true, &CQXUpgrade::ResetDeviceStep},
    {STEP_WAIT_LOADER, true, &CQXUpgrade::WaitLoaderStep},
    {STEP_WAIT_MASKROM, true, &CQXUpgrade::WaitMaskromStep},
    {STEP_ERASE_IDB, true, &CQXUpgrade::EraseIdbStep},
    {STEP_SWITCH_MSC, true, &CQXUpgrade::AlwaysFailStep},
    {STEP_CHECK_CHIP, true, &CQXUpgrade::CheckChipStep},
    {STEP_PREPARE_IDB, true, &CQXUpgrade::PrepareIdbStep},
    {STEP_ERASE_FLASH, true, &CQXUpgrade::EraseFlashStep},
    {STEP_GET_FLASH_INFO, true, &CQXUpgrade::GetFlashInfoStep},
    {STEP_BUFFER_WRITE_BACK, false, &CQXUpgrade::BufferWriteBackStep},
    {STEP_LOWER_FORMAT, true, &CQXUpgrade::LowerFormatStep},
    {STEP_SET_RESET_FLAG, true, &CQXUpgrade::SetResetFlagStep},
    {STEP_UNSUPPORTED, true, &CQXUpgrade::UnsupportedStep},
    {STEP_READ_CAPABILITY, false, &CQXUpgrade::ReadCapabilityStep},
};

// The list is copied, so changes through RemoveStep or AppendStep leave the caller's list alone.
// The kind reaches the device only in SetDevice.
CQXUpgrade::CQXUpgrade(const UpgradeStepList &steps, uint32_t kind) : m_steps(steps), m_kind(kind) {}

CQXUpgrade::~CQXUpgrade() = default;

// On false, neither pointer is taken, so the caller still owns both. A second successful call
// deletes the device and scanner set before.
bool CQXUpgrade::SetDevice(CQXAndroidDevice *device, CQXScan *scanner)
{
    if (!device || !scanner)
        return false;
    m_device.reset(device);
    m_scanner.reset(scanner);
    m_device->OperationKind = m_kind;
    return true;
}

// Only the first match is erased; later steps with the same id stay.
bool CQXUpgrade::RemoveStep(uint32_t stepId)
{
    auto at = std::find_if(m_steps.begin(), m_steps.end(), [stepId](const auto &step) { return step.stepId == stepId; });
    if (at == m_steps.end())
        return false;
    m_steps.erase(at);
    return true;
}

bool CQXUpgrade::RemoveLastStep()
{
    if (m_steps.empty())
        return false;
    m_steps.pop_back();
    return true;
}

void CQXUpgrade::AppendStep(const STRUCT_UPGRADE_STEP &step) { m_steps.push_back(step); }

// Without a callback, prompts are dropped. The location is the one captured at the start of Run,
// and the third argument is always 0.
void CQXUpgrade::Prompt(int prompt)
{
    if (m_prompt)
        m_prompt(m_locationId, static_cast<ENUM_UPGRADE_PROMPT>(prompt), 0);
}

// Dereferences m_device, so it may only be called once a device is set. Steps call it only from
// within Run, which checks for one.
void CQXUpgrade::Log(const char *text)
{
    if (CQXLog *log = m_device->LogObject)
        log->Record("%s", text);
}

// Needs a device from SetDevice; with no device or an empty list it returns false before touching
// anything.
bool CQXUpgrade::Run()
{
    if (!m_device || m_steps.empty())
        return false;
    m_locationId = m_device->LocationId;
    // DownloadBootStep reads this copy: a serial present at the start means the boot download is
    // skipped.
    m_serial = static_cast<std::string>(m_device->SerialNumber);
    bool result = false;
    unsigned skip = 0;
    for (const STRUCT_UPGRADE_STEP &step : m_steps) {
        // Skipping counts list entries before the mode test, so a skipped entry uses up one count
        // even if its mode mask would have excluded it.
        if (skip > 0) {
            --skip;
            continue;
        }
        // The mode changes during a run (mask ROM, then the loader), so each step tests the current one.
        uint32_t usbType = m_device->UsbType;
        // For example, a loader-mode device meets a mask-ROM-only step: the AND is 0, not the
        // loader bit, so the step is passed over. A UsbType of 0 passes every mask.
        if ((step.modeMask & usbType) != usbType)
            continue;
        bool flag = false;
        // The first failing step ends the run with false, whatever ran before it.
        if (!RunStep(step, flag)) {
            if (step.writeBackOnFail)
                m_device->BufferWriteBack();
            return false;
        }
        result = true;
        if (step.skipOnFlag && flag)
            skip = step.skipCount;
    }
    // Stays false when no step matched the device's mode.
    return result;
}

// A step id missing from kActions fails without any prompt, which ends the run.
bool CQXUpgrade::RunStep(const STRUCT_UPGRADE_STEP &step, bool &flag)
{
    for (const StepAction &action : kActions) {
        if (action.stepId != step.stepId)
            continue;
        if (!action.prompts)
            return (this->*action.run)(step, flag);
        Prompt(static_cast<int>(step.stepId));
        bool ok = (this->*action.run)(step, flag);
        Prompt(static_cast<int>(step.stepId) + (ok ? 2 : 1));
        return ok;
    }
    return false;
}

bool CQXUpgrade::DownloadBootStep(const STRUCT_UPGRADE_STEP &, bool &)
{
    // A mask ROM that reports a serial number already runs a downloaded loader.
    if (!m_serial.empty()) {
        Log("Download Boot skip");
        return true;
    }
    // Held for the whole download and released when the function returns.
    BootDownloadLock lock;
    return m_device->DownloadBoot() == 0;
}

// DownloadIDBlock sets the flag that lets the firmware list skip its reset and wait.
bool CQXUpgrade::DownloadIdbStep(const STRUCT_UPGRADE_STEP &, bool &flag)
{
    return m_device->DownloadIDBlock(flag) == 0;
}

bool CQXUpgrade::DownloadFirmwareStep(const STRUCT_UPGRADE_STEP &, bool &)
{
    CQXAndroidDevice &device = *m_device;
    // The conditions are evaluated left to right, so ReadCapability is queried only when USB3
    // transfer is on and the link is not already super speed.
    if (device.Usb3TransferOn && device.UsbSpeed != USB_SPEED_SUPER && device.ReadCapability() && device.Usb3Capable) {
        Prompt(SWITCHUSB3_START);
        if (!device.SwitchUsb3()) {
            Prompt(SWITCHUSB3_FAIL);
            return false;
        }
        // The board comes back on its super-speed port under the serial number the switch sent: the
        // location text without its dashes.
        std::string sent;
        // For example, location text "1-2" becomes the serial "12".
        for (char c : static_cast<std::string>(device.LocationText))
            if (c != '-')
                sent += c;
        STRUCT_QXUSB_DEVICE record = CurrentRecord();
        // Zeroing first and copying at most size-1 bytes keeps the serial terminated even when the
        // text is truncated.
        memset(record.serialNumber, 0, sizeof(record.serialNumber));
        sent.copy(record.serialNumber, sizeof(record.serialNumber) - 1);
        ENUM_QXUSB_TYPE mode = device.UsbType;
        if (m_scanner->WaitForDeviceBySerial(record, mode, device.VendorId, device.ProductId) && Refresh(record)) {
            Prompt(SWITCHUSB3_SUCCESS);
        } else {
            // The switch is reported as failed, yet the download still goes ahead if the board
            // shows up again in its earlier form. Only speed, USB version, serial and descriptor
            // are taken from the new record; location and mode keep their old values.
            Prompt(SWITCHUSB3_FAIL);
            record = CurrentRecord();
            if (!m_scanner->WaitForDevice(record, mode, device.VendorId, device.ProductId))
                return false;
            device.UsbSpeed = record.usbSpeed;
            device.BcdUsb = record.bcdUsb;
            device.SerialNumber = std::string(record.serialNumber, strnlen(record.serialNumber, sizeof(record.serialNumber)));
            device.DescriptorText =
                std::string(record.descriptorText, strnlen(record.descriptorText, sizeof(record.descriptorText)));
            m_serial = static_cast<std::string>(device.SerialNumber);
            if (!static_cast<CQXComm *>(device.CommObject)->QXU_ReopenDevice(record))
                return false;
        }
    }
    // DownloadImage returns 0 on success.
    return device.DownloadImage() == 0;
}

bool CQXUpgrade::TestDeviceStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->TestDevice(); }

bool CQXUpgrade::ResetDeviceStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->ResetDevice(0); }

bool CQXUpgrade::WaitLoaderStep(const STRUCT_UPGRADE_STEP &, bool &)
{
    // The record keeps the device's current mode; the wait is for loader mode.
    return WaitAndRefresh(QXUSB_LOADER, m_device->UsbType);
}

bool CQXUpgrade::WaitMaskromStep(const STRUCT_UPGRADE_STEP &step, bool &)
{
    // Parameter 1 accepts a bare boot ROM; 0 only a mask ROM already running a downloaded loader.
    return WaitAndRefresh(QXUSB_MASKROM, static_cast<ENUM_QXUSB_TYPE>(step.stepParam));
}

// None of the lists built here set skipOnFlag on Erase IDB, so they always take the EraseIDB path.
// When the eMMC path does run, its flag makes Run skip the step's skipCount entries.
bool CQXUpgrade::EraseIdbStep(const STRUCT_UPGRADE_STEP &step, bool &flag)
{
    if (step.skipOnFlag && m_device->IsEmmc) {
        // An eMMC board drops its IDBlock by restarting into the boot ROM.
        flag = true;
        // Both the wait and the record mode are mask ROM.
        return m_device->ResetDevice(3) && WaitAndRefresh(QXUSB_MASKROM, QXUSB_MASKROM);
    }
    return m_device->EraseIDB() == 0;
}

// Switch MSC is mapped here, so any list containing it fails at that step.
bool CQXUpgrade::AlwaysFailStep(const STRUCT_UPGRADE_STEP &, bool &) { return false; }

bool CQXUpgrade::CheckChipStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->CheckChip(); }

// The flag from PrepareIDB drives the erase-flash skip of 8 straight to Erase Flash.
bool CQXUpgrade::PrepareIdbStep(const STRUCT_UPGRADE_STEP &, bool &flag) { return m_device->PrepareIDB(flag) == 0; }

bool CQXUpgrade::EraseFlashStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->EraseAllBlocks() == 0; }

bool CQXUpgrade::GetFlashInfoStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->GetFlashInfo(); }

// The write-back result is ignored, so this step never fails.
bool CQXUpgrade::BufferWriteBackStep(const STRUCT_UPGRADE_STEP &, bool &)
{
    m_device->BufferWriteBack();
    return true;
}

bool CQXUpgrade::LowerFormatStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->LowerFormatDevice(); }

bool CQXUpgrade::SetResetFlagStep(const STRUCT_UPGRADE_STEP &, bool &) { return m_device->SetResetFlag(); }

// Waits one second, then fails the run.
bool CQXUpgrade::UnsupportedStep(const STRUCT_UPGRADE_STEP &, bool &)
{
    sleep_seconds(1);
    return false;
}

bool CQXUpgrade::ReadCapabilityStep(const STRUCT_UPGRADE_STEP &step, bool &flag)
{
    // The return value is ignored; the device fields it fills decide the flag.
    m_device->ReadCapability();
    // The flag is set only for an eMMC or NOR board in mask ROM mode, and only from DirectLba. In
    // any other case it stays false.
    if (m_device->UsbType == QXUSB_MASKROM && (m_device->IsEmmc || m_device->IsNor))
        flag = m_device->DirectLba;
    // The skip passes Prepare IDB: read the vendor sector here, so the write-back after the erase
    // puts it back. A board whose old IDBlock cannot be read goes the long way, where Prepare IDB
    // reports it.
    if (flag && step.skipOnFlag && !m_device->KeepDirectSector3())
        flag = false;
    return true;
}

// Zero-initialised and copied with size-1 limits, so every text field is terminated.
STRUCT_QXUSB_DEVICE CQXUpgrade::CurrentRecord() const
{
    CQXAndroidDevice &device = *m_device;
    STRUCT_QXUSB_DEVICE record{};
    record.vendorId = device.VendorId;
    record.productId = device.ProductId;
    record.bcdUsb = device.BcdUsb;
    record.locationId = device.LocationId;
    record.usbType = device.UsbType;
    record.deviceType = device.DeviceType;
    record.usbSpeed = device.UsbSpeed;
    static_cast<std::string>(device.SerialNumber).copy(record.serialNumber, sizeof(record.serialNumber) - 1);
    static_cast<std::string>(device.DescriptorText).copy(record.descriptorText, sizeof(record.descriptorText) - 1);
    static_cast<std::string>(device.UsbPath).copy(record.usbPath, sizeof(record.usbPath) - 1);
    return record;
}

// Passes 0 for the vendor and product ids, unlike the USB3 wait, which passes the device's own.
bool CQXUpgrade::WaitAndRefresh(ENUM_QXUSB_TYPE mode, ENUM_QXUSB_TYPE recordMode)
{
    STRUCT_QXUSB_DEVICE record = CurrentRecord();
    record.usbType = recordMode;
    return m_scanner->WaitForDevice(record, mode, 0, 0) && Refresh(record);
}

bool CQXUpgrade::Refresh(const STRUCT_QXUSB_DEVICE &record)
{
    CQXAndroidDevice &device = *m_device;
    device.VendorId = record.vendorId;
    device.ProductId = record.productId;
    device.UsbType = record.usbType;
    device.UsbSpeed = record.usbSpeed;
    device.BcdUsb = record.bcdUsb;
    device.LocationId = record.locationId;
    // strnlen bounds each field by its size, so a full field with no terminator is still read
    // whole.
    device.DescriptorText = std::string(record.descriptorText, strnlen(record.descriptorText, sizeof(record.descriptorText)));
    device.SerialNumber = std::string(record.serialNumber, strnlen(record.serialNumber, sizeof(record.serialNumber)));
    device.UsbPath = std::string(record.usbPath, strnlen(record.usbPath, sizeof(record.usbPath)));
    // Updating the serial here lets a later Download Boot decide again from the board as it now
    // reports itself.
    m_serial = static_cast<std::string>(device.SerialNumber);
    // Later steps talk to the re-enumerated board; a transport that cannot open it fails the wait.
    return static_cast<CQXComm *>(device.CommObject)->QXU_ReopenDevice(record);
}
