/*
 * Opens a firmware package, or a bare loader file, and serves reads from it: Open validates the
 * range, header tag, image size and MD5 trailer, then LoadBoot reads the embedded loader into a
 * CQXBoot and parses it. Reads go through ReadAt with positional reads, and GetData bounds-checks
 * offsets relative to the package start m_start. The header properties read m_header, which Open
 * resets and refills.
 */
#include "image/QXImage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "image/MD5Checksum.hpp"
#include "log/QXLog.hpp"

namespace {
// Loaders are a few hundred KiB; anything far larger is not a loader and is not read into memory.
constexpr uint64_t kMaxLoaderBytes = 64ull << 20;
}  // namespace

CQXImage::CQXImage()
{
    Version.setContainer(this);
    Version.getter(&CQXImage::GetVersion);
    Version2.setContainer(this);
    Version2.getter(&CQXImage::GetVersion2);
    ReleaseTime.setContainer(this);
    ReleaseTime.getter(&CQXImage::GetReleaseTime);
    ChipType.setContainer(this);
    ChipType.getter(&CQXImage::GetChipType);
    OsType.setContainer(this);
    OsType.getter(&CQXImage::GetOsType);
    HeaderWord53.setContainer(this);
    HeaderWord53.getter(&CQXImage::GetHeaderWord53);
    LoaderOffset.setContainer(this);
    LoaderOffset.getter(&CQXImage::GetLoaderOffset);
    LoaderSize.setContainer(this);
    LoaderSize.getter(&CQXImage::GetLoaderSize);
    ImageOffset.setContainer(this);
    ImageOffset.getter(&CQXImage::GetImageOffset);
    ImageSize.setContainer(this);
    ImageSize.getter(&CQXImage::GetImageSize);
    FwSigned.setContainer(this);
    FwSigned.getter(&CQXImage::GetFwSigned);
    IsLoaderFile.setContainer(this);
    IsLoaderFile.getter(&CQXImage::GetIsLoaderFile);
    Storage.setContainer(this);
    Storage.getter(&CQXImage::GetStorage);
    Storage.setter(&CQXImage::SetStorage);
    ErrorCode.setContainer(this);
    ErrorCode.getter(&CQXImage::GetErrorCode);
}

CQXImage::~CQXImage() = default;

ENUM_OS_TYPE CQXImage::GetOsType()
{
    uint32_t value;
    std::memcpy(&value, m_header.deviceBlock + DEVICE_BLOCK_OS_TYPE, sizeof(value));
    return value;
}

uint16_t CQXImage::GetHeaderWord53()
{
    uint16_t value;
    std::memcpy(&value, m_header.deviceBlock + DEVICE_BLOCK_WORD53, sizeof(value));
    return value;
}

// pread rather than seek and fread: the flashing loop reads every piece at its own offset, and a stdio
// seek would refill its buffer from the block boundary before each one.
bool CQXImage::ReadAt(uint64_t position, size_t length, void *buffer)
{
    // Rejects positions that cannot be a signed off_t and ranges whose end would overflow.
    if (!m_file || position > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - position)
        return false;
    const int fd = fileno(m_file.get());
    auto *out = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        // Short reads continue from where they stopped; EINTR retries, while end of file (0) or
        // another error fails the whole read.
        ssize_t got = pread(fd, out, length, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        position += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

int CQXImage::Open(const std::string &path, bool checkMd5, long long start, long long size)
{
    // The earlier loader, file handle, header and trailer values are dropped before anything can
    // fail.
    m_boot.reset();
    m_file.reset();
    m_header = STRUCT_FIRMWARE_HEADER{};
    m_signed = false;
    m_extensionLength = 0;
    m_errorCode = 0;

    struct stat status;
    if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        return -1;
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Any path containing ".bin" after lowercasing is taken as a bare loader, e.g. "FW.BIN" or
    // "x.bin.img".
    m_isLoaderFile = lower.find(".bin") != std::string::npos;

    m_start = start < 0 ? 0 : static_cast<uint64_t>(start);
    m_file.reset(fopen(path.c_str(), "rb"));
    if (!m_file)
        return Fail(-3, IMAGE_ERR_OPEN);
    struct stat openStatus;
    if (fstat(fileno(m_file.get()), &openStatus) != 0)
        return Fail(-3, IMAGE_ERR_OPEN);
    uint64_t fileSize = static_cast<uint64_t>(openStatus.st_size);
    m_size = size < 0 ? fileSize : static_cast<uint64_t>(size);
    // A package range that leaves the file can never be read.
    if (m_start > fileSize || m_size > fileSize - m_start)
        return Fail(-3, IMAGE_ERR_READ);

    if (m_isLoaderFile) {
        m_loaderOffset = 0;
        // The whole range is the loader; sizes above 4 GiB are clamped, and LoadBoot's 64 MiB
        // limit then refuses them.
        m_loaderSize = m_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m_size);
        int result = LoadBoot();
        if (result != 0)
            return result;
        m_chipType = m_boot->ChipType;
        // The loader bytes are now in memory, so the file is closed; later nonempty ReadAt and
        // GetData calls on this object fail.
        m_file.reset();
        return 0;
    }

    if (m_size < sizeof(STRUCT_FIRMWARE_HEADER))
        return Fail(-4, IMAGE_ERR_TAG);
    if (!ReadAt(m_start, sizeof(m_header), &m_header))
        return Fail(-3, IMAGE_ERR_READ);
    if (std::memcmp(m_header.tag, "QXFW", 4) != 0)
        return Fail(-4, IMAGE_ERR_TAG);
    m_imageSize = m_header.imageSizeLow;
    // With the "HI" tag the device block carries bits 32..63 of the image size; e.g. low 0x10 and
    // high 1 give 0x100000010.
    if (std::memcmp(m_header.deviceBlock + DEVICE_BLOCK_SIZE_HIGH_TAG, "HI", 2) == 0) {
        uint32_t high;
        std::memcpy(&high, m_header.deviceBlock + DEVICE_BLOCK_SIZE_HIGH, sizeof(high));
        m_imageSize |= uint64_t(high) << 32;
    }
    uint64_t end = uint64_t(m_header.imageOffset) + m_imageSize;
    // The update image must end inside the package and leave room for the MD5 text.
    if (end > m_size || m_size < MD5_TEXT_BYTES)
        return Fail(-5, IMAGE_ERR_MD5);
    uint64_t trailer = m_size - end;
    // A trailer of 96 bytes or more marks a signed package: the MD5 text directly follows the
    // image and up to 512 bytes after it become the extension, e.g. a 160-byte trailer gives 128.
    // Otherwise the MD5 text is the package's last 32 bytes.
    if (trailer >= SIGNED_TRAILER_MIN_BYTES) {
        m_signed = true;
        m_extensionLength = static_cast<uint32_t>(std::min<uint64_t>(trailer - MD5_TEXT_BYTES, EXTENSION_MAX_BYTES));
        if (!ReadAt(m_start + end, MD5_TEXT_BYTES, m_md5Text) ||
            !ReadAt(m_start + end + MD5_TEXT_BYTES, m_extensionLength, m_extension))
            return Fail(-3, IMAGE_ERR_READ);
    } else if (!ReadAt(m_start + m_size - MD5_TEXT_BYTES, MD5_TEXT_BYTES, m_md5Text)) {
        return Fail(-3, IMAGE_ERR_READ);
    }
    // Terminates the 32 hex characters so the text can be used as a string.
    m_md5Text[MD5_TEXT_BYTES] = 0;
    // The digest covers the package from its start to the end of the image and must match the
    // stored text byte for byte, so stored uppercase hex fails.
    if (checkMd5 && !CheckMd5(end))
        return Fail(-5, IMAGE_ERR_MD5);
    m_chipType = m_header.chipType;
    m_loaderOffset = m_header.loaderOffset;
    m_loaderSize = m_header.loaderSize;
    m_storage = m_header.storage;
    return LoadBoot();
}

int CQXImage::LoadBoot()
{
    // The loader must lie inside the package range; a zero-size loader passes here and fails the
    // parse.
    if (uint64_t(m_loaderOffset) + m_loaderSize > m_size)
        return Fail(-6, IMAGE_ERR_LOADER_CRC);
    if (m_loaderSize > kMaxLoaderBytes)
        return Fail(-6, IMAGE_ERR_LOADER_TAG);
    // At least one byte is allocated; a zero-length CQXBoot makes ParseHeader answer -1, which the
    // default case returns as -6 without calling Fail.
    std::unique_ptr<uint8_t[]> data(new uint8_t[m_loaderSize ? m_loaderSize : 1]);
    if (m_loaderSize && !ReadAt(m_start + m_loaderOffset, m_loaderSize, data.get()))
        return Fail(-6, IMAGE_ERR_LOADER_CRC);
    m_boot = std::make_unique<CQXBoot>(std::move(data), m_loaderSize);
    switch (m_boot->ParseHeader()) {
    case 0:
        return 0;
    case -2:
        return Fail(-6, IMAGE_ERR_LOADER_CRC);
    case -3:
        return Fail(-6, IMAGE_ERR_LOADER_TAG);
    case -4:
        return Fail(-6, IMAGE_ERR_LOADER_MERGE);
    default:
        return -6;
    }
}

bool CQXImage::GetData(long long offset, size_t length, void *buffer)
{
    // Offsets count from the package start and are checked by subtraction so offset plus length
    // cannot overflow; a zero-length read inside the range succeeds without touching the file.
    if (offset < 0 || uint64_t(offset) > m_size || length > m_size - uint64_t(offset)) {
        m_errorCode = IMAGE_ERR_RANGE;
        return false;
    }
    if (length == 0)
        return true;
    if (!ReadAt(m_start + uint64_t(offset), length, buffer)) {
        m_errorCode = IMAGE_ERR_READ;
        return false;
    }
    return true;
}

bool CQXImage::CheckMd5(uint64_t end)
{
    if (!m_file || end > m_size)
        return false;
    CMD5Checksum md5;
    std::string digest = md5.DigestRange(m_file.get(), end, m_start);
    // DigestRange returns an empty string when seeking or reading fails, which the size test turns
    // into a mismatch.
    return digest.size() == MD5_TEXT_BYTES && std::memcmp(digest.data(), m_md5Text, MD5_TEXT_BYTES) == 0;
}

uint32_t CQXImage::GetExtension(const char *&md5Text, const uint8_t *&extension)
{
    md5Text = m_md5Text;
    extension = m_extension;
    return m_extensionLength;
}

const uint8_t *CQXImage::GetDeviceBlock(uint32_t &length)
{
    length = DEVICE_BLOCK_BYTES;
    return m_header.deviceBlock;
}

uint64_t update_item_position(CQXImage &image, const STRUCT_UPDATE_ITEM_RECORD &item)
{
    uint64_t offset = item.dataOffsetLow;
    if (item.offsetHighTag == 'H')
        offset |= uint64_t(item.offsetHigh) << 32;
    // Item offsets count from the update image, so adding ImageOffset gives a package-relative
    // position for GetData; e.g. image offset 0x800, low 0x1000 and high 1 with tag 'H' give
    // 0x100001800.
    return uint64_t(static_cast<uint32_t>(image.ImageOffset)) + offset;
}

uint64_t update_item_size(const STRUCT_UPDATE_ITEM_RECORD &item)
{
    uint64_t size = item.dataSizeLow;
    if (item.sizeHighTag == 'H')
        size |= uint64_t(item.sizeHigh) << 32;
    return size;
}
