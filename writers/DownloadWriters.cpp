// The DI writers: the parameter copies, the GPT, and plain and sparse partition images, each read back
// and compared unless rb_check_off is on.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "base/BusyWatch.hpp"
#include "console/Output.hpp"
#include "base/ByteOrder.hpp"
#include "base/CapabilityFlags.hpp"
#include "base/Config.hpp"
#include "base/HostServices.hpp"
#include "base/InputFile.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "console/FileUtil.hpp"
#include "image/ImageProbes.hpp"
#include "image/SparseImage.hpp"
#include "log/QXLog.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "writers/DownloadImage.hpp"
#include "writers/FlashErase.hpp"
#include "writers/SparseWriter.hpp"

namespace {

// The parameter block is written and read back in 16 KiB pieces, 32 sectors each.
constexpr uint32_t kParameterPieceBytes = 16384;
// Partition size meaning "up to the end of the flash".
constexpr uint32_t kSizeToEnd = 0xFFFFFFFF;
constexpr uint32_t kFirst4MiBSectors = 8192;
// The ready-test result the device gives while still busy; test_device keeps polling on it.
constexpr int kBusy = ERR_DEVICE_FAILED;

// The one text a writer ends with, printed just before it returns.
class FinalText {
public:
    // Runs on every return path, so the writer's last message comes after all its other output,
    // whichever return is taken.
    ~FinalText()
    {
        if (!m_text.empty())
            out_printf("%s", m_text.c_str());
    }
    // Lets a writer record its message and return false in one statement.
    bool fail(const char *text)
    {
        m_text = text;
        return false;
    }
    bool succeed(const char *text)
    {
        m_text = text;
        return true;
    }
    // Records a message without choosing the result, for failures whose text is built at run time.
    void set(const std::string &text) { m_text = text; }

private:
    std::string m_text;
};

// The line shown in place of the one before it; with --json a progress object of `what` (done of total).
void replace_line(const char *format, int percent, const char *what, uint64_t done, uint64_t total)
{
    // JSON output gets a progress object instead of redrawing a console line.
    if (json_output()) {
        out_progress(0, what, static_cast<long long>(done), static_cast<long long>(total));
        return;
    }
    erase_previous_line();
    out_printf(format, percent);
    out_flush();
}

// Polls the device once a second until it is ready. While it reports busy, it fails on current
// above total, on a loader reporting a total of 0, or when BusyWatch sees no progress. Any other
// error counts toward three in a row; a busy answer resets the count.
bool test_device(CQXComm &comm, const STRUCT_QXUSB_DEVICE &device, const char *writer, FinalText &final)
{
    out_puts("Test device start...\r");
    BusyWatch busy;
    for (int failures = 0;;) {
        uint32_t total = 0, current = 0;
        int result = comm.QXU_TestDeviceReady(&total, &current, 0);
        if (result == 0)
            return true;
        if (result == kBusy) {
            failures = 0;
            if (total < current) {
                QX_LOG("Error:%s->current is larger than total,Total=%d,Current=%d", writer, static_cast<int>(total),
                       static_cast<int>(current));
                return final.fail("Test device innormal,exit download image!\r\n");
            }
            if (device.usbType == QXUSB_LOADER && total == 0) {
                QX_LOG("Error:%s->Total is zero", writer);
                return final.fail("Test device innormal,exit download image!\r\n");
            }
            if (!busy.moving(total, current)) {
                QX_LOG("Error:%s->Device busy without progress for %d seconds,Total=%d,Current=%d", writer,
                       static_cast<int>(busy.stillFor()), static_cast<int>(total), static_cast<int>(current));
                return final.fail("Test device innormal,exit download image!\r\n");
            }
        } else {
            QX_LOG("Error:%s->Fail to test device,RetCode(%d)", writer, result);
            if (++failures >= 3)
                return final.fail("Test device failed,exit download image!\r\n");
        }
        sleep_seconds(1);
    }
}

bool first4access_shift()
{
    const LayoutFlags &layout = layout_flags();
    // True exactly when the writers add the 4 MiB shift; it matches the shift in
    // partitions_stay_clear.
    return !layout.gpt && !layout.env && capability_flags().first4access;
}

// Chunk sectors from the band exponent: force_data_band, else the device's answer when USB 3 transfer is on.
// nullopt with the device's result when it cannot say.
std::optional<uint32_t> band_chunk_sectors(CQXComm &comm, int &result)
{
    result = 0;
    uint32_t band = process_settings().forceDataBand;
    if (band == 0 && process_settings().usb3TransferOn) {
        uint32_t total = 0, current = 0;
        result = comm.QXU_TestDeviceReady(&total, &current, 0xF7);
        if (result != 0)
            return std::nullopt;
        band = current;
    }
    // Chunk sectors are 32 shifted by the band, capped at 8: band 0 gives 32 sectors (16 KiB),
    // band 3 gives 256, and any band of 8 or more gives 8192.
    return 32u << std::min(band, 8u);
}

}  // namespace

void save_mismatch_dumps(const void *expected, const void *read, size_t length)
{
    // With no process log, no dumps are saved.
    if (CQXLog *log = process_log())
        log->SaveCompareDumps(expected, read, length);
}

bool download_parameter(STRUCT_QXUSB_DEVICE &device, const char *path, const STRUCT_PARAM_ITEM &record)
{
    const char *writer = "download_parameter";
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    std::vector<unsigned char> block;
    if (!MakeParamBuffer(path, block)) {
        QX_LOG("Error:%s->Fail to create param buffer", writer);
        print_error_banner("Creating parameter buffer failed!");
        return false;
    }
    // DI passes offset 0, so the first copy starts at sector 0 or at 8192 when shifted.
    const uint32_t start = record.offset + (first4access_shift() ? kFirst4MiBSectors : 0);
    // Sectors per copy; a first partition at 0x2000 gives 1024.
    const uint32_t slot = record.size / 8;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Download parameter quit,Creating comm object failed!\r");
        return false;
    }
    FinalText final;
    // The device must be ready before any write; test_device has already set the failure text.
    if (!test_device(*comm, device, writer, final))
        return false;
    // A block larger than its slot would run into the next copy or the first partition.
    if (!ParamCopiesFit(record.size, block.size())) {
        QX_LOG("Error:%s->Parameter block of %u bytes does not fit its slot of %u sectors", writer,
               static_cast<unsigned>(block.size()), slot);
        char text[160];
        snprintf(text, sizeof text,
                 "Parameter of %u bytes is larger than its copy's room of %u sectors,nothing written!\r\n",
                 static_cast<unsigned>(block.size()), slot);
        final.set(text);
        return false;
    }

    const uint64_t blockBytes = block.size();
    // Progress covers all eight copies. Under 1 KiB it is exact; above that it is worked in KiB to
    // keep the product small. A 2048-byte block with 4096 bytes done gives 4*100/16 = 25.
    auto percent = [blockBytes](uint64_t done) {
        return blockBytes < 1024 ? static_cast<int>(done * 100 / (8 * blockBytes))
                                 : static_cast<int>((done / 1024) * 100 / (8 * blockBytes / 1024));
    };
    // One piece each; written is zero-padded, so a short last piece still fills whole sectors.
    std::unique_ptr<uint8_t[]> written(new uint8_t[kParameterPieceBytes]);
    std::unique_ptr<uint8_t[]> readBack(new uint8_t[kParameterPieceBytes]);
    // Walks every piece of the eight copies; visit returns false to stop.
    auto walk = [&](const std::function<bool(uint32_t lba, uint32_t offset, uint32_t piece)> &visit) {
        for (uint32_t copy = 0; copy < PARM_COPY_COUNT; ++copy)
            for (uint32_t offset = 0; offset < blockBytes; offset += kParameterPieceBytes) {
                uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kParameterPieceBytes, blockBytes - offset));
                memset(written.get(), 0, kParameterPieceBytes);
                memcpy(written.get(), block.data() + offset, piece);
                if (!visit(start + copy * slot + offset / 512, offset, piece))
                    return false;
            }
        return true;
    };
    uint64_t done = 0;
    bool ok = walk([&](uint32_t lba, uint32_t, uint32_t piece) {
        // Sectors are rounded up, so the zero padding past the piece is written too.
        int result = comm->QXU_WriteLBA(lba, (piece + 511) / 512, written.get(), 0);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to write lba,Written(%d),RetCode(%d)", writer, static_cast<int>(done), result);
            return final.fail("Writing data to flash failed in writing,exit download parameter!\r\n");
        }
        done += piece;
        replace_line("Write parameter...(%d%%)\r\n", percent(done), "download", done, 8 * blockBytes);
        return true;
    });
    if (!ok)
        return false;
    // With rb_check_off the read-back and the sector-0 step below are both skipped.
    if (process_settings().rbCheckOff)
        return final.succeed("Download parameter ok.\r\n");

    done = 0;
    ok = walk([&](uint32_t lba, uint32_t, uint32_t piece) {
        memset(readBack.get(), 0, kParameterPieceBytes);
        int result = comm->QXU_ReadLBA(lba, (piece + 511) / 512, readBack.get(), 0);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to read lba,Read(%d),RetCode(%d)", writer, static_cast<int>(done), result);
            return final.fail("Reading data from flash failed in checking,exit download parameter!\r\n");
        }
        // Only the piece's own bytes are compared; the padding is not, though the dump holds the
        // whole buffer.
        if (memcmp(written.get(), readBack.get(), piece) != 0) {
            QX_LOG("Error:%s->Fail to memcmp,Checked(%dK)", writer, static_cast<int>(done / 1024));
            save_mismatch_dumps(written.get(), readBack.get(), kParameterPieceBytes);
            return final.fail("Compare data  failed in checking,exit download parameter!\r\n");
        }
        done += piece;
        replace_line("Check file...(%d%%)\r\n", percent(done), "check", done, 8 * blockBytes);
        return true;
    });
    if (!ok)
        return false;
    uint8_t sector0[4 * 512] = {0};
    // After the copies verify, a boot signature in the first sector leads to zeroing sectors 0 to
    // 7, which the log calls destroying the GPT. The outcome of that write does not change the
    // result.
    if (comm->QXU_ReadLBA(0, 4, sector0, 0) == 0 && HasBootSignature(sector0, 512)) {
        QX_LOG("Info:%s->destroy gpt", writer);
        uint8_t zeros[8 * 512] = {0};
        comm->QXU_WriteLBA(0, 8, zeros, 0);
    }
    return final.succeed("Download parameter ok.\r\n");
}

bool download_gpt_parameter(STRUCT_QXUSB_DEVICE &device, const char *path)
{
    const char *writer = "download_gpt_parameter";
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    out_puts("Write gpt...\r");
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Download gpt quit,Creating comm object failed!\r");
        return false;
    }
    // The GPT writer prints each failure at once instead of through FinalText.
    auto fail = [](const char *console) {
        out_printf("%s", console);
        return false;
    };
    std::unique_ptr<unsigned char[]> file;
    int length = 0;
    if (!ReadFileToBuffer(path, file, length)) {
        QX_LOG("Error:%s->Fail to load %s", writer, path);
        out_printf("Read gpt info from %s failed!\r\n", path);
        return false;
    }
    std::string_view text = ParameterText(file.get(), static_cast<size_t>(length));
    std::vector<STRUCT_PARAM_ITEM> partitions;
    std::vector<STRUCT_CONFIG_ITEM> guids;
    if (!parse_parameter(text, partitions)) {
        QX_LOG("Error:%s->Fail to parse parameter", writer);
        return fail("Parse gpt info failed!\r\n");
    }
    // The GUIDs are read from the same text; partitions without one are left to
    // BuildGptWithBackup.
    GetParameterUuid(text, guids);
    std::string overlapped;
    // Overlapping partitions are refused before the device is asked for its size.
    if (!CheckPartitionOverlap(partitions, overlapped)) {
        QX_LOG("Error:%s->Fail to check parameter, %s was overlapped", writer, overlapped.c_str());
        out_printf("Failed to check gpt,because of overlapped partition at %s!\r\n", overlapped.c_str());
        return false;
    }
    uint8_t info[512] = {0};
    int result = comm->QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read flash info,err=%d", writer, result);
        return fail("Read flashinfo failed!\r\n");
    }
    const uint32_t diskSize = get_le32(info);
    const uint32_t lbaSize = LbaSizeFromFlashInfo(info[9]);
    const std::optional<bool> grow = ParameterGrowAlign(text);
    const GptGeometry geometry = GetGptGeometry(diskSize, lbaSize);
    std::vector<unsigned char> image;
    // A disk too small for the GPT geometry is refused with the same text as a parse failure.
    if (!geometry.fitsDisk || !BuildGptWithBackup(image, partitions, guids, diskSize, lbaSize, grow)) {
        QX_LOG("Error:%s->Fail to parse parameter", writer);
        return fail("Parse gpt info failed!\r\n");
    }
    const uint32_t masterSectors = static_cast<uint32_t>(geometry.masterBytes / 512);
    const uint32_t backupSectors = static_cast<uint32_t>(geometry.backupBytes / 512);
    const uint32_t backupLba = static_cast<uint32_t>(geometry.backupSector);
    const uint8_t *master = image.data();
    // The built image holds the master bytes followed directly by the backup bytes.
    const uint8_t *backup = image.data() + geometry.masterBytes;
    if ((result = comm->QXU_WriteLBA(0, masterSectors, master, 0)) != 0) {
        QX_LOG("Error:%s->Fail to write lba for master gpt,err=%d", writer, result);
        return fail("Writing master gpt failed!\r\n");
    }
    if ((result = comm->QXU_WriteLBA(backupLba, backupSectors, backup, 0)) != 0) {
        QX_LOG("Error:%s->Fail to write lba for backup gpt,err=%d", writer, result);
        return fail("Writing backup gpt failed!\r\n");
    }
    if (!process_settings().rbCheckOff) {
        // Sized for the larger table and cleared between the two reads, so no leftover master
        // bytes reach the backup compare.
        std::vector<uint8_t> readBack(std::max(geometry.masterBytes, geometry.backupBytes), 0);
        if ((result = comm->QXU_ReadLBA(0, masterSectors, readBack.data(), 0)) != 0) {
            QX_LOG("Error:%s->Fail to read lba for master gpt,err=%d", writer, result);
            return fail("Reading master gpt failed!\r\n");
        }
        if (memcmp(readBack.data(), master, geometry.masterBytes) != 0) {
            QX_LOG("Error:%s->Fail to memcmp for master gpt", writer);
            save_mismatch_dumps(master, readBack.data(), geometry.masterBytes);
            return fail("Checking master gpt failed!\r\n");
        }
        std::fill(readBack.begin(), readBack.end(), 0);
        if ((result = comm->QXU_ReadLBA(backupLba, backupSectors, readBack.data(), 0)) != 0) {
            QX_LOG("Error:%s->Fail to read lba for backup gpt,err=%d", writer, result);
            return fail("Reading backup gpt failed!\r\n");
        }
        if (memcmp(readBack.data(), backup, geometry.backupBytes) != 0) {
            QX_LOG("Error:%s->Fail to memcmp for backup gpt", writer);
            save_mismatch_dumps(backup, readBack.data(), geometry.backupBytes);
            return fail("Checking backup gpt failed!\r\n");
        }
    }
    out_puts("Write gpt ok.\r");
    return true;
}

namespace {

// The room a DI image may fill from target: the partition size, or to the end of the flash less the
// backup GPT's margin when the layout is a GPT. False after printing when it does not fit.
bool di_room(const char *writer, std::string &failure, uint32_t flash, uint32_t lbaSize, uint32_t target,
             uint32_t size, uint64_t needSectors, uint64_t needBytes, bool sparse, uint32_t &room)
{
    const bool gpt = layout_flags().gpt;
    // An offset at or past the flash size is refused before PartitionRoom is asked.
    if (target >= flash) {
        QX_LOG("Error:%s->Partition offset is larger than flash size, partition_offset=0x%08X,flash_size=0x%08X",
               writer, target, flash);
        failure = "Partition offset is larger than flash\r\n";
        return false;
    }
    // Within the flash, as target lies before its end.
    room = static_cast<uint32_t>(PartitionRoom(flash, lbaSize, gpt, target, size));
    // A non-GPT size that runs to the end is not checked against the flash end; any fixed size, or
    // any size under a GPT, must end within the flash.
    if ((size != kSizeToEnd || gpt) && static_cast<uint64_t>(target) + room > flash) {
        QX_LOG("Error:%s->Partition ending is larger than flash size, partition_end=0x%08X,flash_size=0x%08X", writer,
               target + room, flash);
        failure = "Partition ending is larger than flash\r\n";
        return false;
    }
    // Sparse images are measured in expanded sectors and plain files in bytes. A 1000-byte file
    // needs a room of 2 sectors, as 1 gives only 512 bytes.
    if (sparse && needSectors > room) {
        QX_LOG("Error:%s->size of sparse file is larger than partition size,sparse=%d,partition=%d", writer,
               static_cast<int>(needSectors), static_cast<int>(room));
        char text[128];
        snprintf(text, sizeof text, "Download Sparse image failed,partition too small,sparse=%d,partition=%d\r\n",
                 static_cast<int>(needSectors), static_cast<int>(room));
        failure = text;
        return false;
    }
    if (!sparse && static_cast<uint64_t>(room) * 512 < needBytes) {
        QX_LOG("Error:%s->size of file is larger than partition,file=%lld,partition=%lld", writer,
               static_cast<long long>(needBytes), static_cast<long long>(room) * 512);
        char text[160];
        snprintf(text, sizeof text, "Download image failed,partition too small,file=%lld,partition=%lld\r\n",
                 static_cast<long long>(needBytes), static_cast<long long>(room) * 512);
        failure = text;
        return false;
    }
    return true;
}

// Shows a percentage that only rises, the line before it cleared each time.
class RisingPercent {
public:
    RisingPercent(const char *format, bool eraseFirst, const char *what)
        : m_format(format), m_eraseFirst(eraseFirst), m_what(what)
    {
    }
    void update(uint64_t done, uint64_t total)
    {
        // A total of 0 counts as 100%; the percentage is truncated, so 999 of 1000 shows 99.
        int percent = total == 0 ? 100 : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
        // Only a higher figure is shown, so repeated or falling values print nothing.
        if (percent <= m_shown)
            return;
        if (json_output()) {
            out_progress(0, m_what, static_cast<long long>(done), static_cast<long long>(total));
            m_shown = percent;
            return;
        }
        // With eraseFirst the first report also replaces whatever line came before it.
        if (m_eraseFirst || m_reports > 0)
            erase_previous_line();
        out_printf(m_format, percent);
        out_flush();
        m_shown = percent;
        ++m_reports;
    }

private:
    const char *m_format;
    bool m_eraseFirst;
    const char *m_what;
    int m_shown = 0;
    int m_reports = 0;
};

}  // namespace

bool download_image(STRUCT_QXUSB_DEVICE &device, const char *path, uint32_t offset, uint32_t size)
{
    const char *writer = "download_image";
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    uint32_t vidHeaderOffset = 0;
    // vidHeaderOffset is filled only for UBI; a file is never treated as both UBI and JFFS.
    const bool ubi = is_ubi_image(path, &vidHeaderOffset);
    const bool jffs = !ubi && is_jffs_image(path);
    const uint32_t target = offset + (first4access_shift() ? kFirst4MiBSectors : 0);
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object", writer);
        out_puts("Download image quit,Creating comm object failed!\r");
        return false;
    }
    FinalText final;
    if (!test_device(*comm, device, writer, final))
        return false;
    int bandResult = 0;
    // When the chunk size cannot be had, the writer stops before opening the file.
    std::optional<uint32_t> chunk = band_chunk_sectors(*comm, bandResult);
    if (!chunk) {
        QX_LOG("Error:%s->Failt to get lba times,err=%d", writer, bandResult);
        return final.fail("Download image failed,ReadLBATimes failed\r\n");
    }
    const uint32_t chunkSectors = *chunk;
    InputFile input = open_input_file(path);
    if (!input.file) {
        QX_LOG("Error:%s->Fail to open %s,err=%d", writer, path, input.error);
        char text[600];
        snprintf(text, sizeof text, "Download image failed,err=%d,can't open file: %s\r\n", input.error, path);
        final.set(text);
        return false;
    }
    uint8_t info[512] = {0};
    int result = comm->QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read flash info,err=%d", writer, result);
        return final.fail("Download image failed,ReadFlashInfo failed\r\n");
    }
    const uint32_t flash = get_le32(info);
    // Flash-info byte 6 is read as page sectors for the UBI check.
    const uint32_t pageSectors = info[6];
    uint32_t room = 0;
    std::string failure;
    // A plain image's need is its byte size, so the need-sectors argument is 0.
    if (!di_room(writer, failure, flash, LbaSizeFromFlashInfo(info[9]), target, size, 0, input.size, false, room)) {
        final.set(failure);
        return false;
    }
    if (ubi) {
        // The image's VID header offset must equal the device page in bytes: 4 page sectors
        // require 2048.
        if (vidHeaderOffset != pageSectors * 512) {
            QX_LOG("Error:%s-->Fail to check UBI page size,image:%u,device:%u", writer, vidHeaderOffset / 512,
                   pageSectors);
            return final.fail("Download image failed,check ubi pagesize failure\r\n");
        }
        // UBI erases the size the caller passed, while JFFS below erases the computed room.
        if (!EraseUBIBlock(*comm, target, size)) {
            QX_LOG("Error:%s->Fail to erase ubi partition", writer);
            return final.fail("Download image failed,erase ubi partition failure\r\n");
        }
    } else if (jffs && !erase_lba_range(*comm, writer, target, room, 256)) {
        QX_LOG("Error:%s->Fail to erase jffs partition", writer);
        return final.fail("Download image failed,erase jffs partition failure\r\n");
    }

    const size_t chunkBytes = static_cast<size_t>(chunkSectors) * 512;
    std::unique_ptr<uint8_t[]> fromFile(new uint8_t[chunkBytes]);
    std::unique_ptr<uint8_t[]> fromDevice(new uint8_t[chunkBytes]);
    FILE *file = input.file.get();
    // One pass over the file in chunks; check compares each chunk with the device instead of writing it.
    auto pass = [&](bool check) {
        RisingPercent progress(check ? "Check file...(%d%%)\r\n" : "Write file...(%d%%)\r\n", true,
                               check ? "check" : "download");
        uint32_t lba = target;
        for (uint64_t done = 0; done < input.size;) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(chunkBytes, input.size - done));
            // Cleared first, so the last short chunk is padded with zeros up to a whole sector.
            memset(fromFile.get(), 0, chunkBytes);
            size_t got = fread(fromFile.get(), 1, piece, file);
            // A short read is either a stream error, with errno logged, or a file that ended
            // before its recorded size.
            if (got != piece) {
                int error = ferror(file) ? errno : 0;
                QX_LOG(check ? "Error:%s->Fail to read data from file in check step,err=%d,read=%d,ret=%d"
                             : "Error:%s->Fail to read data from file in write step,err=%d,read=%d,ret=%d",
                       writer, error, static_cast<int>(piece), static_cast<int>(got));
                if (!error)
                    QX_LOG("Error:%s->File ended early,read %llu of %llu bytes", writer,
                           static_cast<unsigned long long>(done + got), static_cast<unsigned long long>(input.size));
                return final.fail(check ? "Read data from file failed in checking,exit download image!\r\n"
                                        : "Read data from file failed in writing,exit download image!\r\n");
            }
            // Rounded up: a 1000-byte last chunk writes 2 sectors.
            uint32_t sectors = static_cast<uint32_t>((piece + 511) / 512);
            if (!check) {
                int status = comm->QXU_WriteLBA(lba, sectors, fromFile.get(), 0);
                if (status != 0) {
                    QX_LOG("Error:%s->Fail to write lba,Written(%dK),RetCode(%d)", writer,
                           static_cast<int>(done / 1024), status);
                    return final.fail("Writing data to flash failed in writing,exit download image!\r\n");
                }
            } else {
                memset(fromDevice.get(), 0, chunkBytes);
                int status = comm->QXU_ReadLBA(lba, sectors, fromDevice.get(), 0);
                if (status != 0) {
                    QX_LOG("Error:%s->Fail to read lba,Read(%dK),RetCode(%d)", writer, static_cast<int>(done / 1024),
                           status);
                    return final.fail("Reading data from flash failed in checking,exit download image!\r\n");
                }
                // Only the file's bytes are compared, not the padding in the last sector.
                if (memcmp(fromFile.get(), fromDevice.get(), piece) != 0) {
                    QX_LOG("Error:%s->Fail to memcmp,Checked(%dK)", writer, static_cast<int>(done / 1024));
                    save_mismatch_dumps(fromFile.get(), fromDevice.get(), chunkBytes);
                    return final.fail("Compare data  failed in checking,exit download image!\r\n");
                }
            }
            lba += sectors;
            done += piece;
            progress.update(done, input.size);
        }
        return true;
    };
    if (!pass(false))
        return false;
    if (!process_settings().rbCheckOff) {
        // The check re-reads the file from its start, so the stream must be rewound first.
        if (fseeko(file, 0, SEEK_SET) != 0)
            return final.fail("Read data from file failed in checking,exit download image!\r\n");
        if (!pass(true))
            return false;
    }
    return final.succeed("Download image ok.\r\n");
}

bool download_sparse_image(STRUCT_QXUSB_DEVICE &device, const char *path, uint32_t offset, uint32_t size)
{
    const char *writer = "download_sparse_image";
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Download image quit,Creating comm object failed!\r");
        return false;
    }
    // The final text replaces the writer's progress line when that is the last line shown; a refusal before
    // any progress follows the lines before it.
    bool progressShown = false;
    // Every return after the transport opens goes through finish, which prints the final text and
    // gives the result.
    auto finish = [&progressShown](const std::string &text, bool result) {
        if (progressShown)
            erase_previous_line();
        out_printf("%s", text.c_str());
        return result;
    };
    int bandResult = 0;
    std::optional<uint32_t> chunk = band_chunk_sectors(*comm, bandResult);
    if (!chunk) {
        QX_LOG("Error:%s->Fail to get lba times,err=%d", writer, bandResult);
        return finish("Download Sparse image failed,ReadLBATimes failed\r\n", false);
    }
    const uint32_t chunkSectors = *chunk;
    char text[600];
    InputFile input = open_input_file(path);
    if (!input.file) {
        QX_LOG("Error:%s->Fail to open %s,err=%d", writer, path, input.error);
        out_printf("%s failed, err=%d, can't open file: %s\r\n", writer, input.error, path);
        snprintf(text, sizeof text, "Download Sparse image failed,err=%d,can't open file: %s\r\n", input.error, path);
        return finish(text, false);
    }
    sparse::FileSource source{input.file.get()};
    uint8_t raw[sparse::kFileHeaderBytes];
    // The header is read through the same source the passes use, leaving the stream just past it.
    if (!source(raw, sizeof raw)) {
        QX_LOG("Error:%s->Fail to read sparse header,file=%s,err=%d", writer, path, source.lastErrno);
        snprintf(text, sizeof text, "Download Sparse image failed,err=%d,read file: %s\r\n", source.lastErrno, path);
        return finish(text, false);
    }
    const sparse::FileHeader header = sparse::parse_file_header(raw);
    uint8_t info[512] = {0};
    int result = comm->QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read flash info,err=%d", writer, result);
        return finish("Download Sparse image failed,ReadFlashInfo failed\r\n", false);
    }
    const uint32_t flash = get_le32(info);
    const uint32_t target = offset + (first4access_shift() ? kFirst4MiBSectors : 0);
    uint32_t room = 0;
    std::string failure;
    // A sparse image's need is its expanded size in sectors; no byte size is passed.
    if (!di_room(writer, failure, flash, LbaSizeFromFlashInfo(info[9]), target, size, header.expandedSectors(), 0, true,
                 room))
        return finish(failure, false);
    const uint32_t end = target + room;
    // The log and console texts prepare_sparse_room prints for its erase failures; the null
    // entries print nothing.
    static constexpr SparseSetupTexts kSetup = {nullptr,
                                                "Error:%s->Fail to erase partition",
                                                "%s failed, erase partition error\r\n",
                                                "Error:%s->Fail to erase verity part",
                                                "%s failed, erase partition last error\r\n",
                                                nullptr};
    std::string reason;
    bool zeroFillWritten = false;
    // prepare_sparse_room may write zero fill itself; zeroFillWritten tells both passes so.
    switch (prepare_sparse_room(*comm, writer, input.file.get(), input.size, header, target, end, kSetup, reason,
                                zeroFillWritten)) {
    case SparseSetup::Ready:
        break;
    case SparseSetup::LayoutRefused:
        return finish(reason + "\r\n", false);
    case SparseSetup::EraseFailed:
        return finish("Download Sparse image failed,Erase Partition failed\r\n", false);
    case SparseSetup::TailEraseFailed:
        return finish("Download Sparse image failed,Erase Partition last failed\r\n", false);
    }

    // The read-back buffer matches the chunk size the passes write with.
    const uint32_t pieceBytes = chunkSectors * 512;
    std::unique_ptr<uint8_t[]> fromDevice(new uint8_t[pieceBytes]);
    // Compares each piece with the device instead of writing it.
    const SparseCheck compare = [&](const sparse::Piece &piece, uint32_t count, uint64_t done) {
        memset(fromDevice.get(), 0, pieceBytes);
        int status = comm->QXU_ReadLBA(piece.lba, piece.sectors(), fromDevice.get(), 0);
        if (status != 0) {
            QX_LOG("Error:%s->Fail to read lba,Read(%d),RetCode(%d)", writer, static_cast<int>(count), status);
            failure = "Download Sparse image failed,ReadLBA failed,err=" + std::to_string(status) + "\r\n";
            return false;
        }
        if (memcmp(piece.data, fromDevice.get(), piece.bytes) != 0) {
            QX_LOG("Error:%s->Fail to memcmp,Checked(%dK)", writer, static_cast<int>(done / 1024));
            save_mismatch_dumps(piece.data, fromDevice.get(), pieceBytes);
            failure = "Compare data  failed in checking,exit download sparse image!\r\n";
            return false;
        }
        return true;
    };
    // Picks the failure text: a chunk past the partition end, a write error, or else a file read
    // error with the source's errno. A text set earlier by the compare is kept.
    auto run = [&](bool check) {
        PercentLine progress(check ? "Check file ...(%d%%)\r\n" : "Write LBA from file ...(%d%%)\r\n",
                             check ? "check" : "download");
        int writeResult = 0;
        const sparse::WalkOutcome outcome =
            sparse_pass(*comm, writer, header, source, target, end, pieceBytes, zeroFillWritten, progress,
                        check ? compare : SparseCheck(), writeResult);
        // Once any pass shows progress, finish replaces that line.
        progressShown = progressShown || progress.shown();
        if (outcome.result == sparse::WalkResult::PastEnd) {
            QX_LOG("Error:%s->chunk %d runs past the partition end,lba=0x%llx", writer, static_cast<int>(outcome.chunk),
                   static_cast<unsigned long long>(outcome.lba));
            failure = "Download Sparse image failed,WriteLBA failed,err=-1\r\n";
        } else if (writeResult != 0)
            failure = "Download Sparse image failed,WriteLBA failed,err=" + std::to_string(writeResult) + "\r\n";
        if (outcome.result != sparse::WalkResult::Done && failure.empty())
            failure = "Download Sparse image failed,err=" + std::to_string(source.lastErrno) + ",read file: " + path + "\r\n";
        return outcome.result == sparse::WalkResult::Done;
    };
    if (!run(false))
        return finish(failure, false);
    if (!process_settings().rbCheckOff) {
        // The check pass seeks to just past the file header, where the first pass began. A failed
        // seek, with no failure text set, falls back to the compare message.
        if (fseeko(input.file.get(), sparse::kFileHeaderBytes, SEEK_SET) != 0 || !run(true))
            return finish(failure.empty() ? "Compare data  failed in checking,exit download sparse image!\r\n"
                                          : failure,
                          false);
    }
    return finish("Download image ok.\r\n", true);
}
