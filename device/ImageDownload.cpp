// The device object's image download for firmware packages: the parameter copies or the GPT, plain
// and sparse partition images, each pass with its progress, then the read-back of every written byte.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "base/BusyWatch.hpp"
#include "base/ByteOrder.hpp"
#include "base/HostServices.hpp"
#include "comm/QXComm.hpp"
#include "device/FlashKind.hpp"
#include "device/QXAndroidDevice.hpp"
#include "device/SectorCompare.hpp"
#include "image/QXImage.hpp"
#include "image/SparseImage.hpp"
#include "log/QXLog.hpp"
#include "device/IDBlockPlacement.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"

// Progress of one pass: bytes done out of total, the last whole percent reported, and the call
// step. The step is CALL_FIRST until the first report and CALL_MIDDLE after it.
struct ImagePassProgress {
    ENUM_PROGRESS_PROMPT kind = DOWNLOADIMAGE_PROGRESS;
    uint8_t lastPercent = 0;
    uint64_t done = 0;
    uint64_t total = 0;
    ENUM_CALL_STEP step = CALL_FIRST;
};

// One pass as a table: the stages for a parameter without GPT, a parameter with GPT, a plain item
// and a sparse item. It also holds the failure messages and the codes RunImagePass returns when a
// parameter or file stage fails.
struct ImagePass {
    using Stage = bool (CQXAndroidDevice::*)(const STRUCT_UPDATE_ITEM &, ImagePassProgress &);
    Stage param, gpt, file, sparse;
    const char *paramFailed, *gptFailed, *fileFailed;
    int parameterCode, fileCode;
};

namespace {

// Flash address of an item that no pass writes, checks or claims.
constexpr uint32_t kNotWritten = 0xFFFFFFFF;
// 8192 sectors of 512 bytes, i.e. 4 MiB. Added to item targets when m_First4Access is on without
// GPT or env.
constexpr uint32_t kFirst4MiB = 8192;
// Transfers are m_band times this: band 1 moves 16 KiB per command, band 8 moves 128 KiB.
constexpr uint32_t kBandUnitBytes = 16384;
constexpr uint32_t kSparseEraseStep = 32768;
constexpr uint32_t kJffsEraseStep = 256;
// Largest parameter item accepted: the text limit plus its overhead.
constexpr size_t kMaxParameterBytes = PARM_MAX_TEXT_BYTES + PARM_OVERHEAD_BYTES;
// The misc wipe command lands at byte 16448 of the item. The edge decides which piece that byte
// falls in.
constexpr uint64_t kMiscTextOffset = 16448;
constexpr uint64_t kMiscPieceEdge = 16384;

// Rounds bytes up to whole sectors: 512 gives 1, 513 gives 2, 0 gives 0.
uint32_t sectors_of(uint64_t bytes) { return static_cast<uint32_t>((bytes + 511) / 512); }

// A factor of 0 counts as 1.
uint32_t lba_size(const STRUCT_FLASH_INFO &info) { return info.lbaSizeFactor == 0 ? 1 : info.lbaSizeFactor; }

// Bytes the GPT counts for in the progress total. e is 127 / (4 * lbaSize), and (2e + 5) LBAs of
// lbaSize sectors are counted. lbaSize 1 gives e 31 and 67 * 512 = 34304 bytes.
uint64_t gpt_bytes(uint32_t lbaSize)
{
    const uint64_t e = 127 / (4 * lbaSize);
    return (2 * e + 5) * lbaSize * 512;
}

// A package item read piece by piece from its data start.
struct ItemSource {
    // Reads consecutive pieces of an item. A piece that would pass end, or a failed read, returns
    // false and leaves position where it was.
    CQXImage &image;
    uint64_t position;
    uint64_t end;
    bool operator()(void *buffer, size_t length)
    {
        if (position + length > end || !image.GetData(static_cast<long long>(position), length, buffer))
            return false;
        position += length;
        return true;
    }
};

// Looks only at the first three bytes, and only when the piece has them.
bool is_fat32_boot_sector(const uint8_t *piece, uint32_t bytes)
{
    return bytes >= 3 && piece[0] == 0xEB && piece[1] == 0x58 && piece[2] == 0x90;
}

}  // namespace

// Adds bytes to the pass and reports only when the whole percent rises. E.g. total 1000 with done
// going from 0 to 15 reports 1%. A zero total counts bytes but never reports. The percent is
// capped at 255 so a done above total cannot wrap it, and the step becomes CALL_MIDDLE after the
// first report.
void CQXAndroidDevice::Advance(ImagePassProgress &progress, uint64_t bytes)
{
    progress.done += bytes;
    if (progress.total == 0)
        return;
    uint64_t percent = progress.done * 100 / progress.total;
    if (percent > progress.lastPercent) {
        progress.lastPercent = static_cast<uint8_t>(std::min<uint64_t>(percent, 255));
        if (m_progress) {
            m_progress(LocationId, progress.kind, static_cast<long long>(progress.total),
                       static_cast<long long>(progress.done), progress.step);
            progress.step = CALL_MIDDLE;
        }
    }
}

// The item's first sector on the board: its flash address, moved 8192 sectors on when
// m_First4Access is on and neither a GPT nor an env package sets the layout.
uint32_t CQXAndroidDevice::ImageTarget(const STRUCT_UPDATE_ITEM &item) const
{
    uint32_t target = item.record.flashAddress;
    if (m_First4Access && !m_GptFlag && !m_imageEnv)
        target += kFirst4MiB;
    return target;
}

// Reads the whole parameter item into a buffer zero-padded to whole sectors, e.g. 1000 bytes into
// 1024, and keeps the exact length in m_paramLength. Sizes outside the overhead-to-limit range are
// refused before reading. A failed read leaves the earlier buffer and length in place.
bool CQXAndroidDevice::MakeParamFileBuffer(const STRUCT_UPDATE_ITEM &item)
{
    // A real parameter block is a few KiB; anything past the text limit is not one.
    if (item.size < PARM_OVERHEAD_BYTES || item.size > kMaxParameterBytes)
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:MakeParamFileBuffer-->GetFileData failed");
    const uint32_t length = static_cast<uint32_t>(item.size);
    std::vector<uint8_t> buffer((length + 511) / 512 * 512, 0);
    if (!m_image || !m_image->GetData(static_cast<long long>(item.position), length, buffer.data()))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:MakeParamFileBuffer-->GetFileData failed");
    m_paramLength = length;
    m_paramBuffer = std::move(buffer);
    return true;
}

// The buffer counts only when its length equals the item's size. The flag is cleared first, so a
// refusal leaves no GPT.
bool CQXAndroidDevice::GetParameterGptFlag(const STRUCT_UPDATE_ITEM &item)
{
    m_GptFlag = false;
    if (m_paramLength < PARM_OVERHEAD_BYTES || m_paramLength != item.size) {
        m_LastError = DEVICE_ERR_PACKAGE_DATA;
        return false;
    }
    m_GptFlag = ::GetParameterGptFlag(ParamBlockText(m_paramBuffer.data(), m_paramLength));
    return true;
}

// Reads the partition address from the parameter text and hands it, with the item's partition
// size, flash address and the parameter length, to ApplyParamPartAddress, whose answer is
// returned. No buffer or no address gives false.
bool CQXAndroidDevice::CheckParamPartSize(STRUCT_UPDATE_ITEM &item)
{
    if (m_paramLength < PARM_OVERHEAD_BYTES)
        return false;
    uint32_t address = 0;
    if (!GetParameterPartAddress(ParamBlockText(m_paramBuffer.data(), m_paramLength), address))
        return false;
    return ApplyParamPartAddress(address, item.record.partitionSize, item.record.flashAddress, m_paramLength);
}

bool CQXAndroidDevice::IsSparseImage(const STRUCT_UPDATE_ITEM &item)
{
    // The magic alone decides: an item cut inside its header is a sparse image that cannot be read, never
    // plain data to write.
    uint8_t header[4];
    if (item.size < sizeof header)
        return false;
    // A read failure is logged and the item is taken as not sparse.
    if (!m_image->GetData(static_cast<long long>(item.position), sizeof header, header)) {
        Log("ERROR:IsSparseImage-->getdata failed");
        return false;
    }
    return get_le32(header) == sparse::kMagic;
}

// The size the sparse image expands to, from its file header. Returns -1 when the item is shorter
// than the header or the read fails.
long long CQXAndroidDevice::GetSparseImageSize(const STRUCT_UPDATE_ITEM &item)
{
    uint8_t header[sparse::kFileHeaderBytes];
    if (item.size < sizeof header || !m_image->GetData(static_cast<long long>(item.position), sizeof header, header)) {
        Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:IsSparseImage-->getdata failed");
        return -1;
    }
    return static_cast<long long>(sparse::parse_file_header(header).expandedBytes());
}

bool CQXAndroidDevice::IsUbiImage(const STRUCT_UPDATE_ITEM &item)
{
    uint8_t head[4];
    if (item.size < sizeof head)
        return false;
    // An item shorter than four bytes is never UBI; a failed read returns false through Fail,
    // recording the error.
    if (!m_image->GetData(static_cast<long long>(item.position), sizeof head, head))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:IsUbiImage-->getdata failed");
    return memcmp(head, "UBI#", 4) == 0 || memcmp(head, "Dha\0", 4) == 0;
}

bool CQXAndroidDevice::IsJffsImage(const STRUCT_UPDATE_ITEM &item)
{
    uint8_t head[4];
    if (item.size < sizeof head)
        return false;
    if (!m_image->GetData(static_cast<long long>(item.position), sizeof head, head))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:IsJffsImage-->getdata failed");
    // Either of two 32-bit little-endian marks counts as JFFS2.
    uint32_t magic = get_le32(head);
    return magic == 0xE0011985 || magic == 0x20031985;
}

// Plans the passes against the IDBlock places, then sets the transfer band. The exponent is
// m_ForceDataBand when set; otherwise it is the current value the device reports, queried with a
// sub-code only when both m_ProbeDataBand and USB 3 transfers are on. The exponent is capped at 8,
// so band runs from 1 to 256, and 0 means 1: exponent 3 gives band 8, 128 KiB per transfer.
// Returns the planning refusal, -11 when the device does not answer, or 0.
int CQXAndroidDevice::PrepareImagePasses(ImagePlan &plan, const char *what)
{
    IdbGuard guard;
    // The copies this run wrote, or where the board keeps them when it wrote none (an env package).
    guard.copies = IdbCopyPlaces();
    // The end of the copies this run wrote, 0 when it wrote none. PlanImagePasses refuses an item
    // that starts before it.
    guard.frontEnd = m_IdbEndLba;
    if (int refused = PlanImagePasses(plan, guard); refused != 0)
        return refused;
    uint64_t &total = plan.total;

    // Band.
    uint32_t exponent = m_ForceDataBand;
    if (exponent == 0) {
        uint32_t all = 0, current = 0;
        uint8_t subCode = m_ProbeDataBand && m_Usb3TransferOn ? 0xF7 : 0;
        int result = m_comm->QXU_TestDeviceReady(&all, &current, subCode);
        if (result != 0)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:DownloadImage-->QXU_TestDeviceReady failed,Err=%d", result), -11;
        exponent = current;
    }
    m_band = exponent == 0 ? 1 : 1u << std::min<uint32_t>(exponent, 8);
    ReadCapability();
    Log("INFO:Start %s image,total=%lld,band=%d,DirectLBA=%d,First4Access=%d,Gpt=%d,Env=%d", what,
        static_cast<long long>(total), static_cast<int>(m_band), m_DirectLba ? 1 : 0, m_First4Access ? 1 : 0,
        m_GptFlag ? 1 : 0, m_imageEnv ? 1 : 0);
    return 0;
}

// Runs the planning checks alone, before any write. For a non-env package, the front end is where
// the last copy would end: first 64, length 100, distance 512 and three copies give 64 + 100 + 2 *
// 512 = 1188. A refusal without its own text takes the last log line.
int CQXAndroidDevice::CheckImageBeforeWrite()
{
    IdbGuard guard;
    guard.copies = IdbCopyPlaces();
    // The IDBlock download skips an env package; any other gets copies whose end the front test counts from.
    bool env = false;
    if (guard.copies.copies != 0 && IsEnvFirmware(env) && !env)
        guard.frontEnd = guard.copies.first + guard.copies.length + (guard.copies.copies - 1) * guard.copies.distance;
    ImagePlan plan;
    m_refusal.clear();
    const int result = PlanImagePasses(plan, guard);
    if (result != 0 && m_refusal.empty())
        m_refusal = LastLogLine();
    return result;
}

// Where the IDBlock copies lie: the copies written in this run when there are any, none on raw
// NAND, and otherwise the direct layout for the longest of one sector, the old IDBlock on the
// board and the package's own IDBlock. CalcIDBCount changes the IDBlock sizing and the last error,
// so both are saved before it and restored after.
IdbCopies CQXAndroidDevice::IdbCopyPlaces()
{
    if (m_idbCopies.copies != 0)
        return m_idbCopies;
    if (!m_DirectLba)
        return {};
    uint32_t sectors = 1;
    if (m_oldSectors[0] && m_oldSectors[1])
        sectors = std::max(sectors, idblock::old_idblock_size(m_oldSectors[0].get(), m_oldSectors[1].get()).idbSectors);
    // The package's own IDBlock, sized as its download sizes it; nothing of that sizing may stay behind.
    const uint32_t keptSectors = m_idbSectors;
    const uint16_t keptBlocks = m_idbBlocksPerCopy, keptPerBlock = m_idbSectorsPerBlock;
    const int keptError = m_LastError;
    if (m_image && !m_image->IsLoaderFile && CalcIDBCount(true))
        sectors = std::max(sectors, m_idbSectors);
    m_idbSectors = keptSectors;
    m_idbBlocksPerCopy = keptBlocks;
    m_idbSectorsPerBlock = keptPerBlock;
    m_LastError = keptError;
    const auto layout = idblock::direct_layout(DirectIdbSettings(sectors));
    if (!layout)
        return {};
    return {layout->first, layout->distance, layout->length, layout->copies};
}

// Plans a run and refuses it before the first write. It reads the item list, sums the progress
// total, finds the parameter and any env item at 0, and reads the parameter with its GPT flag. It
// then checks the IDBlock places, overlaps and each item's room. Returns 0, or the code of the
// first refusal, each given with Fail or a log line.
int CQXAndroidDevice::PlanImagePasses(ImagePlan &plan, const IdbGuard &guard)
{
    std::vector<STRUCT_UPDATE_ITEM> &items = plan.items;
    int &parameter = plan.parameter;
    std::vector<bool> &sparseMarks = plan.sparseMarks;
    uint64_t &total = plan.total;
    m_imageEnv = false;
    // Nothing of an earlier package may stand in for this one's parameter.
    m_GptFlag = false;
    m_paramBuffer.clear();
    m_paramLength = 0;
    m_gptBuffer.clear();
    if (!m_image || !m_comm)
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:DownloadImage-->GetData failed"), -1;
    items.clear();
    int read = read_update_items(*m_image, items);
    if (read == UPDATE_ITEMS_NO_HEADER)
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:DownloadImage-->GetData failed"), -1;
    if (read != UPDATE_ITEMS_OK)
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:DownloadImage-->GetData for header failed"), -1;
    if (items.empty()) {
        Log("ERROR:DownloadImage-->No Found item");
        return -2;
    }

    // Sizing pass.
    sparseMarks.assign(items.size(), false);
    parameter = -1;
    int env = -1;
    // lowest and lowestName track the smallest flash address among items other than the parameter
    // and env; an empty name means no such item was seen.
    uint32_t lowest = 0;
    std::string lowestName;
    total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_UPDATE_ITEM &item = items[i];
        const uint32_t address = item.record.flashAddress;
        if (address == kNotWritten)
            continue;
        if (item.partitionName == "parameter") {
            parameter = static_cast<int>(i);
            continue;
        }
        // Only an item named env at address 0 makes an env package, and it is left out of the
        // lowest-address search.
        if (item.partitionName == "env" && address == 0) {
            m_imageEnv = true;
            env = static_cast<int>(i);
        } else if (lowestName.empty() || address < lowest) {
            // An item at 0 counts like any other: it would overwrite the IDBlock too.
            lowest = address;
            lowestName = item.partitionName;
        }
        // Sparse items count by their expanded size and others by their stored size, matching what
        // their stages advance.
        if (IsSparseImage(item)) {
            long long expanded = GetSparseImageSize(item);
            if (expanded < 0) {
                Log("ERROR:DownloadImage-->get sparse size failed,file=%s", item.partitionName.c_str());
                return -14;
            }
            sparseMarks[i] = true;
            total += static_cast<uint64_t>(expanded);
        } else {
            total += item.size;
        }
    }

    const uint32_t lbaSize = lba_size(m_flashInfo);
    if (!m_imageEnv && parameter < 0)
        return Fail(DEVICE_ERR_NO_PARAMETER, "ERROR:DownloadImage-->No Found Parameter file"), -3;
    // close_check_idb gives up both the front test and the copy places.
    const uint32_t frontEnd = m_CloseCheckIdb ? 0 : guard.frontEnd;
    // Every copy place is kept, also where this run wrote no IDBlock; close_check_idb gives them up.
    const IdbCopies copies = m_CloseCheckIdb ? IdbCopies{} : guard.copies;
    // The end of the last copy, used only in the message.
    const uint32_t idbEnd =
        copies.copies == 0 ? 0 : copies.first + copies.length + (copies.copies - 1) * copies.distance;
    // E.g. an item at 0x2000, with copies ending at 0x3000, is refused with -17.
    if (frontEnd != 0 && !lowestName.empty() && lowest < frontEnd)
        return Fail(DEVICE_ERR_FRONT_OF_IDB,
                    "ERROR:DownloadImage-->%s at 0x%08X is front of idblock at 0x%08X,idblock will be destroied",
                    lowestName.c_str(), lowest, frontEnd),
               -17;
    // The env block sits in front of the IDBlock by design; it must only stay clear of the copies.
    if (env >= 0 && copies.hit_by(ItemClaim(items[env], 0, false)))
        return Fail(DEVICE_ERR_FRONT_OF_IDB,
                    "ERROR:DownloadImage-->%s at 0x%08X is front of idblock at 0x%08X,idblock will be destroied",
                    "env", 0u, idbEnd),
               -17;
    // The env layout has no parameter copies: a parameter item beside it would be dropped unwritten.
    if (m_imageEnv && parameter >= 0)
        return Fail(DEVICE_ERR_PACKAGE_DATA,
                    "ERROR:DownloadImage-->env at 0x00000000 and parameter in one firmware,parameter would not be written"),
               -19;
    if (!m_imageEnv) {
        STRUCT_UPDATE_ITEM &param = items[parameter];
        if (!MakeParamFileBuffer(param)) {
            Log("ERROR:DownloadImage-->MakeParamFileBuffer failed");
            return -12;
        }
        if (!GetParameterGptFlag(param)) {
            Log("ERROR:DownloadImage-->GetParameterGptFlag failed,err=%d", 0);
            return -16;
        }
        // A GPT is written by LBA, so it needs direct LBA.
        if (m_GptFlag && !m_DirectLba)
            return Fail(DEVICE_ERR_NO_DIRECT_LBA, "ERROR:DownloadImage-->device did not support directLBA to write gpt"),
                   -14;
        if (m_GptFlag) {
            total += gpt_bytes(lbaSize);
        } else {
            if (!CheckParamPartSize(param)) {
                Log("ERROR:DownloadImage-->CheckParamPartSize failed");
                return -13;
            }
            // A non-GPT parameter counts 8 times its length in the total.
            total += 8ull * m_paramLength;
        }
    }

    if (int refused = CheckPackageClaims(items, parameter, sparseMarks, copies); refused != 0)
        return refused;
    // Each item's room on the board, checked here as its stage checks it, so no item fails after another
    // was written.
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_UPDATE_ITEM &item = items[i];
        // The parameter is covered by its own claims; unwritten and empty items have nothing to
        // place.
        if (static_cast<int>(i) == parameter || item.record.flashAddress == kNotWritten || item.size == 0)
            continue;
        // The UBI page check applies only to items not marked sparse.
        if (!ItemFitsBoard(item, sparseMarks[i]) || (!sparseMarks[i] && IsUbiImage(item) && !UbiPageMatches(item))) {
            m_refusal = LastLogLine();
            Log(kDownloadPass.fileFailed, item.partitionName.c_str());
            return kDownloadPass.fileCode;
        }
    }
    return 0;
}

// Plans the run and writes every item in a download pass. It then reads everything back in a check
// pass with its own progress over the same total, unless the download failed or read-back is off.
int CQXAndroidDevice::DownloadImage()
{
    ImagePlan plan;
    if (int refused = PrepareImagePasses(plan, "download"); refused != 0)
        return refused;
    ImagePassProgress download;
    download.total = plan.total;
    int result = RunImagePass(plan, kDownloadPass, download);
    if (result != 0 || m_ReadbackCheckOff)
        return result;
    ImagePassProgress check;
    check.kind = CHECKIMAGE_PROGRESS;
    check.total = plan.total;
    return RunImagePass(plan, kCheckPass, check);
}

// Compares the board with the package without writing. Every item goes through the check pass with
// a sink, so differing sectors go into each item's verdict instead of stopping the pass.
// m_zeroFillsWritten is set so sparse zero fills are read too. allMatch is true only when the pass
// returned 0 and every verdict was ok.
int CQXAndroidDevice::VerifyImage(const ItemVerdictSink &sink, bool &allMatch)
{
    allMatch = false;
    m_zeroFillsWritten = true;
    ImagePlan plan;
    if (int refused = PrepareImagePasses(plan, "verify"); refused != 0)
        return refused;
    // The GPT is compared with the one UF would build for this board; it is built here, never written.
    if (plan.parameter >= 0 && !m_imageEnv && m_GptFlag && !BuildGptBuffer()) {
        Log("%s", kCheckPass.gptFailed);
        return kCheckPass.parameterCode;
    }
    bool every = true;
    ImagePassProgress check;
    check.kind = CHECKIMAGE_PROGRESS;
    check.total = plan.total;
    int result = RunImagePass(plan, kCheckPass, check, [&](const ItemVerdict &verdict) {
        every = every && verdict.ok();
        if (sink)
            sink(verdict);
    });
    allMatch = result == 0 && every;
    return result;
}

uint64_t CQXAndroidDevice::ItemRoom(const STRUCT_UPDATE_ITEM &item) const
{
    // Sectors the item's partition has on this board, from the flash size, LBA factor, GPT flag,
    // target and recorded partition size.
    return PartitionRoom(m_flashInfo.flashSize, lba_size(m_flashInfo), m_GptFlag, ImageTarget(item),
                         item.record.partitionSize);
}

// What the item's stage writes or erases: a sparse, UBI or JFFS2 item its whole partition (the erases
// reach its end), any other item the sectors of its data.
SectorClaim CQXAndroidDevice::ItemClaim(const STRUCT_UPDATE_ITEM &item, size_t owner, bool sparse)
{
    // A plain 1 MiB item claims 2048 sectors from its target; a sparse, UBI or JFFS2 item claims
    // at least its room.
    const uint64_t target = ImageTarget(item);
    uint64_t sectors = sectors_of(item.size);
    if (sparse || IsUbiImage(item) || IsJffsImage(item))
        sectors = std::max(sectors, ItemRoom(item));
    return {item.partitionName, owner, target, target + sectors};
}

// Refuses a package whose writes would collide. Each sparse item's chunk table is first checked
// against its header and room. Then claims are made for the GPT parts or each parameter copy, and
// for every other written item. A claim over an IDBlock copy gives -17, and two overlapping claims
// give -18, naming both. Returns 0 when everything passes.
int CQXAndroidDevice::CheckPackageClaims(const std::vector<STRUCT_UPDATE_ITEM> &items, int parameter,
                                         const std::vector<bool> &sparseMarks, const IdbCopies &copies)
{
    // A sparse item's chunk table is checked before the first item is written, not when its turn comes.
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_UPDATE_ITEM &item = items[i];
        uint8_t raw[sparse::kFileHeaderBytes];
        const uint64_t target = ImageTarget(item);
        // Items whose own stage would refuse them (empty, target past the flash, unreadable
        // header) are not checked here.
        if (!sparseMarks[i] || item.size == 0 || target >= m_flashInfo.flashSize ||
            !m_image->GetData(static_cast<long long>(item.position), sizeof raw, raw))
            continue;  // the stage reports these
        const sparse::LayoutCheck layout = sparse::check_layout(
            sparse::parse_file_header(raw), item.size,
            [&](uint64_t offset, void *buffer, size_t length) {
                return m_image->GetData(static_cast<long long>(item.position + offset), length, buffer);
            },
            target, target + ItemRoom(item));
        if (!layout.ok()) {
            Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Download-->%s,partition=%s",
                 sparse::describe(layout).c_str(), item.partitionName.c_str());
            Log(kDownloadPass.fileFailed, item.partitionName.c_str());
            return kDownloadPass.fileCode;
        }
    }

    std::vector<SectorClaim> claims;
    if (parameter >= 0 && !m_imageEnv) {
        const STRUCT_UPDATE_ITEM &param = items[static_cast<size_t>(parameter)];
        const size_t owner = static_cast<size_t>(parameter);
        if (m_GptFlag) {
            const GptGeometry geometry = GetGptGeometry(m_flashInfo.flashSize, lba_size(m_flashInfo));
            // The GPT master is claimed from sector 0 and the backup from backupSector, each for
            // its bytes divided by 512.
            claims.push_back({"gpt", owner, 0, geometry.masterBytes / 512});
            claims.push_back({"gpt", owner, geometry.backupSector, geometry.backupSector + geometry.backupBytes / 512});
        } else {
            const uint64_t start = param.record.flashAddress + (m_First4Access ? kFirst4MiB : 0);
            // Each parameter copy gets an equal slot of the partition; copy k claims only the
            // parameter's sectors at start + k * slot.
            const uint64_t slot = param.record.partitionSize / PARM_COPY_COUNT;
            for (uint32_t copy = 0; copy < PARM_COPY_COUNT; ++copy)
                claims.push_back({"parameter", owner, start + copy * slot, start + copy * slot + sectors_of(m_paramLength)});
        }
    }
    for (size_t i = 0; i < items.size(); ++i)
        if (static_cast<int>(i) != parameter && items[i].record.flashAddress != kNotWritten && items[i].size != 0)
            claims.push_back(ItemClaim(items[i], i, sparseMarks[i]));

    const uint32_t idbEnd =
        copies.copies == 0 ? 0 : copies.first + copies.length + (copies.copies - 1) * copies.distance;
    for (const SectorClaim &claim : claims)
        if (copies.hit_by(claim))
            return Fail(DEVICE_ERR_FRONT_OF_IDB,
                        "ERROR:DownloadImage-->%s at 0x%08X is front of idblock at 0x%08X,idblock will be destroied",
                        claim.name.c_str(), static_cast<uint32_t>(claim.first), idbEnd),
                   -17;
    if (auto pair = first_overlap(claims)) {
        const SectorClaim &a = claims[pair->first], &b = claims[pair->second];
        return Fail(DEVICE_ERR_OVERLAP,
                    "ERROR:DownloadImage-->%s at 0x%08llX overlaps %s at 0x%08llX,nothing was written", b.name.c_str(),
                    static_cast<unsigned long long>(b.first), a.name.c_str(), static_cast<unsigned long long>(a.first)),
               -18;
    }
    return 0;
}

// Runs one pass over the plan's items in order. The parameter uses the GPT or parameter stage, and
// every other item the sparse or plain stage. Unwritten items and empty non-parameter items are
// skipped. The first failed stage ends the pass with the table's code. With a sink, the stages
// fill each item's verdict through m_verdict. The verdict goes to the sink after its item, or
// before the pass stops when the item's read failed.
int CQXAndroidDevice::RunImagePass(const ImagePlan &plan, const ImagePass &pass, ImagePassProgress &progress,
                                   const ItemVerdictSink &sink)
{
    const std::vector<STRUCT_UPDATE_ITEM> &items = plan.items;
    // With a sink the stages note differing sectors in the item's verdict instead of failing on them.
    struct VerdictScope {
        // m_verdict is reset to null on every return, because it points at a verdict that lives
        // only for one iteration.
        ItemVerdict *&slot;
        ~VerdictScope() { slot = nullptr; }
    } scope{m_verdict};
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_UPDATE_ITEM &item = items[i];
        if (item.record.flashAddress == kNotWritten)
            continue;
        const bool isParameter = static_cast<int>(i) == plan.parameter;
        if (!isParameter && item.size == 0)
            continue;
        ItemVerdict verdict;
        verdict.name = item.partitionName;
        if (sink)
            m_verdict = &verdict;
        if (isParameter) {
            const ImagePass::Stage stage = m_GptFlag ? pass.gpt : pass.param;
            if (!(this->*stage)(item, progress)) {
                if (sink && verdict.readFailed)
                    sink(verdict);
                Log("%s", m_GptFlag ? pass.gptFailed : pass.paramFailed);
                return pass.parameterCode;
            }
        } else {
            const ImagePass::Stage stage = plan.sparseMarks[i] ? pass.sparse : pass.file;
            if (!(this->*stage)(item, progress)) {
                // A verify names the item whose read failed before it stops.
                if (sink && verdict.readFailed)
                    sink(verdict);
                Log(pass.fileFailed, item.partitionName.c_str());
                return pass.fileCode;
            }
        }
        if (sink)
            sink(verdict);
    }
    // A verify's item lines follow its progress; its last item reported 100% already.
    if (progress.done >= progress.total && !sink)
        Report(progress.kind, static_cast<long long>(progress.total), static_cast<long long>(progress.done), CALL_LAST);
    return 0;
}

// The stages are private; the tables are filled where the class grants access.
const ImagePass CQXAndroidDevice::kDownloadPass = {
    &CQXAndroidDevice::QXA_Param_Download, &CQXAndroidDevice::QXA_Gpt_Download,
    &CQXAndroidDevice::QXA_File_Download, &CQXAndroidDevice::QXA_SparseFile_Download,
    "ERROR:DownloadImage-->QXA_Param_Download failed", "ERROR:DownloadImage-->QXA_Gpt_Download failed",
    "ERROR:DownloadImage-->QXA_File_Download failed(%s)", -4, -5};
// The download table returns -4 for a failed parameter or GPT stage and -5 for a file; this check
// table returns -6 and -7.
const ImagePass CQXAndroidDevice::kCheckPass = {
    &CQXAndroidDevice::QXA_Param_Check, &CQXAndroidDevice::QXA_Gpt_Check,
    &CQXAndroidDevice::QXA_File_Check, &CQXAndroidDevice::QXA_SparseFile_Check,
    "ERROR:DownloadImage-->QXA_Param_Check failed", "ERROR:DownloadImage-->QXA_Gpt_Check failed",
    "ERROR:DownloadImage-->QXA_File_Check failed(%s)", -6, -7};

// ---- Parameter copies ---------------------------------------------------------------------------

bool CQXAndroidDevice::QXA_Param_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress)
{
    // Writes the parameter buffer into each of the PARM_COPY_COUNT slots of its partition, in
    // transfers of m_band * 16 KiB. A piece at byte offset in copy k goes to start + k * slot +
    // offset / 512, zero-padded to whole sectors. Afterwards, if the first four sectors carry a
    // boot signature, the first eight sectors are zeroed; the result of that read and write does
    // not affect the stage's return.
    const uint32_t chunk = m_band * kBandUnitBytes;
    const uint64_t start = item.record.flashAddress + (m_First4Access ? kFirst4MiB : 0);
    const uint32_t slot = item.record.partitionSize / PARM_COPY_COUNT;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
    for (uint32_t copy = 0; copy < PARM_COPY_COUNT; ++copy) {
        for (uint32_t offset = 0; offset < m_paramLength; offset += chunk) {
            uint32_t piece = std::min(chunk, m_paramLength - offset);
            memset(buffer.get(), 0, chunk);
            memcpy(buffer.get(), m_paramBuffer.data() + offset, piece);
            uint32_t lba = static_cast<uint32_t>(start + static_cast<uint64_t>(copy) * slot + offset / 512);
            int result = m_comm->QXU_WriteLBA(lba, sectors_of(piece), buffer.get(), 0);
            if (result != 0)
                return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_Param_Download-->QXU_WriteLBA failed,Written(%d),RetCode(%d)",
                            static_cast<int>(offset), result);
            Advance(progress, piece);
        }
    }
    // A protective MBR of an earlier GPT would make the board take the old table.
    uint8_t head[4 * 512] = {};
    if (m_comm->QXU_ReadLBA(0, 4, head, 0) == 0 && HasBootSignature(head, sizeof head)) {
        uint8_t zeros[8 * 512] = {};
        m_comm->QXU_WriteLBA(0, 8, zeros, 0);
    }
    return true;
}

// Reads each parameter copy back piece by piece and compares the piece's bytes. Outside a verify,
// a difference fails the stage after waiting for the device and saving both pieces. In a verify,
// NoteDifference records the difference and the check goes on.
bool CQXAndroidDevice::QXA_Param_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress)
{
    const uint32_t chunk = m_band * kBandUnitBytes;
    const uint64_t start = item.record.flashAddress + (m_First4Access ? kFirst4MiB : 0);
    const uint32_t slot = item.record.partitionSize / PARM_COPY_COUNT;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
    for (uint32_t copy = 0; copy < PARM_COPY_COUNT; ++copy) {
        for (uint32_t offset = 0; offset < m_paramLength; offset += chunk) {
            uint32_t piece = std::min(chunk, m_paramLength - offset);
            memset(buffer.get(), 0, chunk);
            uint32_t lba = static_cast<uint32_t>(start + static_cast<uint64_t>(copy) * slot + offset / 512);
            int result = m_comm->QXU_ReadLBA(lba, sectors_of(piece), buffer.get(), 0);
            if (result != 0) {
                NoteReadFailure(lba);
                return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_Param_Check-->QXU_ReadLBA failed,Read(%d),RetCode(%d)",
                            static_cast<int>(offset), result);
            }
            if (memcmp(buffer.get(), m_paramBuffer.data() + offset, piece) != 0 &&
                !NoteDifference(lba, m_paramBuffer.data() + offset, buffer.get(), piece)) {
                Fail(DEVICE_ERR_COMPARE, "ERROR:QXA_Param_Check-->Memcmp failed,Read(%d)", static_cast<int>(offset));
                WaitAfterMismatch("QXA_Param_Check", offset);
                SaveMismatch(m_paramBuffer.data() + offset, buffer.get(), piece);
                return false;
            }
            Advance(progress, piece);
        }
    }
    return true;
}

// ---- GPT ----------------------------------------------------------------------------------------

bool CQXAndroidDevice::BuildGptBuffer()
{
    // Builds the master and backup GPT into m_gptBuffer, master first with the backup after it at
    // masterBytes. It uses the parameter's partitions, GUIDs and grow setting. Returns false with
    // a log line when the text does not parse, partitions overlap, the flash is too small or the
    // build fails.
    const uint32_t lbaSize = lba_size(m_flashInfo);
    const uint32_t diskSize = m_flashInfo.flashSize;
    // The CRC after the text is not part of it.
    std::string_view text = ParamBlockText(m_paramBuffer.data(), m_paramLength);
    std::vector<STRUCT_PARAM_ITEM> partitions;
    if (!parse_parameter(text, partitions)) {
        Log("ERROR:QXA_Gpt_Download-->parse_parameter failed)");
        return false;
    }
    std::vector<STRUCT_CONFIG_ITEM> &guids = m_gptGuids;
    guids.clear();
    GetParameterUuid(text, guids);
    std::string overlapped;
    if (!CheckPartitionOverlap(partitions, overlapped)) {
        Log("ERROR:QXA_Gpt_Download->Fail to check parameter, %s was overlapped", overlapped.c_str());
        return false;
    }
    const std::optional<bool> grow = ParameterGrowAlign(text);
    GptGeometry geometry = GetGptGeometry(diskSize, lbaSize);
    // A disk too small for both parts would put the backup over the master part.
    if (!geometry.fitsDisk) {
        Log("ERROR:QXA_Gpt_Download-->flash of 0x%08X sectors cannot hold the gpt", diskSize);
        return false;
    }
    if (!BuildGptWithBackup(m_gptBuffer, partitions, guids, diskSize, lbaSize, grow)) {
        Log("ERROR:QXA_Gpt_Download-->build gpt failed");
        return false;
    }
    return true;
}

// Builds the GPT, writes the master to LBA 0 and the backup part to backupSector, then counts
// gpt_bytes in the progress.
bool CQXAndroidDevice::QXA_Gpt_Download(const STRUCT_UPDATE_ITEM &, ImagePassProgress &progress)
{
    if (!BuildGptBuffer())
        return false;
    const uint32_t lbaSize = lba_size(m_flashInfo);
    const GptGeometry geometry = GetGptGeometry(m_flashInfo.flashSize, lbaSize);
    int result = m_comm->QXU_WriteLBA(0, static_cast<uint32_t>(geometry.masterBytes / 512), m_gptBuffer.data(), 0);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_Gpt_Download-->write gpt master failed,RetCode(%d)", result);
    result = m_comm->QXU_WriteLBA(static_cast<uint32_t>(geometry.backupSector),
                                  static_cast<uint32_t>(geometry.backupBytes / 512),
                                  m_gptBuffer.data() + geometry.masterBytes, 0);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_Gpt_Download-->write gpt backup failed,RetCode(%d)", result);
    Advance(progress, gpt_bytes(lbaSize));
    return true;
}

// Compares both GPT parts with m_gptBuffer, built by the download or by VerifyImage. A buffer too
// short for both parts fails as a mismatch.
bool CQXAndroidDevice::QXA_Gpt_Check(const STRUCT_UPDATE_ITEM &, ImagePassProgress &progress)
{
    const uint32_t lbaSize = lba_size(m_flashInfo);
    GptGeometry geometry = GetGptGeometry(m_flashInfo.flashSize, lbaSize);
    if (m_gptBuffer.size() < geometry.masterBytes + geometry.backupBytes)
        return Fail(DEVICE_ERR_COMPARE, "ERROR:QXA_Gpt_Download-->compare gpt master failed");
    std::vector<uint8_t> readBack(geometry.masterBytes);
    int result = m_comm->QXU_ReadLBA(0, static_cast<uint32_t>(geometry.masterBytes / 512), readBack.data(), 0);
    if (result != 0) {
        NoteReadFailure(0);
        return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_Gpt_Download-->read gpt master failed,RetCode(%d)", result);
    }
    // The GUIDs a build draws at random differ from run to run; a verify compares the rest of the table.
    if (m_verdict) {
        // The board's GUIDs go into the built master and the backup is rebuilt from it, so the
        // backup compare uses the same GUIDs.
        AdoptBoardGptGuids(m_gptBuffer.data(), readBack.data(), m_gptGuids, lbaSize);
        BuildGptBackup(m_gptBuffer.data(), m_gptBuffer.data() + geometry.masterBytes, lbaSize);
    }
    if (memcmp(readBack.data(), m_gptBuffer.data(), geometry.masterBytes) != 0 &&
        !NoteDifference(0, m_gptBuffer.data(), readBack.data(), static_cast<uint32_t>(geometry.masterBytes))) {
        Fail(DEVICE_ERR_COMPARE, "ERROR:QXA_Gpt_Download-->compare gpt master failed");
        SaveMismatch(m_gptBuffer.data(), readBack.data(), geometry.masterBytes);
        return false;
    }
    result = m_comm->QXU_ReadLBA(static_cast<uint32_t>(geometry.backupSector),
                                 static_cast<uint32_t>(geometry.backupBytes / 512), readBack.data(), 0);
    if (result != 0) {
        NoteReadFailure(geometry.backupSector);
        return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_Gpt_Download-->read gpt backup failed,RetCode(%d)", result);
    }
    if (memcmp(readBack.data(), m_gptBuffer.data() + geometry.masterBytes, geometry.backupBytes) != 0 &&
        !NoteDifference(geometry.backupSector, m_gptBuffer.data() + geometry.masterBytes, readBack.data(),
                        static_cast<uint32_t>(geometry.backupBytes))) {
        Fail(DEVICE_ERR_COMPARE, "ERROR:QXA_Gpt_Download-->compare gpt backup failed");
        SaveMismatch(m_gptBuffer.data() + geometry.masterBytes, readBack.data(), geometry.backupBytes);
        return false;
    }
    Advance(progress, gpt_bytes(lbaSize));
    return true;
}

// ---- Plain images -------------------------------------------------------------------------------

void CQXAndroidDevice::AdjustPiece(const STRUCT_UPDATE_ITEM &item, uint64_t dataOffset, uint8_t *piece,
                                   uint32_t &bytes, uint32_t capacity, bool &miscDone)
{
    // Adjusts a piece before it is written or compared, so both passes see the same bytes. A user
    // item's first piece that looks like a FAT32 boot sector gets m_userSectors at byte 32, and at
    // byte 3104 when the piece reaches it. A misc item with m_MiscModifyFlag 1 or 2 gets its wipe
    // command once, starting at item byte 16448. With 16 KiB pieces that is byte 64 of the second
    // piece; with larger pieces it is byte 16448 of the first. bytes grows to cover the text, and
    // a text past capacity is dropped.
    if (item.partitionName == "user" && dataOffset == 0 && is_fat32_boot_sector(piece, bytes)) {
        if (bytes >= 36)
            put_le32(piece + 32, m_userSectors);
        if (bytes >= 3108)
            put_le32(piece + 3104, m_userSectors);
    }
    if (item.partitionName == "misc" && !miscDone && m_MiscModifyFlag != 0 && dataOffset + bytes > kMiscPieceEdge) {
        miscDone = true;
        const char *text = m_MiscModifyFlag == 1 ? "recovery\n--wipe_all" : m_MiscModifyFlag == 2 ? "recovery\n--wipe_data" : nullptr;
        if (!text)
            return;
        uint32_t at = bytes <= kMiscPieceEdge ? 64 : static_cast<uint32_t>(kMiscTextOffset);
        uint32_t length = static_cast<uint32_t>(strlen(text)) + 1;
        if (at + length > capacity)
            return;
        memcpy(piece + at, text, length);
        bytes = std::max(bytes, at + length);
    }
}

// The place checks a plain or sparse stage makes, also run during planning. The target must lie
// inside the flash and the room must end inside it. A plain item's stored size, or a sparse item's
// expanded size, must fit the room. E.g. a room of 2048 sectors takes a plain item of up to 1 MiB.
// Each refusal goes through Fail.
bool CQXAndroidDevice::ItemFitsBoard(const STRUCT_UPDATE_ITEM &item, bool sparse)
{
    const char *stage = sparse ? "QXA_SparseFile_Download" : "QXA_File_Download";
    const char *name = item.partitionName.c_str();
    const uint32_t flashSize = m_flashInfo.flashSize;
    const uint32_t target = ImageTarget(item);
    if (item.record.flashAddress >= flashSize || target >= flashSize)
        return Fail(DEVICE_ERR_BEYOND_FLASH,
                    "ERROR:%s-->Partition offset is larger than flash size, partition=%s,partition_offset=0x%08X,flash_size=0x%08X",
                    stage, name, target, flashSize);
    const uint64_t room = ItemRoom(item);
    if (target + room > flashSize)
        return Fail(DEVICE_ERR_BEYOND_FLASH,
                    "ERROR:%s-->Partition ending is larger than flash size, partition=%s,partition_end=0x%08X,flash_size=0x%08X",
                    stage, name, static_cast<uint32_t>(target + room), flashSize);
    if (!sparse) {
        if (room * 512 < item.size)
            return Fail(DEVICE_ERR_IMAGE_TOO_LARGE,
                        "ERROR:QXA_File_Download-->imagesize is larger than partition ,partition=%s,image_size=%llu,part_size=%llu",
                        name, static_cast<unsigned long long>(item.size), static_cast<unsigned long long>(room * 512));
        return true;
    }
    uint8_t raw[sparse::kFileHeaderBytes];
    if (item.size < sizeof raw || !m_image->GetData(static_cast<long long>(item.position), sizeof raw, raw))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Download-->get sparse header failed,partition=%s", name);
    const uint64_t expandedSectors = sparse::parse_file_header(raw).expandedBytes() / 512;
    if (expandedSectors > room)
        return Fail(DEVICE_ERR_IMAGE_TOO_LARGE,
                    "ERROR:QXA_SparseFile_Download-->unsparse size is larger than partition ,partition=%s,unsparse=%d,part_size=%d",
                    name, static_cast<int>(expandedSectors), static_cast<int>(room));
    return true;
}

// The image's page size, a big-endian 32-bit value at byte 16, must equal the device's page of
// pageSize sectors. An item too short to hold it is refused.
bool CQXAndroidDevice::UbiPageMatches(const STRUCT_UPDATE_ITEM &item)
{
    uint8_t head[20];
    if (item.size < sizeof head || !m_image->GetData(static_cast<long long>(item.position), sizeof head, head))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_File_Download-->GetFileData failed on reading ubi pagesize");
    const uint32_t imagePage = get_be32(head + 16);
    const uint32_t devicePage = m_flashInfo.pageSize * 512u;
    if (imagePage != devicePage)
        return Fail(DEVICE_ERR_UBI_PAGE,
                    "ERROR:QXA_File_Download-->Check UBI page failed,page from image:%u,page from device:%u", imagePage,
                    devicePage);
    return true;
}

// Writes a plain item. After the room checks, a UBI item's partition is erased with the device
// page size and a JFFS2 item's room is erased; an empty item stops there. The data then goes in
// transfers of m_band * 16 KiB. Each piece is read from the package, adjusted by AdjustPiece and
// written from the next target sector.
bool CQXAndroidDevice::QXA_File_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress)
{
    const char *name = item.partitionName.c_str();
    uint32_t target = ImageTarget(item);
    if (!ItemFitsBoard(item, false))
        return false;
    const uint64_t room = ItemRoom(item);
    Log("INFO:Start to download %s,offset=0x%x,size=%lld", name, item.record.flashAddress,
        static_cast<long long>(item.size));

    if (IsUbiImage(item)) {
        if (!UbiPageMatches(item))
            return false;
        if (!EraseUbiRegion(target, item.record.partitionSize, m_flashInfo.pageSize * 512u)) {
            Log("ERROR:QXA_File_Download-->EraseUbiRegion failed");
            return false;
        }
    } else if (IsJffsImage(item)) {
        if (!ErasePartition(target, static_cast<uint32_t>(room), kJffsEraseStep)) {
            Log("ERROR:QXA_File_Download-->Erase jffs region failed");
            return false;
        }
    }
    if (item.size == 0)
        return true;

    const uint32_t chunk = m_band * kBandUnitBytes;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
    bool miscDone = false;
    for (uint64_t offset = 0; offset < item.size;) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(chunk, item.size - offset));
        memset(buffer.get(), 0, chunk);
        if (!m_image->GetData(static_cast<long long>(item.position + offset), piece, buffer.get()))
            return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_File_Download-->GetFileData failed");
        // A FAT32 user image takes the user area's size from the board before its boot sector is
        // adjusted.
        if (item.partitionName == "user" && offset == 0 && is_fat32_boot_sector(buffer.get(), piece) &&
            !QueryUserSectors("QXA_File_Download", target, buffer.get(), piece))
            return false;
        uint32_t bytes = piece;
        AdjustPiece(item, offset, buffer.get(), bytes, chunk, miscDone);
        int result = m_comm->QXU_WriteLBA(target, sectors_of(bytes), buffer.get(), 0);
        if (result != 0)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_File_Download-->QXU_WriteLBA failed,Written(%lld),RetCode(%d)",
                        static_cast<long long>(offset), result);
        // The target moves by the piece as read, not by bytes, so text added by AdjustPiece does
        // not shift later pieces.
        target += sectors_of(piece);
        offset += piece;
        Advance(progress, piece);
    }
    return true;
}

// Asks the board for the user area's end through a readiness query with a sub-code. The high 16
// bits come from all and the low 16 from current: 0x0003 and 0x2000 give 0x32000. A value of 0,
// all ones, or one not past target is refused. m_userSectors becomes the sectors from target to
// that end, and the image's own count at byte 32 must be at least as large.
bool CQXAndroidDevice::QueryUserSectors(const char *stage, uint32_t target, const uint8_t *piece, uint32_t bytes)
{
    uint32_t all = 0, current = 0;
    int result = m_comm->QXU_TestDeviceReady(&all, &current, 0xF9);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:%s-->Get user sectors failed,RetCode(%d)", stage, result);
    uint32_t value = (all << 16) | (current & 0xFFFF);
    if (value == 0 || value == 0xFFFFFFFF) {
        Log("ERROR:%s-->User size is wrong,value=0x%x", stage, value);
        return false;
    }
    if (target >= value) {
        Log("ERROR:%s-->Available total is smaller than user offset", stage);
        return false;
    }
    m_userSectors = value - target;
    if (bytes < 36 || get_le32(piece + 32) < m_userSectors) {
        Log("ERROR:%s-->Original size is smaller than current user size", stage);
        return false;
    }
    return true;
}

bool CQXAndroidDevice::QXA_File_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress)
{
    const char *name = item.partitionName.c_str();
    uint32_t target = ImageTarget(item);
    // A user item marked 'N','C' at bytes 30 and 31 of its record name is not compared. Its size
    // is counted as done without a report.
    if (item.partitionName == "user" && item.record.partitionName[30] == 'N' && item.record.partitionName[31] == 'C') {
        progress.done += item.size;
        return true;
    }
    Log("INFO:Start to check %s,offset=0x%x,size=%lld", name, item.record.flashAddress, static_cast<long long>(item.size));
    const uint32_t chunk = m_band * kBandUnitBytes;
    std::unique_ptr<uint8_t[]> expected(new uint8_t[chunk]);
    std::unique_ptr<uint8_t[]> readBack(new uint8_t[chunk]);
    bool miscDone = false;
    for (uint64_t offset = 0; offset < item.size;) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(chunk, item.size - offset));
        memset(expected.get(), 0, chunk);
        memset(readBack.get(), 0, chunk);
        uint32_t bytes = piece;
        if (!m_image->GetData(static_cast<long long>(item.position + offset), piece, expected.get()))
            return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_File_Check-->GetFileData failed");
        // A verify runs without the download that learnt the user area's size; it asks the board the same way.
        if (m_verdict && item.partitionName == "user" && offset == 0 && is_fat32_boot_sector(expected.get(), piece) &&
            !QueryUserSectors("QXA_File_Check", target, expected.get(), piece))
            return false;
        // The expected bytes are adjusted as the download adjusted them, so a misc or user piece
        // compares equal.
        AdjustPiece(item, offset, expected.get(), bytes, chunk, miscDone);
        // Reads sectors_of(bytes), which covers a piece that AdjustPiece lengthened.
        int result = m_comm->QXU_ReadLBA(target, sectors_of(bytes), readBack.get(), 0);
        if (result != 0) {
            NoteReadFailure(target);
            return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_File_Check-->QXU_ReadLBA failed,Read(%d),RetCode(%d)",
                        static_cast<int>(offset), result);
        }
        if (memcmp(expected.get(), readBack.get(), bytes) != 0 &&
            !NoteDifference(target, expected.get(), readBack.get(), bytes)) {
            Fail(DEVICE_ERR_COMPARE, "ERROR:QXA_File_Check-->Memcmp failed,Read(%d)", static_cast<int>(offset));
            WaitAfterMismatch("QXA_File_Check", offset);
            SaveMismatch(expected.get(), readBack.get(), bytes);
            return false;
        }
        target += sectors_of(piece);
        offset += piece;
        Advance(progress, piece);
    }
    return true;
}

// ---- Sparse images ------------------------------------------------------------------------------

bool CQXAndroidDevice::QXA_SparseFile_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress)
{
    // Writes a sparse item. After the room check, the expanded size is erased from the target,
    // then the tail range up to the partition end. One erased sector then shows whether erased
    // storage reads as zeros, which decides whether zero fills are written. sparse::walk feeds
    // pieces of up to m_band * 16 KiB, writing data and advancing progress over skipped ranges,
    // and stops at the partition end. Each walk outcome maps to its own failure; Stopped means a
    // write failed.
    const char *name = item.partitionName.c_str();
    uint8_t raw[sparse::kFileHeaderBytes];
    if (item.size < sizeof raw || !m_image->GetData(static_cast<long long>(item.position), sizeof raw, raw))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Download-->get sparse header failed,partition=%s", name);
    const sparse::FileHeader header = sparse::parse_file_header(raw);
    const uint32_t target = ImageTarget(item);
    if (!ItemFitsBoard(item, true))
        return false;
    const uint64_t room = ItemRoom(item);
    const uint64_t end = target + room;
    const uint64_t expandedSectors = header.expandedBytes() / 512;
    // Its chunk table was checked against the header and the room before the package's first write.
    Log("INFO:Start to download %s,offset=0x%x,size=%lld", name, item.record.flashAddress,
        static_cast<long long>(header.expandedBytes()));
    if (!ErasePartition(target, static_cast<uint32_t>(expandedSectors), kSparseEraseStep))
        return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_SparseFile_Download-->EraseSparseRegion failed");
    // Never before the partition: a short one's tail is all of it.
    const sparse::LbaRange tail = sparse::tail_erase_range(target, static_cast<uint32_t>(end));
    if (!ErasePartition(tail.first, tail.count, kSparseEraseStep))
        return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_SparseFile_Download-->EraseSparseRegion last failed");
    // What the storage erases to decides whether the zero fills must be written, and so checked.
    if (expandedSectors != 0 || tail.count != 0) {
        // The probe is the target, or the tail's first sector when nothing expands into the
        // partition.
        const uint32_t probe = expandedSectors != 0 ? target : tail.first;
        m_zeroFillsWritten = !erased_sector_reads_zeros(*m_comm, probe);
        Log("INFO:QXA_SparseFile_Download-->erased sector 0x%x reads %s,zero fills %s", probe,
            m_zeroFillsWritten ? "no zeros" : "zeros", m_zeroFillsWritten ? "written" : "skipped");
    }

    ItemSource source{*m_image, item.position + sizeof raw, item.position + item.size};
    int writeResult = 0;
    sparse::Walker walker;
    // Returning false stops the walk, which then reports Stopped.
    walker.piece = [&](const sparse::Piece &piece) {
        writeResult = m_comm->QXU_WriteLBA(piece.lba, piece.sectors(), piece.data, 0);
        if (writeResult != 0)
            return false;
        Advance(progress, piece.bytes);
        return true;
    };
    walker.skip = [&](uint32_t, uint64_t bytes) { Advance(progress, bytes); };
    walker.endLba = end;
    walker.writeZeroFill = m_zeroFillsWritten;
    sparse::WalkOutcome outcome =
        sparse::walk(header, std::ref(source), target, m_band * kBandUnitBytes, walker);
    switch (outcome.result) {
    case sparse::WalkResult::Done:
        return true;
    case sparse::WalkResult::ChunkHeaderShort:
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Download-->get sparse chunk failed");
    case sparse::WalkResult::DataShort:
        return Fail(DEVICE_ERR_PACKAGE_DATA,
                    "ERROR:QXA_SparseFile_Download-->get chunk data failed,chunk=%d,0ffset=0x%llx,size=0x%x,err=%d",
                    static_cast<int>(outcome.chunk),
                    static_cast<unsigned long long>(item.position + outcome.sourceOffset), outcome.pieceBytes,
                    static_cast<int>(m_image->ErrorCode));
    case sparse::WalkResult::FillShort:
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Download-->get fill byte failed,chunk=%d",
                    static_cast<int>(outcome.chunk));
    case sparse::WalkResult::PastEnd:
        return Fail(DEVICE_ERR_BEYOND_FLASH,
                    "ERROR:QXA_SparseFile_Download-->chunk %d runs past the partition end,lba=0x%llx",
                    static_cast<int>(outcome.chunk), static_cast<unsigned long long>(outcome.lba));
    case sparse::WalkResult::Stopped:
        break;
    }
    return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_SparseFile_Download-->QXU_WriteLBA failed,RetCode(%d),chunk=%d",
                writeResult, static_cast<int>(outcome.chunk));
}

// Reads a sparse item back by walking its chunks as the download did, reading and comparing each
// piece at its LBA. Outside a verify, a difference sets differs and stops the walk, so a Stopped
// outcome then means a compare failure rather than a read failure. A verify records differences
// and keeps reading.
bool CQXAndroidDevice::QXA_SparseFile_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress)
{
    const char *name = item.partitionName.c_str();
    uint8_t raw[sparse::kFileHeaderBytes];
    if (item.size < sizeof raw || !m_image->GetData(static_cast<long long>(item.position), sizeof raw, raw))
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Check-->get sparse header failed,partition=%s", name);
    const sparse::FileHeader header = sparse::parse_file_header(raw);
    Log("INFO:Start to check %s,offset=0x%x,size=%lld", name, item.record.flashAddress,
        static_cast<long long>(header.expandedBytes()));
    const uint32_t chunk = m_band * kBandUnitBytes;
    std::unique_ptr<uint8_t[]> readBack(new uint8_t[chunk]);
    ItemSource source{*m_image, item.position + sizeof raw, item.position + item.size};
    int readResult = 0;
    bool differs = false;
    sparse::Walker walker;
    walker.piece = [&](const sparse::Piece &piece) {
        memset(readBack.get(), 0, chunk);
        readResult = m_comm->QXU_ReadLBA(piece.lba, piece.sectors(), readBack.get(), 0);
        if (readResult != 0) {
            NoteReadFailure(piece.lba);
            return false;
        }
        if (memcmp(piece.data, readBack.get(), piece.bytes) != 0 &&
            !NoteDifference(piece.lba, static_cast<const uint8_t *>(piece.data), readBack.get(), piece.bytes)) {
            differs = true;
            Fail(DEVICE_ERR_COMPARE, "ERROR:QXA_SparseFile_Check-->Memcmp failed,chunk=%d,type=%d",
                 static_cast<int>(piece.chunk), static_cast<int>(piece.type));
            SaveMismatch(piece.data, readBack.get(), piece.bytes);
            return false;
        }
        Advance(progress, piece.bytes);
        return true;
    };
    walker.skip = [&](uint32_t, uint64_t bytes) { Advance(progress, bytes); };
    // A check after a download reads the zero fills it wrote; a verify, which erased nothing, reads them all.
    walker.writeZeroFill = m_zeroFillsWritten;
    sparse::WalkOutcome outcome = sparse::walk(header, std::ref(source), ImageTarget(item), chunk, walker);
    switch (outcome.result) {
    case sparse::WalkResult::Done:
        return true;
    case sparse::WalkResult::ChunkHeaderShort:
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Check-->get sparse chunk failed");
    case sparse::WalkResult::DataShort:
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Check-->get chunk data failed,chunk=%d",
                    static_cast<int>(outcome.chunk));
    case sparse::WalkResult::FillShort:
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:QXA_SparseFile_Check-->get fill byte failed,chunk=%d",
                    static_cast<int>(outcome.chunk));
    case sparse::WalkResult::PastEnd:  // the check pass reads only; it sets no end
    case sparse::WalkResult::Stopped:
        break;
    }
    if (differs)
        return false;
    return Fail(DEVICE_ERR_COMMAND, "ERROR:QXA_SparseFile_Check-->QXU_ReadLBA failed,RetCode(%d),chunk=%d", readResult,
                static_cast<int>(outcome.chunk));
}

// ---- Mismatch -----------------------------------------------------------------------------------

void CQXAndroidDevice::NoteReadFailure(uint64_t lba)
{
    // Only in a verify: marks the item's read as failed at lba.
    if (!m_verdict)
        return;
    m_verdict->readFailed = true;
    m_verdict->firstLba = lba;
}

// Outside a verify it returns false, so the caller fails on the difference. In a verify it adds
// the differing sectors to the item's verdict and returns true so the caller goes on. The item's
// first differing piece also sets firstLba, is logged and is saved.
bool CQXAndroidDevice::NoteDifference(uint64_t lba, const uint8_t *expected, const uint8_t *read, uint32_t bytes)
{
    if (!m_verdict)
        return false;
    const SectorDifference found = differing_sectors(lba, expected, read, bytes);
    if (found.count != 0 && m_verdict->differingSectors == 0) {
        m_verdict->firstLba = found.firstLba;
        Log("ERROR:VerifyImage-->%s differs at lba 0x%llx", m_verdict->name.c_str(),
            static_cast<unsigned long long>(found.firstLba));
        // The first differing piece of each item is kept, as a failed check keeps its own.
        SaveMismatch(expected, read, bytes);
    }
    m_verdict->differingSectors += found.count;
    return true;
}

// Waits for the board to be ready after a mismatch, polling once a second, before the caller saves
// the dumps. It returns as soon as the board answers ready. While the board is busy its progress
// is reported as bad-block tagging, until BusyWatch sees it stuck for too long. Three other
// failures in a row also end the wait.
void CQXAndroidDevice::WaitAfterMismatch(const char *stage, uint64_t readDone)
{
    bool reported = false;
    BusyWatch busy;
    for (int failures = 0; failures < 3;) {
        uint32_t all = 0, current = 0;
        int result = m_comm->QXU_TestDeviceReady(&all, &current, 0);
        if (result == 0) {
            if (reported)
                Report(TAGBADBLOCK_PROGRESS, all, current, CALL_LAST);
            return;
        }
        // ERR_DEVICE_FAILED means busy, so the failure count starts over.
        if (result == ERR_DEVICE_FAILED) {
            failures = 0;
            if (!busy.moving(all, current)) {
                Log("ERROR:%s-->Memcmp-->QXU_TestDeviceReady busy without progress for %d seconds", stage,
                    static_cast<int>(busy.stillFor()));
                return;
            }
            Report(TAGBADBLOCK_PROGRESS, all, current, reported ? CALL_MIDDLE : CALL_FIRST);
            reported = true;
        } else {
            Log("ERROR:%s-->Memcmp-->QXU_TestDeviceReady failed,Read(%d),RetCode(%d)", stage,
                static_cast<int>(readDone), result);
            ++failures;
        }
        sleep_seconds(1);
    }
}

// Without a log nothing is saved.
void CQXAndroidDevice::SaveMismatch(const void *expected, const void *read, size_t length)
{
    if (m_log)
        m_log->SaveCompareDumps(expected, read, length);
}
