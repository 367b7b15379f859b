// Sector transfers between a removable disk and a file, in constant memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ScopedFile.hpp"
#include "console/Output.hpp"
#include "console/Console.hpp"
#include "disk/QXDisk.hpp"
#include "log/QXLog.hpp"

namespace {

// Each call moves at most this many bytes, so memory use stays at one 64 KiB buffer however many
// sectors are copied.
constexpr size_t kPieceBytes = 65536;
// Sector numbers become byte offsets through this factor: sector 3 starts at byte 1536.
constexpr uint64_t kSectorBytes = 512;

}  // namespace

// Creates or truncates path and fills it with sectorCount sectors read from beginSector onward. On
// any failure it logs disk_last_error and returns false, and the partial file stays behind.
bool ReadDisk(CQXDisk &disk, uint64_t beginSector, uint64_t sectorCount, const char *path)
{
    ScopedFile file(fopen(path, "wb+"));
    if (!file) {
        out_printf("err=%d,failed to open file: %s\r\n", errno, path);
        return false;
    }
    std::vector<unsigned char> buffer(kPieceBytes);
    const uint64_t total = sectorCount * kSectorBytes;
    const uint64_t start = beginSector * kSectorBytes;
    PercentLine progress("Read Disk to file (%d%%)\r\n", "read");
    for (uint64_t done = 0; done < total;) {
        // Only the last piece can be short. For example, 200 sectors make 102400 bytes, which go
        // out as pieces of 65536 and 36864.
        size_t piece = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, total - done));
        std::memset(buffer.data(), 0, piece);
        // ReadAt fails on a short read, so a range that runs past the disk's end fails here and
        // does not write zeros.
        if (!disk.ReadAt(start + done, piece, buffer.data())) {
            QX_LOG("Error:ReadDisk failed,err=%d", disk_last_error());
            out_puts("Read Disk failed!\r");
            return false;
        }
        // fwrite does not reliably set errno, so the value stored on a short write may be stale.
        if (fwrite(buffer.data(), 1, piece, file.get()) != piece) {
            set_disk_last_error(errno);
            QX_LOG("Error:ReadDisk failed,err=%d", disk_last_error());
            out_puts("Read Disk failed!\r");
            return false;
        }
        done += piece;
        progress.update(done, total);
    }
    // Buffered data reaches the file only here; a full file system shows up now.
    if (fclose(file.release()) != 0) {
        set_disk_last_error(errno);
        QX_LOG("Error:ReadDisk failed,err=%d", disk_last_error());
        out_puts("Read Disk failed!\r");
        return false;
    }
    return true;
}

// Writes the whole file to the disk, starting at beginSector. The loop ends only when fread
// returns 0 without an error, so the file's measured size drives the progress line and not the
// copy.
bool WriteDisk(CQXDisk &disk, uint64_t beginSector, const char *path)
{
    const char *slash = strrchr(path, '/');
    out_printf("Start to write %s at 0x%llx...\r\n", slash ? slash + 1 : path,
           static_cast<unsigned long long>(beginSector));
    ScopedFile file(fopen(path, "rb"));
    if (!file) {
        out_printf("Write disk failed, err=%d, can't open file: %s\r\n", errno, path);
        return false;
    }
    // If seeking fails, total stays 0 and the progress line then uses the bytes written so far as
    // its total.
    uint64_t total = 0;
    if (fseeko(file.get(), 0, SEEK_END) == 0) {
        off_t end = ftello(file.get());
        total = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    rewind(file.get());

    std::vector<unsigned char> buffer(kPieceBytes);
    const uint64_t start = beginSector * kSectorBytes;
    PercentLine progress("Write disk from file (%d%%)\r\n", "write");
    uint64_t written = 0;
    for (;;) {
        std::memset(buffer.data(), 0, buffer.size());
        // The last read may be short. Only piece bytes are written, so the disk past the file's
        // end keeps its data.
        size_t piece = fread(buffer.data(), 1, buffer.size(), file.get());
        if (piece == 0) {
            // A zero read with no stream error is the normal end of the file.
            if (!ferror(file.get()))
                break;
            // fread need not set errno, so EIO keeps the stored error nonzero.
            set_disk_last_error(errno ? errno : EIO);
            QX_LOG("Error: WriteDisk failed, err=%d", disk_last_error());
            out_puts("Write disk failed!\r");
            return false;
        }
        // Pieces go back to back: after two full pieces, written is 131072 and the next piece
        // lands at start + 131072.
        if (!disk.WriteAt(start + written, piece, buffer.data())) {
            QX_LOG("Error: WriteDisk failed, err=%d", disk_last_error());
            out_puts("Write disk failed!\r");
            return false;
        }
        written += piece;
        // A file that grows while it is written may pass its first size.
        progress.update(std::min(written, total), total ? total : written);
    }
    return true;
}
