// SFI and EXF: show and extract multi-storage files, firmware packages and loader files.
#include "image/FirmwareCommands.hpp"
#include "console/Output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "base/ScopedFile.hpp"
#include "base/Storage.hpp"
#include "base/TextUtil.hpp"
#include "console/Console.hpp"
#include "image/Checksum.hpp"
#include "image/ImageCommands.hpp"
#include "image/ImageProbes.hpp"
#include "image/SparseImage.hpp"
#include "image/StorageFirmware.hpp"
#include "image/UpdateItems.hpp"
#include "log/QXLog.hpp"

using textutil::printable;

namespace {

// Every copied item goes through one heap buffer of this size (256 KiB), so memory use stays the
// same however large the item is.
constexpr size_t kCopyChunk = 262144;
// The bootloader is copied through a stack buffer in pieces of this size.
constexpr size_t kLoaderPiece = 1024;
// make_output_path refuses any joined path longer than this; its buffer holds this many characters
// plus the terminator.
constexpr size_t kMaxOutputPath = 255;
// Loader files are read whole; nothing near this size is a loader.
constexpr uint64_t kMaxLoaderFileBytes = 64ull << 20;
// Top byte, next byte and low 16 bits, all in hex, with the last padded to two digits: 0x01020034
// gives "1.2.34".
std::string format_package_version(uint32_t version)
{
    char text[32];
    snprintf(text, sizeof(text), "%x.%x.%02x", version >> 24, (version >> 16) & 0xFF, version & 0xFFFF);
    return text;
}

// Bits 8 to 15 give the major part and the low byte a two-digit decimal minor, so 0x0145 gives
// "1.69"; bits above 15 are ignored.
std::string format_loader_version(uint32_t version)
{
    char text[16];
    snprintf(text, sizeof(text), "%u.%02u", (version >> 8) & 0xFF, version & 0xFF);
    return text;
}

// Fields are zero-padded and printed as stored, with no range check on month, day or time.
std::string format_time(const STRUCT_QXTIME &time)
{
    char text[48];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", time.usYear, time.ucMonth, time.ucDay, time.ucHour,
             time.ucMinute, time.ucSecond);
    return text;
}

// The most significant byte comes first, so 0x41424344 reads "ABCD"; a zero byte ends the text
// early.
std::string format_chip_tag(uint32_t chip)
{
    char text[5] = {static_cast<char>(chip >> 24), static_cast<char>(chip >> 16), static_cast<char>(chip >> 8),
                    static_cast<char>(chip), 0};
    return text;
}

// "%s%c%s" under the 255-character limit; a longer path is refused rather than cut short, since a
// shortened path would name a different file.
bool make_output_path(const char *directory, const std::string &name, std::string &path)
{
    char buffer[kMaxOutputPath + 1];
    // snprintf returns the length it would have written, so a result above kMaxOutputPath means
    // the buffer cut the path off. The '/' is always added, even when directory already ends in
    // one.
    int length = snprintf(buffer, sizeof(buffer), "%s%c%s", directory, '/', name.c_str());
    // A negative result is an output error and is refused the same way.
    if (length < 0 || static_cast<size_t>(length) > kMaxOutputPath)
        return false;
    path = buffer;
    return true;
}

// Names inside a firmware file never choose the output directory: only the last component is used.
std::string last_path_component(std::string name)
{
    // Backslashes count as separators too, so "a\b.img" and "a/b.img" both give "b.img"; a name
    // ending in a separator gives an empty string.
    for (char &c : name)
        if (c == '\\')
            c = '/';
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The file being extracted from; an output that turns out to be this file is never written.
struct FileIdentity {
    // An inode of 0 marks an unknown identity, and open_output then skips its comparison.
    dev_t device = 0;
    ino_t inode = 0;
};

// A negative descriptor or a failing fstat yields the zero identity, which turns off the
// self-overwrite check instead of failing.
FileIdentity file_identity(int fd)
{
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        return {};
    return {status.st_dev, status.st_ino};
}

// stat follows symbolic links, so a link to the input resolves to the input's own device and
// inode.
FileIdentity file_identity(const char *path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return {};
    return {status.st_dev, status.st_ino};
}

// Opens an output without truncating it, so an output that is the input itself (its name, a hard
// link or a symbolic link to it) is found before a byte of it is lost. Null with errno set on
// failure, and with isInput set when the output is the input.
ScopedFile open_output(const std::string &path, const FileIdentity &input, bool &isInput)
{
    // Cleared first so that callers can test isInput after any return.
    isInput = false;
    // No O_TRUNC: an existing file keeps its bytes until the identity check below has passed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        // errno is kept across close so the caller reports the fstat error, not one from close.
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    // Both device and inode must match; inode numbers alone repeat across file systems.
    if (input.inode != 0 && status.st_dev == input.device && status.st_ino == input.inode) {
        isInput = true;
        close(fd);
        return nullptr;
    }
    FILE *file = nullptr;
    // Only regular files are truncated; a device or pipe is written as it is. Once fdopen succeeds
    // the FILE owns the descriptor; on any earlier failure it is closed here.
    if ((!S_ISREG(status.st_mode) || ftruncate(fd, 0) == 0) && (file = fdopen(fd, "wb")) != nullptr)
        return ScopedFile(file);
    int error = errno;
    close(fd);
    errno = error;
    return nullptr;
}

void report_output_is_input(const char *handler, const std::string &path)
{
    QX_LOG("Error:%s->%s is the input file!", handler, path.c_str());
    out_printf("Refused to extract over the input file %s\r\n", printable(path).c_str());
}

// percent keeps the last value shown, starting at 0, and a line is printed only when the whole
// percentage rises; with total 1000, written 7 gives 0 and prints nothing, written 14 gives 1 and
// prints.
void print_extract_progress(const std::string &name, uint64_t written, uint64_t total, int &percent)
{
    if (total == 0)
        return;
    int now = static_cast<int>(written * 100 / total);
    if (now <= percent)
        return;
    percent = now;
    // In JSON mode a progress event with byte counts replaces the text line.
    if (json_output()) {
        out_progress(0, "file", static_cast<long long>(written), static_cast<long long>(total));
        return;
    }
    // The previous line is erased so that the percentage updates in place.
    erase_previous_line();
    out_printf("start to extract %s...(%d%%)\r\n", printable(name).c_str(), percent);
}

// printError only chooses whether the errno value appears in the console message; the log always
// carries it.
bool read_loader_file(const char *handler, const char *path, std::unique_ptr<uint8_t[]> &data, uint32_t &length,
                      bool printError)
{
    ScopedFile file(fopen(path, "rb"));
    if (!file) {
        int error = errno;
        QX_LOG("Error:%s->Fail to open %s,err=%d!", handler, path, error);
        if (printError)
            out_printf("Failed to Open %s,err=%d\r\n", path, error);
        else
            out_printf("Failed to Open %s\r\n", path);
        return false;
    }
    struct stat status;
    // A failing fstat and an oversized file get the same report; the limit keeps the uint32_t cast
    // below exact and the allocation bounded.
    if (fstat(fileno(file.get()), &status) != 0 || static_cast<uint64_t>(status.st_size) > kMaxLoaderFileBytes) {
        QX_LOG("Error:%s->%s is too large for a loader!", handler, path);
        out_printf("Failed to Open %s\r\n", path);
        return false;
    }
    length = static_cast<uint32_t>(status.st_size);
    // An empty file still gets a one-byte buffer so data is not null; a read of 0 bytes then
    // matches length 0.
    data.reset(new uint8_t[length ? length : 1]);
    // A short read, such as from a file that shrank after fstat, fails the whole load.
    if (fread(data.get(), 1, length, file.get()) != length) {
        int error = errno;
        QX_LOG("Error:%s->Fail to read %s,err=%d!", handler, path, error);
        out_printf("Failed to Open %s\r\n", path);
        return false;
    }
    return true;
}

// Prints the loader's file lines, reads and parses it; nullptr once the failure is reported.
std::unique_ptr<CQXBoot> open_update_loader(const char *handler, const char *path, bool printError)
{
    // These lines come before the read so that any failure is shown under the file name.
    out_printf("File:%s\r\n", path);
    out_puts("Type:Update Loader\r");
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    if (!read_loader_file(handler, path, data, length, printError))
        return nullptr;
    // The parsed object takes over the buffer; the raw data is not kept here.
    auto boot = std::make_unique<CQXBoot>(std::move(data), length);
    // Any non-zero result means the header was rejected, and its code is printed.
    int result = boot->ParseHeader();
    if (result != 0) {
        out_printf("Failed to init Boot Object,ret=%d\r\n", result);
        return nullptr;
    }
    return boot;
}

// The file is left open in the caller's ScopedFile so that extraction reads the entries from the
// same stream the table came from.
bool open_storage_table(const char *handler, const char *path, ScopedFile &file, STRUCT_STORAGE_TABLE &table)
{
    file.reset(fopen(path, "rb"));
    if (!file) {
        QX_LOG("Error:%s->Fail to open %s,err=%d!", handler, path, errno);
        out_printf("Failed to Open %s\r\n", path);
        return false;
    }
    struct stat status;
    // A failing fstat is reported as a short table, so it takes the same message path as a bad
    // table.
    int result = fstat(fileno(file.get()), &status) == 0
                     ? read_storage_table(file.get(), static_cast<uint64_t>(status.st_size), table)
                     : STORAGE_TABLE_SHORT;
    if (result != STORAGE_TABLE_OK) {
        QX_LOG("Error:%s->Invalid entry table in %s,ret=%d!", handler, path, result);
        out_printf("Failed to read entries of %s\r\n", path);
        return false;
    }
    return true;
}

// start and size bound the image to a part of the file; callers pass -1 for both to use the whole
// file.
int open_image(const char *handler, CQXImage &image, const char *path, long long start, long long size)
{
    int result = image.Open(path, false, start, size);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to create image object,ret=%d!", handler, result);
        out_puts("Failed to Create update object\r");
    }
    return result;
}

int read_items_reporting(const char *handler, CQXImage &image, std::vector<STRUCT_UPDATE_ITEM> &items)
{
    // Only the two codes below get messages; any other non-OK value is passed back without one.
    int result = read_update_items(image, items);
    if (result == UPDATE_ITEMS_NO_HEADER) {
        QX_LOG("Error:%s->Fail to GetData for header!", handler);
        out_puts("Failed to get header of firmware\r");
    } else if (result == UPDATE_ITEMS_NO_ENTRIES) {
        QX_LOG("Error:%s->Fail to GetData for entrys!", handler);
        out_puts("Failed to get entrys of firmware\r");
    }
    return result;
}

const char *item_type(CQXImage &image, const STRUCT_UPDATE_ITEM &item)
{
    // The name decides first, with an exact, case-sensitive match.
    if (item.partitionName == "parameter")
        return "parameter";
    uint8_t head[28];
    // The first 28 bytes are read; the sparse magic is compared in host byte order, and an
    // unreadable head falls through to "image".
    if (image.GetData(static_cast<long long>(item.position), sizeof(head), head)) {
        uint32_t magic;
        std::memcpy(&magic, head, sizeof(magic));
        if (magic == sparse::kMagic)
            return "sparse image";
        if (std::memcmp(head, "UBI#", 4) == 0)
            return "ubi image";
    }
    return "image";
}

// Copies `size` bytes through `read` into a new file at `path`, with the in-place percentage line.
template <class ReadFunction>
bool copy_to_file(const char *handler, const std::string &path, const std::string &name, uint64_t size,
                  ReadFunction read, bool printErrno, const FileIdentity &input)
{
    bool isInput = false;
    ScopedFile output = open_output(path, input, isInput);
    // Tested before the null check, since open_output returns null both for a failure and for the
    // input itself.
    if (isInput) {
        report_output_is_input(handler, path);
        return false;
    }
    if (!output) {
        int error = errno;
        QX_LOG("Error:%s->Fail to create %s,err=%d!", handler, path.c_str(), error);
        if (printErrno)
            out_printf("Failed to create %s,err=%d\r\n", printable(path).c_str(), error);
        else
            out_printf("Failed to create %s\r\n", printable(path).c_str());
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyChunk]);
    uint64_t written = 0;
    int percent = 0;
    while (written < size) {
        // The last piece is shorter: size 600000 is read as 262144, 262144 and 75712 bytes.
        size_t piece = size - written < kCopyChunk ? static_cast<size_t>(size - written) : kCopyChunk;
        // Cleared so that a read failing without setting errno reports 0 and not an older error.
        errno = 0;
        if (!read(written, piece, buffer.get())) {
            int error = errno;
            QX_LOG("Error:%s->Fail to read, has_write=0x%llx err=%d", handler,
                   static_cast<unsigned long long>(written), error);
            out_printf("Failed to read,err=%d\r\n", error);
            return false;
        }
        if (fwrite(buffer.get(), 1, piece, output.get()) != piece) {
            int error = errno;
            QX_LOG("Error:%s->Fail to write %s,err=%d!", handler, path.c_str(), error);
            out_printf("Failed to write %s,err=%d\r\n", printable(path).c_str(), error);
            return false;
        }
        written += piece;
        print_extract_progress(name, written, size, percent);
    }
    // The FILE is taken out with release and closed here so that an error in flushing buffered
    // writes is reported. Any earlier return leaves the partly written file on disk.
    if (fclose(output.release()) != 0) {
        int error = errno;
        QX_LOG("Error:%s->Fail to write %s,err=%d!", handler, path.c_str(), error);
        out_printf("Failed to write %s,err=%d\r\n", printable(path).c_str(), error);
        return false;
    }
    return true;
}

// Extracts every 471, then 472, then loader entry, each unscrambled as needed and written as its
// bare name plus ".bin"; the first failing entry stops the run.
bool extract_loader_entries(CQXBoot &boot, const char *directory, const FileIdentity &input)
{
    static const struct {
        int kind;
        const char *label;
    } kKinds[] = {{ENTRY_471, "471"}, {ENTRY_472, "472"}, {ENTRY_LOADER, "loader"}};
    // Only 471 and 472 entries follow this flag; loader entries are always unscrambled below.
    const bool bootRc4Off = boot.BootRc4Off;
    for (const auto &kind : kKinds) {
        int count = kind.kind == ENTRY_471   ? boot.Entry471Count
                    : kind.kind == ENTRY_472 ? boot.Entry472Count
                                             : boot.LoaderEntryCount;
        out_printf("%s Count:%d\r\n", kind.label, count);
        for (int i = 0; i < count; ++i) {
            uint32_t size = 0, delay = 0;
            char name[20];
            // Any entry whose place or name cannot be read stops the whole extraction.
            if (!boot.QueryEntry(kind.kind, i, size, delay) || !boot.ReadEntryName(kind.kind, i, name)) {
                QX_LOG("Error:%s->Entry %d of %s lies outside the loader!", "extract_firmware", i, kind.label);
                out_printf("Failed to read entry %d of %s\r\n", i, kind.label);
                return false;
            }
            std::unique_ptr<uint8_t[]> data(new uint8_t[size ? size : 1]);
            boot.CopyEntryData(kind.kind, i, data.get());
            if (kind.kind == ENTRY_LOADER) {
                // Each 512-byte block is unscrambled alone, and each Rc4Scramble call starts a
                // fresh key stream, so size 1300 is handled as 512, 512 and 276.
                for (uint32_t done = 0; done < size; done += 512)
                    Rc4Scramble(data.get() + done, size - done < 512 ? size - done : 512);
            } else if (!bootRc4Off) {
                // 471 and 472 entries are one key stream over the whole entry.
                Rc4Scramble(data.get(), size);
            }
            std::string path;
            std::string fileName = last_path_component(name) + ".bin";
            out_printf("start to extract %s...", printable(name).c_str());
            ScopedFile output;
            bool isInput = false;
            // If the path is too long, output stays null and the generic failure below is
            // reported.
            if (make_output_path(directory, fileName, path))
                output = open_output(path, input, isInput);
            if (isInput) {
                out_puts("failed\r");
                report_output_is_input("extract_firmware", path);
                return false;
            }
            // fwrite is reached only for an open output and fclose only after a full write;
            // release hands the FILE to fclose.
            if (!output || fwrite(data.get(), 1, size, output.get()) != size || fclose(output.release()) != 0) {
                QX_LOG("Error:%s->Fail to create %s,err=%d!", "extract_firmware", path.c_str(), errno);
                out_puts("failed\r");
                return false;
            }
            out_puts("ok\r");
        }
    }
    return true;
}

}  // namespace

// Unlike extraction, an entry that cannot be read is logged and skipped, so the rest of the
// listing still prints.
void PrintLoaderInfo(CQXBoot &boot)
{
    out_printf("Loader ver:%s\t", format_loader_version(boot.Version).c_str());
    out_printf("Loader Time:%s\r\n", format_time(boot.ReleaseTime).c_str());
    out_puts(boot.Signed ? "Loader Sign:true\r" : "Loader Sign:false\r");
    // The flag means scrambling is off, so true is printed as "Rc4:false".
    out_puts(boot.BootRc4Off ? "Boot Rc4:false\r" : "Boot Rc4:true\r");
    out_puts(boot.CodeRc4Off ? "Loader Code Rc4:false\r" : "Loader Code Rc4:true\r");
    static const struct {
        int kind;
        const char *label;
    } kKinds[] = {{ENTRY_471, "471"}, {ENTRY_472, "472"}, {ENTRY_LOADER, "loader"}};
    for (const auto &kind : kKinds) {
        int count = kind.kind == ENTRY_471   ? boot.Entry471Count
                    : kind.kind == ENTRY_472 ? boot.Entry472Count
                                             : boot.LoaderEntryCount;
        out_printf("%s Count:%d\r\n", kind.label, count);
        for (int i = 0; i < count; ++i) {
            char name[20];
            uint32_t size = 0, delay = 0;
            if (!boot.ReadEntryName(kind.kind, i, name) || !boot.QueryEntry(kind.kind, i, size, delay)) {
                QX_LOG("Error:%s->Entry %d of %s lies outside the loader!", "PrintLoaderInfo", i, kind.label);
                continue;
            }
            out_printf("    EntryNo=%d;    Name=%s;    Size=0x%x;\r\n", i, printable(name).c_str(), size);
        }
    }
}

// base is added to each item position so that an image inside a multi-storage file shows offsets
// within the whole file.
bool print_update_fw_meta(CQXImage &image, uint64_t base)
{
    CQXBoot &boot = *image.Boot();
    std::vector<STRUCT_UPDATE_ITEM> items;
    std::string text = text_printf("Chip Tag:%s\t", printable(format_chip_tag(image.ChipType)).c_str());
    text += text_printf("Version:%s\t", format_package_version(image.Version).c_str());
    text += text_printf("Build Time:%s\t", format_time(image.ReleaseTime).c_str());
    text += image.FwSigned ? "Sign:true\r\n" : "Sign:false\r\n";
    text += text_printf("Loader ver:%s\t", format_loader_version(boot.Version).c_str());
    text += text_printf("Loader Time:%s\r\n", format_time(boot.ReleaseTime).c_str());
    text += boot.Signed ? "Loader Sign:true\r\n" : "Loader Sign:false\r\n";
    JsonObject firmware;
    firmware.add("chipTag", format_chip_tag(image.ChipType))
        .add("version", format_package_version(image.Version))
        .add("buildTime", format_time(image.ReleaseTime))
        .add("signed", image.FwSigned != 0)
        .add("loaderVersion", format_loader_version(boot.Version))
        .add("loaderTime", format_time(boot.ReleaseTime))
        .add("loaderSigned", boot.Signed != 0);
    if (json_output()) {
        // The record carries the item count, so the items are read first; a failure still shows the header.
        if (read_items_reporting("print_update_fw_meta", image, items) != UPDATE_ITEMS_OK) {
            out_record("firmware", firmware, text);
            return false;
        }
        firmware.add("entryCount", static_cast<unsigned long long>(items.size()));
        out_record("firmware", firmware, text);
    } else {
        out_record("firmware", firmware, text);
        if (read_items_reporting("print_update_fw_meta", image, items) != UPDATE_ITEMS_OK)
            return false;
    }
    out_printf("Entry Count:%u\r\n", static_cast<unsigned>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        const STRUCT_UPDATE_ITEM &item = items[i];
        unsigned long long offset = base + item.position;
        unsigned long long size = item.size;
        std::string partition;
        const char *type = "";
        // Items that have no flash address get no partition or type, which also skips the head
        // read in item_type.
        if (item.record.flashAddress != NO_FLASH_ADDRESS) {
            partition = item.partitionName;
            type = item_type(image, item);
        }
        JsonObject fields;
        fields.add("no", static_cast<unsigned long long>(i)).add("file", std::string(item.fileName));
        if (!partition.empty())
            fields.add("partition", partition).add("itemType", type);
        fields.add("offset", offset).add("size", size);
        out_record("item", fields,
                   !partition.empty()
                       ? text_printf("    EntryNo=%-2d;    file=%s;    partition=%s;    type=%s;    offset=0x%llx;    "
                                     "size=0x%llx\r\n",
                                     static_cast<int>(i), printable(item.fileName).c_str(),
                                     printable(partition).c_str(), type, offset, size)
                       : text_printf("    EntryNo=%-2d;    file=%s;    offset=0x%llx;    size=0x%llx\r\n",
                                     static_cast<int>(i), printable(item.fileName).c_str(), offset, size));
    }
    return true;
}

// Writes bootloader.bin first, then each item under the last component of its file name. The input
// identity comes from the image's own descriptor, so no output may replace the image being read.
bool extract_update_fw(CQXImage &image, const char *directory)
{
    const char *handler = "extract_update_fw";
    const FileIdentity input = file_identity(image.FileDescriptor());
    std::vector<STRUCT_UPDATE_ITEM> items;
    if (read_items_reporting(handler, image, items) != UPDATE_ITEMS_OK)
        return false;

    out_printf("start to extract bootloader...");
    std::string loaderPath;
    ScopedFile loader;
    bool isInput = false;
    if (make_output_path(directory, "bootloader.bin", loaderPath))
        loader = open_output(loaderPath, input, isInput);
    // One check covers a path that is too long, a failed open and the input itself; only the last
    // gets its own message.
    if (!loader) {
        out_puts("failed\r");
        if (isInput)
            report_output_is_input(handler, loaderPath);
        return false;
    }
    const uint32_t loaderOffset = image.LoaderOffset;
    const uint32_t loaderSize = image.LoaderSize;
    uint8_t piece[kLoaderPiece];
    // Copied in 1 KiB pieces: a loaderSize of 2500 goes as 1024, 1024 and 452.
    for (uint32_t done = 0; done < loaderSize;) {
        size_t length = loaderSize - done < kLoaderPiece ? loaderSize - done : kLoaderPiece;
        if (!image.GetData(static_cast<long long>(loaderOffset) + done, length, piece) ||
            fwrite(piece, 1, length, loader.get()) != length) {
            out_puts("failed\r");
            return false;
        }
        done += static_cast<uint32_t>(length);
    }
    if (fclose(loader.release()) != 0) {
        out_puts("failed\r");
        return false;
    }
    out_puts("ok\r");

    out_printf("Entry Count:%u\r\n", static_cast<unsigned>(items.size()));
    for (const STRUCT_UPDATE_ITEM &item : items) {
        uint64_t position = item.position;
        uint64_t size = item.size;
        // Matched case-insensitively here, while item_type matches "parameter" exactly.
        if (strcasecmp(item.partitionName.c_str(), "parameter") == 0) {
            // The parameter item carries an 8-byte head and a 4-byte tail around the text.
            position += 8;
            // An item of size 100 gives 88 bytes from position+8; an item under 12 bytes becomes
            // an empty file.
            size = size >= 12 ? size - 12 : 0;
        }
        std::string name = last_path_component(item.fileName);
        std::string path;
        out_printf("start to extract %s...\r\n", printable(name).c_str());
        if (!make_output_path(directory, name, path)) {
            // ENAMETOOLONG is reported by hand, since no system call failed.
            QX_LOG("Error:%s->Fail to create %s%c%s,err=%d!", handler, directory, '/', name.c_str(), ENAMETOOLONG);
            out_printf("Failed to create %s%c%s,err=%d\r\n", directory, '/', printable(name).c_str(), ENAMETOOLONG);
            return false;
        }
        // The lambda reads at item offsets from the image, shifted for the parameter item by the
        // adjusted position.
        auto read = [&](uint64_t done, size_t length, void *buffer) {
            return image.GetData(static_cast<long long>(position + done), length, buffer);
        };
        if (!copy_to_file(handler, path, name, size, read, true, input))
            return false;
    }
    return true;
}

// Multi-storage files are tested first, then update firmware, then loaders. For a multi-storage
// file, entryNo -1 lists every entry and any other value opens that entry as update firmware
// within the same file; the other types ignore entryNo.
bool show_firmware_info(const char *path, int entryNo)
{
    const char *handler = "show_firmware_info";
    if (is_storage_firmware(path)) {
        ScopedFile file;
        STRUCT_STORAGE_TABLE table;
        if (!open_storage_table(handler, path, file, table))
            return false;
        const int count = static_cast<int>(table.entries.size());
        if (entryNo == -1) {
            out_printf("File:%s\r\n", path);
            out_puts("Type:Multi-Storage Firmware\r");
            out_printf("Entry Count:%d\r\n", count);
            for (int i = 0; i < count; ++i) {
                const STRUCT_STORAGE_ENTRY &entry = table.entries[i];
                if (entry.IsDivider())
                    out_printf("    EntryNo=%d;    Storage=%8s;    name=%s;    offset=0;    size=0\r\n", i, "", "div");
                else
                    out_printf("    EntryNo=%d;    Storage=%8s;    name=%s;    offset=0x%llx;    size=0x%llx\r\n", i,
                           storage_code_to_name(entry.storage).c_str(), printable(entry.name).c_str(),
                           static_cast<unsigned long long>(entry.offset), static_cast<unsigned long long>(entry.size));
            }
            return true;
        }
        // Negative values other than -1 also land here.
        if (entryNo < 0 || entryNo >= count) {
            out_printf("EntryNo %d is out of range,total=%d\r\n", entryNo, count);
            return false;
        }
        const STRUCT_STORAGE_ENTRY &entry = table.entries[entryNo];
        if (entry.IsDivider()) {
            out_printf("EntryNo %d is div entry\r\n", entryNo);
            return false;
        }
        out_printf("File:%s\r\n", path);
        out_printf("Entry No:%d\r\n", entryNo);
        out_puts("Type:Update Firmware\r");
        CQXImage image;
        // Open takes signed values, so an offset or size above INT64_MAX is refused with -3
        // instead of turning negative in the cast.
        if (entry.offset > uint64_t(INT64_MAX) || entry.size > uint64_t(INT64_MAX)) {
            QX_LOG("Error:%s->Fail to create image object,ret=%d!", handler, -3);
            out_puts("Failed to Create update object\r");
            return false;
        }
        if (open_image(handler, image, path, static_cast<long long>(entry.offset),
                       static_cast<long long>(entry.size)) != 0)
            return false;
        out_printf("Storage:%s\r\n", storage_code_to_name(entry.storage).c_str());
        return print_update_fw_meta(image, entry.offset);
    }
    if (is_update_firmware(path)) {
        out_printf("File:%s\r\n", path);
        out_puts("Type:Update Firmware\r");
        CQXImage image;
        if (open_image(handler, image, path, -1, -1) != 0)
            return false;
        // A storage code of 0 is not printed.
        if (static_cast<uint32_t>(image.Storage) != 0)
            out_printf("Storage:%s\r\n", storage_code_to_name(image.Storage).c_str());
        return print_update_fw_meta(image, 0);
    }
    if (is_update_loader(path)) {
        std::unique_ptr<CQXBoot> boot = open_update_loader(handler, path, false);
        if (!boot)
            return false;
        PrintLoaderInfo(*boot);
        return true;
    }
    out_puts("File is not valid format!\r");
    return false;
}

bool extract_firmware(const char *path, const char *outputDir)
{
    const char *handler = "extract_firmware";
    // "" would put every file under "/": the directory must be named and be one.
    struct stat directory;
    if (*outputDir == '\0') {
        QX_LOG("Error:%s->Extract dir is empty!", handler);
        out_puts("Extract Dir is empty!\r");
        return false;
    }
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(outputDir, &directory) != 0 || !S_ISDIR(directory.st_mode)) {
        QX_LOG("Error:%s->%s is not a directory!", handler, outputDir);
        out_printf("Extract Dir:%s is not a directory!\r\n", outputDir);
        return false;
    }
    if (is_storage_firmware(path)) {
        ScopedFile file;
        STRUCT_STORAGE_TABLE table;
        if (!open_storage_table(handler, path, file, table))
            return false;
        // Taken from the open stream, so an output naming the input is refused without writing to
        // it.
        const FileIdentity inputFile = file_identity(fileno(file.get()));
        out_printf("File:%s\r\n", path);
        out_puts("Type:Multi-Storage Firmware\r");
        out_printf("Extract Dir:%s\r\n", outputDir);
        for (const STRUCT_STORAGE_ENTRY &entry : table.entries) {
            // Divider entries and entries named "link" have no data to extract and are skipped.
            if (entry.IsDivider() || entry.name == "link")
                continue;
            std::string name = last_path_component(entry.name);
            std::string outputPath;
            out_printf("start to extract %s...\r\n", printable(name).c_str());
            if (!make_output_path(outputDir, name, outputPath)) {
                QX_LOG("Error:%s->Fail to create %s%c%s,err=%d!", handler, outputDir, '/', name.c_str(), ENAMETOOLONG);
                out_printf("Failed to create %s%c%s\r\n", outputDir, '/', printable(name).c_str());
                return false;
            }
            FILE *input = file.get();
            auto read = [&](uint64_t done, size_t length, void *buffer) {
                // at below entry.offset means offset plus done wrapped around; the INT64_MAX bound
                // keeps the off_t cast non-negative. Each piece seeks afresh, so the stream
                // position never has to be tracked.
                uint64_t at = entry.offset + done;
                return at >= entry.offset && at <= uint64_t(INT64_MAX) &&
                       fseeko(input, static_cast<off_t>(at), SEEK_SET) == 0 &&
                       fread(buffer, 1, length, input) == length;
            };
            if (!copy_to_file(handler, outputPath, name, entry.size, read, false, inputFile))
                return false;
        }
        out_puts("Extract ok.\r");
        return true;
    }
    if (is_update_firmware(path)) {
        out_printf("File:%s\r\n", path);
        out_puts("Type:Update Firmware\r");
        CQXImage image;
        if (open_image(handler, image, path, -1, -1) != 0)
            return false;
        if (!extract_update_fw(image, outputDir))
            return false;
        out_puts("Extract ok.\r");
        return true;
    }
    if (is_update_loader(path)) {
        std::unique_ptr<CQXBoot> boot = open_update_loader(handler, path, true);
        if (!boot)
            return false;
        // The loader was read whole and closed, so its identity is taken from the path.
        if (!extract_loader_entries(*boot, outputDir, file_identity(path)))
            return false;
        out_puts("Extract ok.\r");
        return true;
    }
    out_puts("File is not valid format!\r");
    return false;
}
