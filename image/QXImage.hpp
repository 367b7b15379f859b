// A firmware package (or a plain loader file): header, trailer, its loader, and item data on demand.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Property.hpp"
#include "QXTypes.hpp"
#include "base/ScopedFile.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/QXBoot.hpp"

// ErrorCode values.
enum : int {
    IMAGE_ERR_OPEN = 201,
    IMAGE_ERR_READ = 202,
    IMAGE_ERR_TAG = 203,
    IMAGE_ERR_MD5 = 204,
    IMAGE_ERR_RANGE = 206,
    IMAGE_ERR_LOADER_CRC = 208,
    IMAGE_ERR_LOADER_TAG = 209,
    IMAGE_ERR_LOADER_MERGE = 210,
};

class CQXImage {
public:
    CQXImage();
    ~CQXImage();
    CQXImage(const CQXImage &) = delete;
    CQXImage &operator=(const CQXImage &) = delete;

    property<CQXImage, uint32_t, 1> Version;
    property<CQXImage, uint32_t, 1> Version2;
    property<CQXImage, STRUCT_QXTIME, 1> ReleaseTime;
    property<CQXImage, ENUM_QXDEVICE_TYPE, 1> ChipType;
    property<CQXImage, ENUM_OS_TYPE, 1> OsType;
    property<CQXImage, uint16_t, 1> HeaderWord53;
    property<CQXImage, uint32_t, 1> LoaderOffset;
    property<CQXImage, uint32_t, 1> LoaderSize;
    property<CQXImage, uint32_t, 1> ImageOffset;
    property<CQXImage, uint64_t, 1> ImageSize;
    property<CQXImage, bool, 1> FwSigned;
    property<CQXImage, bool, 1> IsLoaderFile;
    property<CQXImage, uint32_t, 3> Storage;
    property<CQXImage, int, 1> ErrorCode;

    // start -1 means 0, size -1 the file's size. 0 success; -1 no such file; -3 cannot open or the range
    // lies outside the file (201/202); -4 wrong tag (203); -5 MD5 mismatch or truncated package (204);
    // -6 the loader is bad (208 CRC or outside the package, 209 tag or too large, 210 merge version).
    int Open(const std::string &path, bool checkMd5, long long start = -1, long long size = -1);
    // Reads `length` bytes at package start + offset; never past the package size (206), 202 on a short read.
    bool GetData(long long offset, size_t length, void *buffer);
    // MD5 of the first `end` package bytes against the stored MD5 text.
    bool CheckMd5(uint64_t end);
    // Length of the extension data; the stored MD5 text (32 characters) and the extension data.
    uint32_t GetExtension(const char *&md5Text, const uint8_t *&extension);
    const uint8_t *GetDeviceBlock(uint32_t &length);
    // The package's loader; null before a successful Open.
    CQXBoot *Boot() { return m_boot.get(); }
    // Package size (the loader size for a plain loader file).
    uint64_t PackageSize() const { return m_size; }
    // The open package file's descriptor, -1 before a successful Open; extraction compares outputs with it.
    int FileDescriptor() const { return m_file ? fileno(m_file.get()) : -1; }

private:
    uint32_t GetVersion() { return m_header.version; }
    uint32_t GetVersion2() { return m_header.version2; }
    STRUCT_QXTIME GetReleaseTime() { return m_header.releaseTime; }
    ENUM_QXDEVICE_TYPE GetChipType() { return m_chipType; }
    ENUM_OS_TYPE GetOsType();
    uint16_t GetHeaderWord53();
    uint32_t GetLoaderOffset() { return m_loaderOffset; }
    uint32_t GetLoaderSize() { return m_loaderSize; }
    uint32_t GetImageOffset() { return m_header.imageOffset; }
    uint64_t GetImageSize() { return m_imageSize; }
    bool GetFwSigned() { return m_signed; }
    bool GetIsLoaderFile() { return m_isLoaderFile; }
    uint32_t GetStorage() { return m_storage; }
    void SetStorage(uint32_t storage) { m_storage = storage; }
    int GetErrorCode() { return m_errorCode; }

    int Fail(int result, int code)
    {
        m_errorCode = code;
        return result;
    }
    bool ReadAt(uint64_t position, size_t length, void *buffer);
    int LoadBoot();

    ScopedFile m_file;
    uint64_t m_start = 0;
    uint64_t m_size = 0;
    STRUCT_FIRMWARE_HEADER m_header{};
    ENUM_QXDEVICE_TYPE m_chipType = 0;
    uint32_t m_loaderOffset = 0;
    uint32_t m_loaderSize = 0;
    uint64_t m_imageSize = 0;
    bool m_signed = false;
    bool m_isLoaderFile = false;
    uint32_t m_storage = 0;
    int m_errorCode = 0;
    char m_md5Text[MD5_TEXT_BYTES + 1] = {};
    uint8_t m_extension[EXTENSION_MAX_BYTES] = {};
    uint32_t m_extensionLength = 0;
    std::unique_ptr<CQXBoot> m_boot;
};

// Position (from the package start) and size of an update image item, with their high parts.
uint64_t update_item_position(CQXImage &image, const STRUCT_UPDATE_ITEM_RECORD &item);
uint64_t update_item_size(const STRUCT_UPDATE_ITEM_RECORD &item);
