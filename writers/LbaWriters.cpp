// The WL writers: a plain, sparse, UBI or JFFS2 image written at a given LBA, checked against the room the
// flash leaves, in pieces of 64 KiB. No read-back.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/ByteOrder.hpp"
#include "console/Output.hpp"
#include "base/InputFile.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "image/SparseImage.hpp"
#include "log/QXLog.hpp"
#include "partition/Gpt.hpp"
#include "writers/FlashErase.hpp"
#include "writers/SparseWriter.hpp"
#include "writers/WriterCommands.hpp"

namespace {

// Bytes per file read and per WriteLBA command in stream_file, which is 128 sectors; sparse_pass
// also takes it as its piece size.
constexpr uint32_t kPieceBytes = 65536;
// Sectors per erase command for JFFS2 images. A 1000-sector range takes four commands: 256, 256,
// 256 and 232.
constexpr uint32_t kJffsEraseSectors = 256;

// Unpacked from the 512-byte flash info by read_geometry: total sectors from bytes 0-3, sectors
// per erase block from bytes 4-5, sectors per page from byte 6, byte 7 as eccBits, and byte 9
// converted by LbaSizeFromFlashInfo.
struct FlashGeometry {
    uint32_t sectors = 0;
    uint32_t blockSectors = 0;
    uint8_t pageSectors = 0;
    uint8_t eccBits = 0;
    // Stays 1 until read_geometry fills it; settle_room passes it to PartitionRoom.
    uint32_t lbaSize = 1;
};

// Fills geometry only on success. On failure the console format gets the error code, so it must
// carry exactly one %d.
bool read_geometry(CQXComm &comm, const char *writer, const char *console, FlashGeometry &geometry)
{
    uint8_t info[512] = {0};
    int result = comm.QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read flash info,err=%d", writer, result);
        out_printf(console, result);
        return false;
    }
    // The values follow FlashGeometry's field order, and the multi-byte fields are read
    // little-endian.
    geometry = {get_le32(info), get_le16(info + 4), info[6], info[7], LbaSizeFromFlashInfo(info[9])};
    return true;
}

// Checks BEGIN against the flash, resolves SIZE -1 to the end less the backup GPT's margin and checks that
// the image fits.
bool settle_room(const char *writer, const FlashGeometry &geometry, uint32_t begin, uint32_t &size,
                 uint64_t imageSectors, const char *imageWord)
{
    const uint32_t flash = geometry.sectors;
    if (begin >= flash) {
        QX_LOG("Error:%s->Partition offset is larger than flash size, partition_offset=0x%08X,flash_size=0x%08X",
               writer, begin, flash);
        out_puts("Begin is larger than flash size\r");
        return false;
    }
    // size is a reference, so the caller keeps the resolved room; write_erased_image logs this
    // value and erases it.
    size = static_cast<uint32_t>(PartitionRoom(flash, geometry.lbaSize, true, begin, size));
    // The sum is widened to 64 bits, so begin 0xFFFFFF00 plus size 0x200 cannot wrap round and
    // slip past the check.
    if (static_cast<uint64_t>(begin) + size > flash) {
        QX_LOG("Error:%s->Partition ending is larger than flash size, partition_end=0x%08X,flash_size=0x%08X",
               writer, begin + size, flash);
        out_puts("Partition ending is larger than flash size\r");
        return false;
    }
    if (imageSectors > size) {
        // imageWord only picks the wording; any word other than sparse gets the image messages.
        bool sparse = strcmp(imageWord, "sparse") == 0;
        QX_LOG(sparse ? "Error:%s->size of sparse file is larger than partition size,sparse=%d,partition=%d"
                      : "Error:%s->size of file is larger than partition size,image=%d,partition=%d",
               writer, static_cast<int>(imageSectors), static_cast<int>(size));
        out_printf(sparse ? "partition too small,sparse=%d,partition=%d\r\n" : "partition too small,image=%d,partition=%d\r\n",
               static_cast<int>(imageSectors), static_cast<int>(size));
        return false;
    }
    return true;
}

// The sectors a file takes on the device: its last part-sector is written whole, so it must fit too.
uint64_t sectors_to_write(uint64_t bytes) { return (bytes + 511) / 512; }

// Returns null after logging when open_transport fails, and every caller then returns false.
std::unique_ptr<CQXUsbComm> open_writer_transport(const STRUCT_QXUSB_DEVICE &device, const char *writer)
{
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object!", writer);
        out_puts("Write LBA quit, creating comm object failed!\r");
    }
    return comm;
}

// logFormat takes the writer, the path and the error, in that order, while the console line stays
// the same for every caller.
InputFile open_writer_input(const char *writer, const char *path, const char *logFormat)
{
    InputFile input = open_input_file(path);
    if (!input.file) {
        QX_LOG(logFormat, writer, path, input.error);
        out_printf("%s failed, err=%d, can't open file: %s\r\n", writer, input.error, path);
    }
    return input;
}

// A file that says it holds nothing (an empty file, or one of procfs whose size reads 0) would "succeed"
// with nothing written.
bool refuse_empty_input(const char *writer, const char *path, const InputFile &input)
{
    // Returns true when the write must stop, so callers treat a true result as a refusal.
    if (input.size != 0)
        return false;
    QX_LOG("Error:%s->Size of %s is 0", writer, path);
    out_printf("Write LBA failed,size of %s is 0,nothing to write!\r\n", path);
    return true;
}

// Streams the file from its start to begin; a file that ends early fails, whatever it was sized at first.
struct StreamTexts {
    // Takes the writer, errno, the bytes wanted and the bytes got; readConsole takes only errno.
    const char *readLog;
    const char *readConsole;
    const char *writeLog;
    const char *writeConsole;
    // When true, writeLog takes the KiB written before the failed piece ahead of the result code;
    // when false, it takes only the result code.
    bool writtenInKiB;
};
bool stream_file(CQXComm &comm, const char *writer, FILE *file, uint64_t size, uint32_t begin,
                 const StreamTexts &texts)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPieceBytes]);
    PercentLine progress("Write LBA from file (%d%%)\r\n", "download");
    uint32_t lba = begin;
    for (uint64_t done = 0; done < size;) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, size - done));
        // Zeroing matters for the last piece. A 700-byte tail goes out as 2 sectors, so bytes
        // 700-1023 are sent as zeros instead of data left over from the previous piece.
        memset(buffer.get(), 0, kPieceBytes);
        size_t got = fread(buffer.get(), 1, piece, file);
        if (got != piece) {
            // errno is read only when ferror reports a stream error. A plain early end logs 0 and
            // adds the ended-early line.
            int error = ferror(file) ? errno : 0;
            QX_LOG(texts.readLog, writer, error, static_cast<int>(piece), static_cast<int>(got));
            if (!error)
                QX_LOG("Error:%s->File ended early,read %llu of %llu bytes", writer,
                       static_cast<unsigned long long>(done + got), static_cast<unsigned long long>(size));
            out_printf(texts.readConsole, error);
            return false;
        }
        // Only the final piece can end partway through a sector; full pieces are 128 sectors.
        uint32_t sectors = (piece + 511) / 512;
        int result = comm.QXU_WriteLBA(lba, sectors, buffer.get(), 0);
        if (result != 0) {
            if (texts.writtenInKiB)
                QX_LOG(texts.writeLog, writer, static_cast<int>(done / 1024), result);
            else
                QX_LOG(texts.writeLog, writer, result);
            out_printf(texts.writeConsole, result);
            return false;
        }
        // lba moves on by the whole sectors just written, so consecutive pieces sit back to back
        // on the device.
        lba += sectors;
        done += piece;
        progress.update(static_cast<double>(done), static_cast<double>(size));
    }
    return true;
}

// Shared by the UBI and JFFS2 writers; their write-failure log reports how many KiB were already
// written.
constexpr StreamTexts kImageStreamTexts = {
    "Error:%s->Fail to read data from file in write step,err=%d,read=%d,ret=%d",
    "Failed to read data from file,errno=%d!\r\n",
    "Error:%s->Fail to write lba,Written(%dK),RetCode(%d)",
    "Failed to write data into device,err=%d!\r\n",
    true,
};

// UBI and JFFS2 share everything but their erase and the UBI page check.
bool write_erased_image(STRUCT_QXUSB_DEVICE &device, const char *writer, const char *kind, uint32_t begin,
                        uint32_t size, const uint32_t *vidHeaderOffset, const char *path)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    char startLog[64];
    // The doubled % signs leave %s, %s and %x for QX_LOG and bake in kind: with kind ubi the
    // format becomes Info:%s-->Start to write %s at 0x%x...ubi.
    snprintf(startLog, sizeof startLog, "Info:%%s-->Start to write %%s at 0x%%x...%s", kind);
    QX_LOG(startLog, writer, file_name_part(path), begin);
    out_printf("Start to write %s at 0x%x...%s\r\n", file_name_part(path), begin, kind);
    auto comm = open_writer_transport(device, writer);
    if (!comm)
        return false;
    // The two open-failure formats differ only by the trailing ! used for UBI.
    InputFile input = open_writer_input(writer, path,
                                        vidHeaderOffset ? "Error:%s->Fail to open %s,err=%d!" : "Error:%s->Fail to open %s,err=%d");
    // A null file short-circuits the test before the empty check, and open_writer_input has
    // already reported it.
    if (!input.file || refuse_empty_input(writer, path, input))
        return false;
    FlashGeometry flash;
    if (!read_geometry(*comm, writer, "ReadFlashInfo failed, err=%d\r\n", flash))
        return false;
    // The image is measured in sectors rounded up, so a 513-byte file needs 2.
    if (!settle_room(writer, flash, begin, size, sectors_to_write(input.size), "image"))
        return false;
    // UBI only: the image's VID header offset must equal one device page in bytes. For example,
    // pageSectors 4 requires 2048.
    if (vidHeaderOffset && *vidHeaderOffset != flash.pageSectors * 512u) {
        QX_LOG("Error:%s->Fail to check UBI pagesize,image:%u,device:%u", writer, *vidHeaderOffset / 512,
               static_cast<unsigned>(flash.pageSectors));
        out_printf("failed to check ubi page size,device=%d,image=%d\r\n", flash.pageSectors,
               static_cast<int>(*vidHeaderOffset / 512));
        return false;
    }
    char line[96];
    snprintf(line, sizeof line, "Info:%%s->start to erase before writing %s image,offset=0x%%x count=%%d", kind);
    QX_LOG(line, writer, begin, size);
    out_printf("start to erase...0x%x,0x%x\r\n", begin, size);
    // The erase runs only after every check has passed, so a refused image leaves the flash
    // untouched. UBI erases whole blocks; JFFS2 erases the settled range in 256-sector commands.
    bool erased = vidHeaderOffset ? EraseUBIBlock(*comm, begin, size)
                                  : erase_lba_range(*comm, writer, begin, size, kJffsEraseSectors);
    if (!erased) {
        snprintf(line, sizeof line, "Error:%%s->Fail to erase %s partition", kind);
        QX_LOG(line, writer);
        out_printf("failed to erase %s block\r\n", kind);
        return false;
    }
    out_puts("erase done\r");
    snprintf(line, sizeof line, "Info:%%s->start to write %s, total_sector=%%d", kind);
    // This logged total truncates, but stream_file writes the rounded-up sector count.
    QX_LOG(line, writer, static_cast<int>(input.size / 512));
    return stream_file(*comm, writer, input.file.get(), input.size, begin, kImageStreamTexts);
}

}  // namespace

// Writes a plain image with no erase beforehand; on NAND the start must sit on an erase-block
// boundary.
bool write_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path)
{
    const char *writer = "write_lba";
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    QX_LOG("Info:%s->Start to write %s at 0x%x...", writer, file_name_part(path), begin);
    out_printf("Start to write %s at 0x%x...\r\n", file_name_part(path), begin);
    auto comm = open_writer_transport(device, writer);
    if (!comm)
        return false;
    uint8_t id[5] = {0};
    int result = comm->QXU_ReadFlashID(id);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read flash ID,err=%d", writer, result);
        out_puts("Error:Write LBA failed,can't read flash id from device!\r");
        return false;
    }
    FlashGeometry flash;
    if (!read_geometry(*comm, writer, "Error:Write LBA failed,can't read flash info from device!\r\n", flash))
        return false;
    // Storage counts as NAND when its ID is SNAND or the info reports a nonzero byte 7.
    bool nand = memcmp(id, "SNAND", 5) == 0 || flash.eccBits != 0;
    // blockSectors 0 is refused before the modulo is taken. With 256-sector blocks, begin 0x200
    // passes and 0x280 fails.
    if (nand && (flash.blockSectors == 0 || begin % flash.blockSectors != 0)) {
        QX_LOG("Error:%s->0x%x is not aligned with block size(0x%x)", writer, begin, flash.blockSectors);
        out_printf("Error:Write LBA failed,0x%x is not aligned with block size(0x%x)!\r\n", begin, flash.blockSectors);
        return false;
    }
    // Opened directly instead of through open_writer_input, so the console line begins Write LBA
    // failed.
    InputFile input = open_input_file(path);
    if (!input.file) {
        QX_LOG("Error:%s->Fail to open %s,err=%d", writer, path, input.error);
        out_printf("Write LBA failed, err=%d, can't open file: %s\r\n", input.error, path);
        return false;
    }
    if (refuse_empty_input(writer, path, input))
        return false;
    if (!settle_room(writer, flash, begin, size, sectors_to_write(input.size), "image"))
        return false;
    // With writtenInKiB false, a write failure logs only the result code.
    static constexpr StreamTexts texts = {
        "Error:%s->Fail to read data from file in write step,err=%d,read=%d,ret=%d",
        "Failed to read data from file,errno=%d!\r\n",
        "Error:%s->Fail to write lba, err=%d",
        "Write LBA failed!\r\n",
        false,
    };
    return stream_file(*comm, writer, input.file.get(), input.size, begin, texts);
}

bool write_ubi_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, uint32_t vidHeaderOffset,
                   const char *path)
{
    // The offset's address both selects the UBI path and carries the page-check value.
    return write_erased_image(device, "write_ubi_lba", "ubi", begin, size, &vidHeaderOffset, path);
}

bool write_jffs_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path)
{
    // nullptr selects the JFFS2 path, which has no page check and erases by LBA range.
    return write_erased_image(device, "write_jffs_lba", "jffs", begin, size, nullptr, path);
}

// The sparse header gives the expanded size to check against the room. prepare_sparse_room, given
// erase messages, then readies the range, and sparse_pass walks the chunks.
bool write_sparse_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path)
{
    const char *writer = "write_sparse_lba";
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    QX_LOG("Info:%s-->Start to write %s at 0x%x...", writer, file_name_part(path), begin);
    out_printf("Start to write %s at 0x%x...sparse\r\n", file_name_part(path), begin);
    auto comm = open_writer_transport(device, writer);
    if (!comm)
        return false;
    InputFile input = open_writer_input(writer, path, "Error:%s->Fail to open %s,err=%d");
    if (!input.file)
        return false;
    // source is reused by sparse_pass below, and its lastErrno reports read failures there as
    // well.
    uint8_t raw[sparse::kFileHeaderBytes];
    sparse::FileSource source{input.file.get()};
    if (!source(raw, sizeof raw)) {
        QX_LOG("Error:%s->Fail to read sparse header,file=%s,err=%d", writer, path, source.lastErrno);
        out_printf("Write LBA failed,can't read the sparse header of %s\r\n", file_name_part(path));
        return false;
    }
    sparse::FileHeader header = sparse::parse_file_header(raw);
    FlashGeometry flash;
    if (!read_geometry(*comm, writer, "ReadFlashInfo failed, err=%d\r\n", flash))
        return false;
    const uint64_t expanded = header.expandedBytes();
    // The expanded bytes are truncated to sectors here, while plain images round up.
    if (!settle_room(writer, flash, begin, size, expanded / 512, "sparse"))
        return false;
    // end is exclusive, and settle_room has already kept begin + size within the 32-bit flash
    // size, so the sum fits.
    const uint32_t end = begin + size;
    static constexpr SparseSetupTexts kSetup = {"Start to erase...0x%x,0x%x\r\n",
                                                nullptr,
                                                "erase sparse space error\r\n",
                                                nullptr,
                                                "erase sparse verity data error\r\n",
                                                "erase done\r\n"};
    std::string reason;
    bool zeroFillWritten = false;
    // reason is filled when the layout is refused. Other results that are not Ready return false
    // without a console line here, and zeroFillWritten is passed on to sparse_pass.
    const SparseSetup setup = prepare_sparse_room(*comm, writer, input.file.get(), input.size, header, begin, end,
                                                  kSetup, reason, zeroFillWritten);
    if (setup == SparseSetup::LayoutRefused)
        out_printf("%s\r\n", reason.c_str());
    if (setup != SparseSetup::Ready)
        return false;

    PercentLine progress("Write LBA from file (%d%%)\r\n", "download");
    int writeResult = 0;
    // writeResult receives the device error when the walk stops on a write.
    const sparse::WalkOutcome outcome = sparse_pass(*comm, writer, header, source, begin, end, kPieceBytes,
                                                    zeroFillWritten, progress, SparseCheck(), writeResult);
    // A failure after "erase done" says what stopped the write.
    switch (outcome.result) {
    case sparse::WalkResult::Done:
        return true;
    // All three short-read results report the source's last errno.
    case sparse::WalkResult::ChunkHeaderShort:
    case sparse::WalkResult::DataShort:
    case sparse::WalkResult::FillShort:
        out_printf("Failed to read data from file,errno=%d!\r\n", source.lastErrno);
        return false;
    case sparse::WalkResult::PastEnd: {
        sparse::LayoutCheck late;
        late.problem = sparse::LayoutProblem::PastEnd;
        late.chunk = outcome.chunk;
        // The reported end covers the whole piece that overran. A 1000-byte piece at lba 0x100
        // ends at 0x102, which is then compared with roomEnd.
        late.endLba = outcome.lba + (outcome.pieceBytes + 511) / 512;
        late.roomEnd = end;
        reason = sparse::describe(late);
        QX_LOG("Error:%s->%s", writer, reason.c_str());
        out_printf("%s\r\n", reason.c_str());
        return false;
    }
    case sparse::WalkResult::Stopped:
        out_printf("Failed to write data into device,err=%d!\r\n", writeResult);
        return false;
    }
    // Reached only for an outcome value outside the listed cases.
    return false;
}
