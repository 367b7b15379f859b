/*
 * Identifies file kinds by reading a fixed prefix from the start of each file and comparing tag
 * bytes or little-endian magic words. Every probe goes through read_file_prefix, so a file that
 * cannot be opened, or is shorter than that probe's read size, answers false and leaves a log
 * line, even when its first four bytes would match.
 */
#include "image/ImageProbes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/ByteOrder.hpp"
#include "base/InputFile.hpp"
#include "base/ScopedFile.hpp"
#include "image/SparseImage.hpp"
#include "log/QXLog.hpp"

bool read_file_prefix(const char *probeName, const char *path, void *buffer, size_t total)
{
    InputFile input = open_input_file(path);
    if (!input.file) {
        QX_LOG("%s failed, err=%d, can't open file: %s\r\n", probeName, input.error, path);
        return false;
    }
    // errno is cleared so the logged value belongs to this read alone; a short read at end of file
    // can leave it at zero.
    errno = 0;
    size_t got = fread(buffer, 1, total, input.file.get());
    if (got != total) {
        QX_LOG("%s failed, err=%d, read=%d, total=%d\r\n", probeName, errno, static_cast<int>(got),
               static_cast<int>(total));
        return false;
    }
    return true;
}

bool is_update_firmware(const char *path)
{
    // Reading the full 102-byte package header means a file shorter than that is refused even when
    // it starts with the tag.
    uint8_t prefix[102];
    return read_file_prefix("is_update_firmware", path, prefix, sizeof(prefix)) &&
           std::memcmp(prefix, "QXFW", 4) == 0;
}

bool is_storage_firmware(const char *path)
{
    uint8_t prefix[64];
    return read_file_prefix("is_storage_firmware", path, prefix, sizeof(prefix)) &&
           std::memcmp(prefix, "SSFW", 4) == 0;
}

bool is_sparse_image(const char *path)
{
    // The magic alone decides, so a file cut inside its header is refused by the sparse writer rather than
    // written as a plain image.
    uint8_t prefix[4];
    return read_file_prefix("is_sparse_image", path, prefix, sizeof(prefix)) &&
           get_le32(prefix) == sparse::kMagic;
}

bool is_jffs_image(const char *path)
{
    uint8_t prefix[4];
    if (!read_file_prefix("is_jffs_image", path, prefix, sizeof(prefix)))
        return false;
    uint32_t magic = get_le32(prefix);
    return magic == 0xE0011985 || magic == 0x20031985;
}

bool is_ubi_image(const char *path, uint32_t *vidHeaderOffset)
{
    uint8_t prefix[20];
    // Only the four tag bytes decide acceptance; the longer read below happens only when the
    // caller asks for the offset.
    if (!read_file_prefix("is_ubi_image", path, prefix, 4))
        return false;
    if (std::memcmp(prefix, "UBI#", 4) != 0 && get_le32(prefix) != 0x00616844)
        return false;
    if (vidHeaderOffset) {
        // The VID header offset is a big-endian field of the erase-counter header.
        if (!read_file_prefix("is_ubi_image", path, prefix, sizeof(prefix)))
            return false;
        *vidHeaderOffset = uint32_t(prefix[16]) << 24 | uint32_t(prefix[17]) << 16 | uint32_t(prefix[18]) << 8 |
                           prefix[19];
    }
    return true;
}
