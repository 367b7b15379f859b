/*
 * Builds three outputs: a loader image in memory, a firmware package file and a multi-storage file
 * that joins existing packages. The loader image is a 102-byte header, then three entry tables,
 * the entry data in table order and a trailing CRC. A firmware package is a header block, the
 * loader at offset 2048, then an aligned update image of item records and item data, followed by
 * MD5 text and optional extension bytes. Each function first plans every offset and only then
 * streams bytes through PackageWriter, which can only move forward, so the planned offsets must
 * never decrease. Helpers at the end parse chip tags and release times.
 */
#include "tools/pack/PackBuilder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>
#include <sys/stat.h>

#include "base/ScopedFile.hpp"
#include "image/Checksum.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/MD5Checksum.hpp"
#include "image/UpdateItems.hpp"

namespace zenpack {
namespace {

constexpr uint32_t kLoaderHeaderBytes = 102;  // probes read 102 bytes, so the header fills them
// Every loader, image and item start is rounded up to this boundary, and the loader itself sits at
// this offset.
constexpr uint64_t kAlign = 2048;
// Size of one piece when copying input files and when hashing hole zeros.
constexpr size_t kCopyChunk = 1 << 20;
// Parameter files are read whole into memory, so they are capped at 16 MiB.
constexpr uint64_t kMaxParameterBytes = 16u << 20;

// Rounds up to the next multiple of 2048, for example 2049 gives 4096 while 2048 and 0 stay as
// they are.
uint64_t align_up(uint64_t value) { return (value + kAlign - 1) / kAlign * kAlign; }

// Only used by the ".bin" path checks, so that ".BIN" and other case variants are caught as well.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Fails for missing paths and for anything that is not a regular file, such as a directory, so a
// returned size always describes a regular file.
bool file_size(const std::string &path, uint64_t &size)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

// Rejects a file larger than limit before opening it. On success data holds exactly the file's
// bytes, and an empty file succeeds without any read.
bool read_small_file(const std::string &path, uint64_t limit, std::vector<uint8_t> &data)
{
    uint64_t size;
    if (!file_size(path, size) || size > limit)
        return false;
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    data.resize(size);
    return size == 0 || fread(data.data(), 1, size, file.get()) == size;
}

// Sequential output that hashes what it writes and leaves zero runs as holes.
class PackageWriter {
public:
    // The hash flag decides whether Write and Hole feed the MD5 at all. build_firmware turns it
    // off when a digest is supplied. The position starts at 0, the start of the file.
    bool Open(const std::string &path, bool hash = true)
    {
        m_hash = hash;
        m_file.reset(fopen(path.c_str(), "wb"));
        return m_file != nullptr;
    }
    // The per-call flag keeps the trailing digest and extension out of the hash even when hashing
    // is on. The position advances before fwrite, so after a failed write it no longer matches the
    // file, and callers stop at the first false.
    bool Write(const void *data, size_t length, bool hash = true)
    {
        if (hash && m_hash)
            m_md5.Update(data, length);
        m_position += length;
        return length == 0 || fwrite(data, 1, length, m_file.get()) == length;
    }
    // Skips the zero run by seeking instead of writing it, so bytes that are never written read
    // back as zeros once later data lands past them. When hashing is on, the digest still takes in
    // the zeros chunk by chunk, so it matches the file contents. A length of 0 just seeks to the
    // current position.
    bool Hole(uint64_t length)
    {
        // Built once and shared by every call, so that hashing a hole never allocates.
        static const std::vector<uint8_t> zeros(kCopyChunk, 0);
        for (uint64_t left = m_hash ? length : 0; left > 0;) {
            size_t piece = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
            m_md5.Update(zeros.data(), piece);
            left -= piece;
        }
        m_position += length;
        return fseeko(m_file.get(), static_cast<off_t>(m_position), SEEK_SET) == 0;
    }
    // Moves forward to an absolute offset and fails if the writer is already past it. For example,
    // from position 2148 a target of 4096 leaves a hole of 1948 bytes.
    bool PadTo(uint64_t position) { return position >= m_position && Hole(position - m_position); }
    // Copies exactly size bytes through Write, so they are hashed and counted. It fails if the
    // file holds fewer bytes than that, and ignores any bytes past size.
    bool CopyFile(const std::string &path, uint64_t size)
    {
        ScopedFile input(fopen(path.c_str(), "rb"));
        if (!input)
            return false;
        std::vector<uint8_t> buffer(kCopyChunk);
        for (uint64_t left = size; left > 0;) {
            size_t piece = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
            if (fread(buffer.data(), 1, piece, input.get()) != piece || !Write(buffer.data(), piece))
                return false;
            left -= piece;
        }
        return true;
    }
    // Returns the digest of everything hashed so far. build_firmware writes it after the items.
    std::string Digest() { return m_md5.Final(); }
    // release hands the stream to fclose, so ScopedFile does not close it a second time.
    bool Close() { return fclose(m_file.release()) == 0; }
    // The logical offset of the next byte, holes included.
    uint64_t Position() const { return m_position; }

private:
    ScopedFile m_file;
    CMD5Checksum m_md5;
    bool m_hash = true;
    // The target of every seek in Hole and the base that PadTo compares against.
    uint64_t m_position = 0;
};

// Copies the raw bytes of value in host byte order. The caller must make sure that offset plus
// sizeof(value) lies within the buffer.
template <class T>
void put(std::vector<uint8_t> &buffer, size_t offset, const T &value)
{
    std::memcpy(buffer.data() + offset, &value, sizeof(value));
}

}  // namespace

// Groups the entries by kind, keeping their input order, and lays them out after the 102-byte
// header. For example, with two 471 entries, no 472 entries and one loader entry, where E is one
// record's size, the tables sit at 102, 102+2E and 102+2E, and the data starts at 102+3E.
bool build_loader(const LoaderSpec &spec, std::vector<uint8_t> &out, std::string &error)
{
    if (spec.tag != "BOOT" && spec.tag != "LDR ") {
        error = "loader tag must be BOOT or \"LDR \"";
        return false;
    }
    // The merge version cap applies only to "LDR " tags, and BOOT loaders take any value.
    if (spec.tag == "LDR " && spec.mergeVersion > LOADER_MAX_MERGE_VERSION) {
        error = "an LDR loader's merge version must not exceed 0x01000000";
        return false;
    }
    // Maps a slot index back to its kind, so that the scrambling step below can choose its mode.
    const int kinds[3] = {ENTRY_471, ENTRY_472, ENTRY_LOADER};
    std::vector<const LoaderEntrySpec *> byKind[3];
    for (const LoaderEntrySpec &entry : spec.entries) {
        // The slot order 471, 472, loader fixes the order of both the tables and the data,
        // whatever order the spec lists the entries in.
        int slot = entry.kind == ENTRY_471 ? 0 : entry.kind == ENTRY_472 ? 1 : entry.kind == ENTRY_LOADER ? 2 : -1;
        if (slot < 0) {
            error = "unknown loader entry kind";
            return false;
        }
        // Names are copied one byte per character with no terminator. The record is
        // zero-initialised, so the bytes after the name stay zero.
        if (entry.name.empty() || entry.name.size() > 19) {
            error = "loader entry names have 1 to 19 characters: " + entry.name;
            return false;
        }
        byKind[slot].push_back(&entry);
    }
    uint64_t cursor = kLoaderHeaderBytes;
    uint32_t tableOffset[3];
    for (int k = 0; k < 3; ++k) {
        // The header stores each count in a uint8_t field.
        if (byKind[k].size() > 255) {
            error = "at most 255 loader entries of one kind";
            return false;
        }
        tableOffset[k] = static_cast<uint32_t>(cursor);
        cursor += byKind[k].size() * sizeof(STRUCT_LOADER_ENTRY);
    }
    // The total counts the tables, every entry's data and the trailing CRC. It must fit in 32 bits
    // because the records hold uint32_t offsets and sizes.
    uint64_t total = cursor;
    for (const LoaderEntrySpec &entry : spec.entries)
        total += entry.data.size();
    total += LOADER_CRC_BYTES;
    if (total > 0xFFFFFFFFull) {
        error = "loader too large";
        return false;
    }
    // Zero-filling leaves every unset header byte and gap byte as zero.
    out.assign(total, 0);

    STRUCT_LOADER_HEADER header{};
    std::memcpy(header.tag, spec.tag.data(), 4);
    header.headerLength = kLoaderHeaderBytes;
    header.version = spec.version;
    header.mergeVersion = spec.mergeVersion;
    header.releaseTime = spec.releaseTime;
    header.chipType = spec.chipType;
    header.entry471Count = static_cast<uint8_t>(byKind[0].size());
    header.entry471Offset = tableOffset[0];
    header.entry471Size = sizeof(STRUCT_LOADER_ENTRY);
    header.entry472Count = static_cast<uint8_t>(byKind[1].size());
    header.entry472Offset = tableOffset[1];
    header.entry472Size = sizeof(STRUCT_LOADER_ENTRY);
    header.loaderEntryCount = static_cast<uint8_t>(byKind[2].size());
    header.loaderEntryOffset = tableOffset[2];
    header.loaderEntrySize = sizeof(STRUCT_LOADER_ENTRY);
    header.signFlag = spec.isSigned ? 'S' : 0;
    // These are "off" flags, so 1 means that kind of data is stored without scrambling, which
    // matches the branches below.
    header.codeRc4Flag = spec.codeRc4Off ? 1 : 0;
    header.bootRc4Flag = spec.bootRc4Off ? 1 : 0;
    header.noCrcFlag = spec.noBootCrc ? 1 : 0;
    put(out, 0, header);

    // The data follows the last table directly, in the same order as the table records.
    uint64_t dataAt = cursor;
    for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < byKind[k].size(); ++i) {
            const LoaderEntrySpec &entry = *byKind[k][i];
            STRUCT_LOADER_ENTRY record{};
            for (size_t c = 0; c < entry.name.size(); ++c)
                record.name[c] = static_cast<uint8_t>(entry.name[c]);
            record.dataOffset = static_cast<uint32_t>(dataAt);
            record.dataSize = static_cast<uint32_t>(entry.data.size());
            record.delayMs = entry.delayMs;
            put(out, tableOffset[k] + i * sizeof(STRUCT_LOADER_ENTRY), record);
            uint8_t *data = out.data() + dataAt;
            if (!entry.data.empty())
                std::memcpy(data, entry.data.data(), entry.data.size());
            // Stored in the form the flags declare; extraction turns it back into the plain data.
            if (kinds[k] == ENTRY_LOADER && !spec.codeRc4Off) {
                // Loader entries are scrambled in separate 512-byte pieces, with a shorter last
                // piece, so 1300 bytes become pieces of 512, 512 and 276. Entries of the other
                // kinds are scrambled as one run.
                for (size_t done = 0; done < entry.data.size(); done += 512)
                    Rc4Scramble(data + done, std::min<size_t>(512, entry.data.size() - done));
            } else if (kinds[k] != ENTRY_LOADER && !spec.bootRc4Off) {
                Rc4Scramble(data, entry.data.size());
            }
            dataAt += entry.data.size();
        }
    }
    // The CRC covers every byte before the trailing CRC bytes, scrambled data included, so it has
    // to be computed after scrambling.
    uint32_t crc = Crc32Boot(out.data(), out.size() - LOADER_CRC_BYTES);
    put(out, out.size() - LOADER_CRC_BYTES, crc);
    return true;
}

// Validates the spec, plans every item offset relative to the update image, then writes the whole
// file in one forward pass.
bool build_firmware(const FirmwareSpec &spec, const std::string &path, std::string &error)
{
    // The check matches ".bin" anywhere in the path and in any case, so "out.BIN.img" is rejected
    // too.
    if (lower(path).find(".bin") != std::string::npos) {
        error = "package paths must not contain \".bin\": readers take such files for loaders";
        return false;
    }
    // The loader must at least hold its 102-byte header.
    if (spec.loader.size() < kLoaderHeaderBytes) {
        error = "the loader is too short";
        return false;
    }
    // An empty extension means no extension bytes are written after the digest.
    if (!spec.extension.empty() && (spec.extension.size() < 64 || spec.extension.size() > EXTENSION_MAX_BYTES)) {
        error = "extension data must hold 64 to 512 bytes";
        return false;
    }
    // These items are counted under the "Uf" extension field instead of the main count.
    if (spec.countExtension > 0xFFFF || spec.countExtension > spec.items.size()) {
        error = "the count extension must not exceed the item count or 65535";
        return false;
    }

    // Item contents: parameter items are wrapped into a PARM block in memory, others stream from files.
    struct Planned {
        // Holds the item bytes when they do not stream from a file: either the PARM block or the
        // spec's own data.
        std::vector<uint8_t> inlineData;
        bool fromFile = false;
        // The source file's size, taken at planning time. CopyFile later copies exactly this many
        // bytes.
        uint64_t fileBytes = 0;
        uint64_t offset = 0;  // from the update image start
        // Includes the leading zeros.
        uint64_t size = 0;
    };
    std::vector<Planned> plan(spec.items.size());
    const uint64_t loaderOffset = kAlign;
    // For example, a 5000-byte loader ends at 7048, so the image starts at 8192.
    const uint64_t imageOffset = align_up(loaderOffset + spec.loader.size());
    // The header stores the loader and image offsets as 32-bit values.
    if (imageOffset > 0xFFFFFFFFull) {
        error = "the loader is too large";
        return false;
    }
    // The header size grows with the item count, and the first item starts after it.
    const uint64_t headerSize = update_header_size(spec.items.size());
    uint64_t cursor = headerSize;
    for (size_t i = 0; i < spec.items.size(); ++i) {
        const ItemSpec &item = spec.items[i];
        Planned &p = plan[i];
        if (item.partition.size() > 31 || item.fileName.size() > 49) {
            error = "partition names have at most 31 characters and file names at most 49: " + item.fileName;
            return false;
        }
        bool isParameter = strcasecmp(item.partition.c_str(), "parameter") == 0;
        // Starts from the spec's inline data, which a source path replaces.
        std::vector<uint8_t> source = item.data;
        if (!item.sourcePath.empty()) {
            if (isParameter) {
                if (!read_small_file(item.sourcePath, kMaxParameterBytes, source)) {
                    error = "cannot read parameter file " + item.sourcePath;
                    return false;
                }
            } else {
                if (!file_size(item.sourcePath, p.fileBytes)) {
                    error = "cannot read item file " + item.sourcePath;
                    return false;
                }
                p.fromFile = true;
            }
        }
        // A parameter block is "PARM", a 4-byte length, the content and a 4-byte CRC of the
        // content alone. For example, 100 content bytes give a 112-byte block with the CRC at
        // offset 108.
        if (isParameter) {
            if (item.leadingZeros) {
                error = "a parameter item cannot start with zeros";
                return false;
            }
            uint32_t length = static_cast<uint32_t>(source.size());
            p.inlineData.resize(source.size() + 12);
            std::memcpy(p.inlineData.data(), "PARM", 4);
            std::memcpy(p.inlineData.data() + 4, &length, 4);
            if (!source.empty())
                std::memcpy(p.inlineData.data() + 8, source.data(), source.size());
            uint32_t crc = Crc32Boot(source.data(), source.size());
            std::memcpy(p.inlineData.data() + 8 + source.size(), &crc, 4);
        } else if (!p.fromFile) {
            p.inlineData = std::move(source);
        }
        // The gap is added before aligning. With the cursor at 3000, a gap of 0 gives 4096, while
        // a gap of 2000 gives 5000 and then 6144.
        cursor = align_up(cursor + item.gapBefore);
        p.offset = cursor;
        p.size = item.leadingZeros + (p.fromFile ? p.fileBytes : p.inlineData.size());
        cursor += p.size;
    }
    // The image ends at the last item's end, which is not aligned. With no items it is just the
    // header.
    const uint64_t imageSize = cursor;

    // Header and update image header.
    STRUCT_FIRMWARE_HEADER header{};
    std::memcpy(header.tag, "QXFW", 4);
    header.version = spec.version;
    header.version2 = spec.version2;
    header.releaseTime = spec.releaseTime;
    header.chipType = spec.chipType;
    header.loaderOffset = static_cast<uint32_t>(loaderOffset);
    header.loaderSize = static_cast<uint32_t>(spec.loader.size());
    header.imageOffset = static_cast<uint32_t>(imageOffset);
    // The high half is stored only when needed, under an "HI" tag. For example, 0x120000000 stores
    // a low part of 0x20000000 and a high part of 1.
    header.imageSizeLow = static_cast<uint32_t>(imageSize);
    std::memcpy(header.deviceBlock + DEVICE_BLOCK_OS_TYPE, &spec.osType, 4);
    std::memcpy(header.deviceBlock + DEVICE_BLOCK_WORD53, &spec.headerWord53, 2);
    if (imageSize > 0xFFFFFFFFull) {
        uint32_t high = static_cast<uint32_t>(imageSize >> 32);
        std::memcpy(header.deviceBlock + DEVICE_BLOCK_SIZE_HIGH_TAG, "HI", 2);
        std::memcpy(header.deviceBlock + DEVICE_BLOCK_SIZE_HIGH, &high, 4);
    }
    header.storage = spec.storage;

    std::vector<uint8_t> imageHeader(headerSize, 0);
    // The main count leaves out the extension items, so readers add the two fields to get the
    // total.
    uint32_t count = static_cast<uint32_t>(spec.items.size() - spec.countExtension);
    if (spec.countExtension) {
        uint16_t extension = static_cast<uint16_t>(spec.countExtension);
        std::memcpy(imageHeader.data() + UPDATE_COUNT_EXT_TAG_OFFSET, "Uf", 2);
        std::memcpy(imageHeader.data() + UPDATE_COUNT_EXT_OFFSET, &extension, 2);
    }
    std::memcpy(imageHeader.data() + UPDATE_COUNT_OFFSET, &count, 4);
    for (size_t i = 0; i < spec.items.size(); ++i) {
        const ItemSpec &item = spec.items[i];
        STRUCT_UPDATE_ITEM_RECORD record{};
        // Names are copied without a terminator into the zeroed record, so a shorter name is
        // padded with zeros.
        std::memcpy(record.partitionName, item.partition.data(), item.partition.size());
        std::memcpy(record.fileName, item.fileName.data(), item.fileName.size());
        // Offsets and sizes are split per record in the same way, with an 'H' tag marking a high
        // half.
        if (plan[i].offset > 0xFFFFFFFFull) {
            record.offsetHighTag = 'H';
            record.offsetHigh = static_cast<uint32_t>(plan[i].offset >> 32);
        }
        if (plan[i].size > 0xFFFFFFFFull) {
            record.sizeHighTag = 'H';
            record.sizeHigh = static_cast<uint32_t>(plan[i].size >> 32);
        }
        record.partitionSize = item.partitionSize;
        record.dataOffsetLow = static_cast<uint32_t>(plan[i].offset);
        record.flashAddress = item.flashAddress;
        record.dataSizeLow = static_cast<uint32_t>(plan[i].size);
        std::memcpy(imageHeader.data() + UPDATE_ITEMS_OFFSET + i * sizeof(record), &record, sizeof(record));
    }

    // A supplied digest must be exactly MD5_TEXT_BYTES characters. It turns hashing off and is
    // written as given.
    if (!spec.givenDigest.empty() && spec.givenDigest.size() != MD5_TEXT_BYTES) {
        error = "the MD5 text must have " + std::to_string(MD5_TEXT_BYTES) + " characters";
        return false;
    }
    PackageWriter writer;
    if (!writer.Open(path, spec.givenDigest.empty())) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // The header is padded to 2048 bytes so that the loader starts at loaderOffset.
    std::vector<uint8_t> headerBlock(loaderOffset, 0);
    std::memcpy(headerBlock.data(), &header, sizeof(header));
    // The order must follow the file layout, because PadTo fails once the writer has passed its
    // target.
    bool ok = writer.Write(headerBlock.data(), headerBlock.size()) &&
              writer.Write(spec.loader.data(), spec.loader.size()) && writer.PadTo(imageOffset) &&
              writer.Write(imageHeader.data(), imageHeader.size());
    for (size_t i = 0; ok && i < spec.items.size(); ++i) {
        const ItemSpec &item = spec.items[i];
        // For each item: pad to its aligned start, leave its leading zeros as a hole, then write
        // its content.
        ok = writer.PadTo(imageOffset + plan[i].offset) && writer.Hole(item.leadingZeros) &&
             (plan[i].fromFile ? writer.CopyFile(item.sourcePath, plan[i].fileBytes)
                               : writer.Write(plan[i].inlineData.data(), plan[i].inlineData.size()));
    }
    if (ok) {
        // The computed digest covers the file from its first byte through the last item. The
        // digest text and the extension are written unhashed after it.
        std::string md5 = spec.givenDigest.empty() ? writer.Digest() : spec.givenDigest;
        ok = writer.Write(md5.data(), md5.size(), false) &&
             writer.Write(spec.extension.data(), spec.extension.size(), false);
    }
    // Close runs even after a failed write, so the stream is always released.
    if (!writer.Close() || !ok) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Writes a header, one record per entry, and then the bytes of each package entry at aligned
// offsets. Divider and link entries take no space.
bool build_storage_firmware(const std::vector<StorageEntrySpec> &entries, const std::string &path, std::string &error)
{
    if (lower(path).find(".bin") != std::string::npos) {
        error = "multi-storage paths must not contain \".bin\": readers take such files for loaders";
        return false;
    }
    std::vector<STRUCT_STORAGE_ENTRY_RECORD> records(entries.size());
    std::vector<uint64_t> sizes(entries.size(), 0);
    // The first package starts at the first aligned offset after the header and records, for
    // example 2048 when those take 300 bytes.
    uint64_t cursor = align_up(sizeof(STRUCT_STORAGE_FILE_HEADER) + entries.size() * sizeof(STRUCT_STORAGE_ENTRY_RECORD));
    for (size_t i = 0; i < entries.size(); ++i) {
        const StorageEntrySpec &entry = entries[i];
        STRUCT_STORAGE_ENTRY_RECORD &record = records[i];
        record = STRUCT_STORAGE_ENTRY_RECORD{};
        record.storage = entry.storage;
        if (entry.kind == StorageEntrySpec::DIVIDER) {
            // A divider carries the fixed divider offset, the name "div" and a size of 0.
            record.offset = STORAGE_DIVIDER_OFFSET;
            std::memcpy(record.name, "div", 3);
            continue;
        }
        if (entry.kind == StorageEntrySpec::LINK) {
            // A link record stores only "link" as its name, and the link's own name is used to
            // look up its target.
            std::memcpy(record.name, "link", 4);
            continue;  // resolved below, once every package has its place
        }
        // Reserved names are refused so that a package record cannot be taken for a divider or a
        // link.
        if (entry.name.empty() || entry.name.size() > 31 || entry.name == "link" || entry.name == "div") {
            error = "package entry names have 1 to 31 characters and are not \"link\" or \"div\": " + entry.name;
            return false;
        }
        char tag[4] = {};
        ScopedFile package(fopen(entry.packagePath.c_str(), "rb"));
        // Only regular files that open and start with the "QXFW" tag are accepted, and sizes[i]
        // comes from stat.
        if (!package || !file_size(entry.packagePath, sizes[i]) || fread(tag, 1, 4, package.get()) != 4 ||
            std::memcmp(tag, "QXFW", 4) != 0) {
            error = "not a firmware package: " + entry.packagePath;
            return false;
        }
        std::memcpy(record.name, entry.name.data(), entry.name.size());
        record.offset = cursor;
        record.size = sizes[i];
        cursor = align_up(cursor + sizes[i]);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != StorageEntrySpec::LINK)
            continue;
        // Matches the first package entry with the same name. Every package record is filled in by
        // the first loop, so a link may point forward or backward.
        auto target = std::find_if(entries.begin(), entries.end(), [&](const StorageEntrySpec &e) {
            return e.kind == StorageEntrySpec::PACKAGE && e.name == entries[i].name;
        });
        if (target == entries.end()) {
            error = "link to an unknown package entry: " + entries[i].name;
            return false;
        }
        records[i].offset = records[target - entries.begin()].offset;
        records[i].size = records[target - entries.begin()].size;
    }

    STRUCT_STORAGE_FILE_HEADER header{};
    std::memcpy(header.tag, "SSFW", 4);
    header.entrySize = sizeof(STRUCT_STORAGE_ENTRY_RECORD);
    header.entryCount = static_cast<uint32_t>(entries.size());
    PackageWriter writer;
    if (!writer.Open(path)) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // The header and records are written back to back from offset 0, and each package is then
    // padded out to its planned offset.
    bool ok = writer.Write(&header, sizeof(header));
    for (const auto &record : records)
        ok = ok && writer.Write(&record, sizeof(record));
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        if (entries[i].kind != StorageEntrySpec::PACKAGE)
            continue;
        ok = writer.PadTo(records[i].offset) && writer.CopyFile(entries[i].packagePath, sizes[i]);
    }
    if (!writer.Close() || !ok) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// A "0x" or "0X" prefix with at least one digit after it parses as hex up to 32 bits. Anything
// else of 1 to 4 characters is packed with its first character as the top byte and zeros filling
// the rest, so "AB" gives 0x41420000. A bare "0x" is therefore packed as a two-character tag.
bool parse_chip_type(const std::string &text, uint32_t &chip)
{
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
        char *end = nullptr;
        errno = 0;
        unsigned long long number = strtoull(text.c_str() + 2, &end, 16);
        // A non-null *end means trailing characters that are not hex digits.
        if (*end != 0 || errno != 0 || number > 0xFFFFFFFFull)
            return false;
        chip = static_cast<uint32_t>(number);
        return true;
    }
    if (text.empty() || text.size() > 4)
        return false;
    // SFI shows the four bytes of the value in reverse order, so the tag's first character is the top byte.
    chip = 0;
    for (size_t i = 0; i < 4; ++i)
        chip = chip << 8 | (i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    return true;
}

// Accepts "YYYY-MM-DD HH:MM:SS" with a space or 'T' between date and time. Each field is
// range-checked on its own, and text after the seconds is ignored.
bool parse_release_time(const std::string &text, STRUCT_QXTIME &time)
{
    unsigned year, month, day, hour, minute, second;
    char separator;
    if (sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u", &year, &month, &day, &separator, &hour, &minute, &second) !=
            7 ||
        (separator != ' ' && separator != 'T') || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    time = STRUCT_QXTIME{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                         static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), static_cast<uint8_t>(second)};
    return true;
}

// Uses local time, adding 1900 to tm_year and 1 to the zero-based tm_mon.
STRUCT_QXTIME current_release_time()
{
    time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return STRUCT_QXTIME{static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
                         static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_hour),
                         static_cast<uint8_t>(local.tm_min), static_cast<uint8_t>(local.tm_sec)};
}

}  // namespace zenpack
