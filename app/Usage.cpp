/*
 * Holds the fixed help text and writes it line by line through out_puts. usage_lines exposes the
 * same lines for callers that need them without printing.
 */
#include "app/Usage.hpp"

#include "console/Output.hpp"

#include <cstdio>

namespace {
// Each line ends in '\r' but not '\n'. Blank lines come from the extra "\r\n" inside the first and
// last entries.
const char *const kUsageLines[] = {
    "\r\n---------------------Tool Usage ---------------------\r",
    "Help:             H\r",
    "Version:          V\r",
    "Log:              LG\r",
    "------------------Upgrade Command ------------------\r",
    "ChooseDevice:\t\tCD\r",
    "ListDevice:\t\tLD\r",
    "SwitchDevice:\t\tSD\r",
    "UpgradeFirmware:\tUF <Firmware> [-noreset]\r",
    "VerifyFirmware:\t\tVF <Firmware>\r",
    "UpgradeLoader:\t\tUL <Loader> [-noreset] [FLASH|EMMC|SPINOR|SPINAND]\r",
    "DownloadImage:\t\tDI <-p|-b|-k|-s|-r|-m|-u|-t|-re image>\r",
    "DownloadBoot:\t\tDB <Loader>\r",
    "EraseFlash:\t\tEF <Loader|firmware>\r",
    "PartitionList:\t\tPL\r",
    "WriteSN:\t\tSN <serial number>\r",
    "ReadSN:\t\t\tRSN\r",
    "ReadComLog:\t\tRCL <File>\r",
    "CreateGPT:\t\tGPT <Input Parameter> <Output Gpt>\r",
    "SwitchStorage:\t\tSSD \r",
    "SwitchUSB3:\t\tSU3 \r",
    "ShowFirmwareInfo:\tSFI <Firmware> [entryNo]\r",
    "ExtractFirmware:\tEXF <Firmware|Loader> <Output Dir>\r",
    "CheckFirmware:\t\tCK <Firmware> [<Loader>]\r",
    "ReadRecords:\t\tREC <Store> [summary] [--csv|--jsonl] [--since T] [--until T] [--result R] [--serial S] [--port P]\r",
    "----------------Professional Command -----------------\r",
    "TestDevice:\t\tTD\r",
    "ResetDevice:\t\tRD [subcode]\r",
    "ResetPipe:\t\tRP [pipe]\r",
    "ReadCapability:\t\tRCB\r",
    "ReadFlashID:\t\tRID\r",
    "ReadFlashInfo:\t\tRFI\r",
    "ReadChipInfo:\t\tRCI\r",
    "ReadOTPChip:\t\tROC\r",
    "ReadSecureMode:\t\tRSM\r",
    "ReadLBA:\t\tRL  <BeginSec> <SectorLen> [File]\r",
    "WriteLBA:\t\tWL  <BeginSec> [SizeSec] <File>\r",
    "EraseLBA:\t\tEL  <BeginSec> <EraseCount> \r",
    "EraseBlock:\t\tEB <CS> <BeginBlock> <BlokcLen> [--Force]\r",
    "RunSystem:\t\tRUN <uboot_addr> <trust_addr> <boot_addr> <uboot> <trust> <boot>\r",
    "------------------Global Option ---------------------\r",
    "SelectDevice:\t\t-s <LocationID|SerialNo|usb:Bus-Port[.Port]> <Command>\r",
    "JsonOutput:\t\t--json <Command>\r",
    "AllDevices:\t\t--all <Command>\r",
    "WatchDevices:\t\t--watch [--count N] [--settle-ms N] <UF|UL|EF|DI|WL|DB>\r",
    "RecordBoards:\t\t--record <Store> <Command>\r",
    "SerialNumbers:\t\t--record <Store> --serials <File> <UF>\r",
    "StationPage:\t\t--http <[Address:]Port> [--http-token Token] <--all|--watch>\r",
    "-------------------------------------------------------\r\n\r",
};
// Fixes the count at 49, so adding or removing a line means changing this number as well.
static_assert(sizeof(kUsageLines) / sizeof(kUsageLines[0]) == 49);
}  // namespace

// The span covers the array itself, which lives for the whole program.
std::span<const char *const> usage_lines() { return kUsageLines; }

void print_usage()
{
    for (const char *line : kUsageLines)
        out_puts(line);
}
