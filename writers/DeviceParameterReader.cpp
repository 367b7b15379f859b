/*
 * Reads a device's partition layout back over USB and prints it. get_parameter_loader reads the
 * PARM block head at LBA 0 or 8192 and checks it. It then either reports only the text length or
 * reads the whole block and copies out the text. get_parameter_device reads the flash info and the
 * first sectors and scans them for a GPT, env or mcu table. When the scan asks for a parameter
 * block, it calls get_parameter_loader twice, for the size and then for the text, and parses the
 * result. partition_list prints that list as numbered rows, or as records carrying GUIDs for a
 * GPT.
 */
#include "writers/DeviceParameterReader.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/ByteOrder.hpp"
#include "console/Output.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"
#include "partition/DeviceTables.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "writers/WriterCommands.hpp"

namespace {
// On entry to get_parameter_loader this length means "store the text length only"; any other value
// is the caller's buffer capacity.
constexpr uint32_t kLengthQuery = 0xFFFFFFFF;
// The second place a PARM block may sit; get_parameter_device picks it when the table scan reports
// this LBA.
constexpr uint32_t kParameterBackupLba = 8192;
}  // namespace

bool get_parameter_loader(const STRUCT_QXUSB_DEVICE &device, unsigned char *block, uint32_t &length, bool at8192)
{
    // Only a size query may pass a null block; a read needs somewhere to copy the text.
    if (length != kLengthQuery && !block) {
        QX_LOG("get_parameter_loader->pParameter is null!");
        return false;
    }
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("get_parameter_loader->Creating comm object failed!");
        return false;
    }
    // The head is one sector at the chosen LBA, which holds the tag and length that
    // ReadParamBlockHead checks.
    uint32_t lba = at8192 ? kParameterBackupLba : 0;
    unsigned char head[SECTOR_SIZE] = {0};
    int result = comm->QXU_ReadLBA(lba, 1, head, 0);
    if (result != 0) {
        QX_LOG("get_parameter_loader->Read parameter head failed,err=%d!", result);
        return false;
    }
    uint32_t textLength = 0;
    if (!ReadParamBlockHead(head, sizeof(head), textLength)) {
        // The head is refused for its tag or, with the right tag, for a length past what is read.
        if (memcmp(head, "PARM", 4) == 0)
            QX_LOG("get_parameter_loader->Parameter length %u is above %u!", get_le32(head + 4),
                   PARM_MAX_TEXT_BYTES);
        else
            QX_LOG("get_parameter_loader->Check parameter tag failed!");
        return false;
    }
    // A query stops after the one-sector head read and never reads the block body.
    if (length == kLengthQuery) {
        length = textLength;
        return true;
    }
    // When the capacity is too small, length is returned unchanged, so the caller still sees its
    // own figure.
    if (length < textLength) {
        QX_LOG("get_parameter_loader->Memory is not enough to save parameter!");
        return false;
    }
    // length carries the text length from here on, even if the body read below fails.
    length = textLength;
    // The read starts again at the head's LBA, so whole holds the block from its head and
    // CopyParamBlockText finds the text inside it.
    uint32_t sectors = ParamBlockReadSectors(textLength);
    std::vector<unsigned char> whole(static_cast<size_t>(sectors) * SECTOR_SIZE);
    result = comm->QXU_ReadLBA(lba, sectors, whole.data(), 0);
    if (result != 0) {
        QX_LOG("get_parameter_loader->Read parameter file failed,err=%d!", result);
        return false;
    }
    return CopyParamBlockText(whole.data(), whole.size(), textLength, block);
}

bool get_parameter_device(const STRUCT_QXUSB_DEVICE &device, std::vector<STRUCT_PARAM_ITEM> &partitions, bool &gpt,
                          bool &env, bool &mcu, std::vector<GptEntryGuids> *guids)
{
    // The outputs are reset first, so an early failure leaves them empty and false rather than
    // stale.
    gpt = env = mcu = false;
    partitions.clear();
    DeviceTableScan scan;
    {
        // The braces end this transport's lifetime before get_parameter_loader opens its own, so
        // two are never held at once.
        auto comm = open_transport(device);
        if (!comm) {
            QX_LOG("Error:%s->Fail to create comm object!", "get_parameter_device");
            return false;
        }
        unsigned char info[512] = {0};
        int result = comm->QXU_ReadFlashInfo(info);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to read flash info,err=%d", "get_parameter_device", result);
            return false;
        }
        // The LBA size from flash-info byte 9 decides how many sectors the table probe must cover.
        uint32_t lbaSize = LbaSizeFromFlashInfo(info[9]);
        uint32_t sectors = PartitionProbeSectors(lbaSize);
        std::vector<unsigned char> buffer(static_cast<size_t>(sectors) * SECTOR_SIZE);
        result = comm->QXU_ReadLBA(0, sectors, buffer.data(), 0);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to readlba on checking gpt or parameter,err=%d", "get_parameter_device", result);
            return false;
        }
        bool scanned = ScanDeviceTable(buffer.data(), buffer.size(), lbaSize, partitions, scan);
        // The flags and GUIDs are copied even when the scan fails, so a caller may see gpt set
        // alongside a false return.
        if (guids)
            *guids = scan.guids;
        gpt = scan.gpt;
        env = scan.env;
        mcu = scan.mcu;
        if (!scanned) {
            QX_LOG("Error:%s->Fail to parse gpt", "get_parameter_device");
            return false;
        }
        // A GPT, env or mcu table read from LBA 0 is complete; only a parameter layout goes on to
        // read the PARM text.
        if (!scan.needParameter)
            return true;
    }
    bool at8192 = scan.parameterLba == kParameterBackupLba;
    uint32_t length = kLengthQuery;
    if (!get_parameter_loader(device, nullptr, length, at8192)) {
        QX_LOG("Error:%s->Fail to get size of parameter from loader", "get_parameter_device");
        return false;
    }
    // The extra zero byte follows the text; ParameterText is still given only length bytes.
    std::vector<unsigned char> text(length + 1, 0);
    if (!get_parameter_loader(device, text.data(), length, at8192)) {
        QX_LOG("Error:%s->Fail to get parameter from loader", "get_parameter_device");
        return false;
    }
    if (!parse_parameter(ParameterText(text.data(), length), partitions)) {
        QX_LOG("Error:%s->Fail to parse parameter", "get_parameter_device");
        return false;
    }
    return true;
}

bool partition_list(STRUCT_QXUSB_DEVICE &device)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    std::vector<STRUCT_PARAM_ITEM> partitions;
    std::vector<GptEntryGuids> guids;
    bool gpt = false, env = false, mcu = false;
    if (!get_parameter_device(device, partitions, gpt, env, mcu, &guids)) {
        out_puts("Reading partition info from device failed!\r");
        QX_LOG("Error:%s->Fail to read partition info from device", "partition_list");
        return false;
    }
    // The labels are checked in order: gpt before env before mcu, then parameter when none is set.
    const char *table = gpt ? "gpt" : env ? "env" : mcu ? "mcu" : "parameter";
    out_printf("Partition Info(%s):\r\n", table);
    out_puts("NO  LBA        Size       Name\r");
    int number = 1;
    for (const auto &partition : partitions) {
        JsonObject fields;
        // strnlen bounds the name, which may fill its array without a terminating NUL.
        fields.add("no", number)
            .add("name", std::string(partition.name, strnlen(partition.name, sizeof partition.name)))
            .add("firstLba", partition.offset)
            .add("sectors", partition.size)
            .add("table", table);
        // GUIDs follow partition order, so entry number-1 belongs to this partition; rows past the
        // GUID list, or non-GPT tables, get none.
        if (gpt && static_cast<size_t>(number) <= guids.size())
            fields.add("typeGuid", FormatGuid(guids[number - 1].type))
                .add("uniqueGuid", FormatGuid(guids[number - 1].unique));
        // out_record takes both forms: the fields for JSON output and the formatted row for text
        // output.
        out_record("partition", fields,
                   text_printf("%02d  0x%08x 0x%08x %s\r\n", number, partition.offset, partition.size, partition.name));
        ++number;
    }
    return true;
}
