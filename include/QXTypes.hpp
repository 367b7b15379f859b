// Structures and enumerations shared by every subsystem.
#pragma once
#include <cstdint>

struct libusb_device;

enum ENUM_QXUSB_TYPE : uint32_t {
    QXUSB_NONE = 0,
    QXUSB_MASKROM = 1,
    QXUSB_LOADER = 2,
    QXUSB_MSC = 4,
};

enum ENUM_USB_SPEED : uint32_t {
    USB_SPEED_LOW = 0,
    USB_SPEED_FULL = 1,
    USB_SPEED_HIGH = 2,
    USB_SPEED_SUPER = 3,
};

// Chip type code as carried in loader and firmware headers.
typedef uint32_t ENUM_QXDEVICE_TYPE;
// Operating-system type of a firmware package.
typedef uint32_t ENUM_OS_TYPE;

// How the misc partition is modified during image download.
typedef uint32_t ENUM_MISC_MODIFY_FLAG;

struct STRUCT_QXUSB_DEVICE {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t bcdUsb;
    uint32_t locationId;
    ENUM_QXUSB_TYPE usbType;
    ENUM_QXDEVICE_TYPE deviceType;
    ENUM_USB_SPEED usbSpeed;
    libusb_device *usbDevice;
    char serialNumber[60];
    char descriptorText[60];
    // The kernel's name of the port path, "1-3.2" (bus, then every port, in full); empty when the
    // library gives no port numbers. Unlike locationId it names ports above 15 apart.
    char usbPath[32];
};

#pragma pack(push, 1)
struct STRUCT_QXTIME {
    uint16_t usYear;
    uint8_t ucMonth;
    uint8_t ucDay;
    uint8_t ucHour;
    uint8_t ucMinute;
    uint8_t ucSecond;
};
#pragma pack(pop)
static_assert(sizeof(STRUCT_QXTIME) == 7);

struct STRUCT_CONFIG_ITEM {
    char itemName[21];
    char itemValue[257];
};

struct STRUCT_PARAM_ITEM {
    char name[32];
    uint32_t offset;
    uint32_t size;
};

// Flash geometry as the device reports it; block-to-sector conversions use blockSectors.
struct STRUCT_FLASH_INFO {
    char manufacturerName[8];
    uint32_t flashSize;      // sectors
    uint16_t blockSize;      // sectors
    uint8_t pageSize;        // sectors
    uint8_t pageUsedSectors;
    uint32_t flashSizeMB;
    uint16_t blockSizeKB;
    uint32_t pageSizeKB;
    uint32_t blockSectors;
    uint32_t lbaSizeFactor;
    uint32_t blockCount;     // blocks of every chip select
    uint8_t eccBits;
    uint8_t accessTime;
    uint8_t csMask;          // bit n: chip select n has flash
    uint16_t idbSectorsPerBlock;
};

enum ENUM_CALL_STEP : int {
    CALL_FIRST = 0,
    CALL_MIDDLE = 1,
    CALL_LAST = 2,
};

enum ENUM_PROGRESS_PROMPT : int {
    TESTDEVICE_PROGRESS = 0,
    DOWNLOADIMAGE_PROGRESS = 1,
    CHECKIMAGE_PROGRESS = 2,
    TAGBADBLOCK_PROGRESS = 3,
    TESTBLOCK_PROGRESS = 4,
    ERASEFLASH_PROGRESS = 5,
    ERASESYSTEM_PROGRESS = 6,
    LOWERFORMAT_PROGRESS = 7,
    ERASEUSERDATA_PROGRESS = 8,
};

enum ENUM_UPGRADE_PROMPT : int {
    DOWNLOADBOOT_START = 1, DOWNLOADBOOT_FAIL, DOWNLOADBOOT_SUCCESS,
    DOWNLOADIDB_START, DOWNLOADIDB_FAIL, DOWNLOADIDB_SUCCESS,
    DOWNLOADFIRMWARE_START, DOWNLOADFIRMWARE_FAIL, DOWNLOADFIRMWARE_SUCCESS,
    TESTDEVICE_START, TESTDEVICE_FAIL, TESTDEVICE_SUCCESS,
    RESETDEVICE_START, RESETDEVICE_FAIL, RESETDEVICE_SUCCESS,
    WAITMSC_START = 22, WAITMSC_FAIL, WAITMSC_SUCCESS,
    WAITLOADER_START, WAITLOADER_FAIL, WAITLOADER_SUCCESS,
    WAITMASKROM_START, WAITMASKROM_FAIL, WAITMASKROM_SUCCESS,
    ERASEIDB_START, ERASEIDB_FAIL, ERASEIDB_SUCCESS,
    SWITCHMSC_START, SWITCHMSC_FAIL, SWITCHMSC_SUCCESS,
    CHECKCHIP_START, CHECKCHIP_FAIL, CHECKCHIP_SUCCESS,
    PREPAREIDB_START, PREPAREIDB_FAIL, PREPAREIDB_SUCCESS,
    ERASEFLASH_START = 55, ERASEFLASH_FAIL, ERASEFLASH_SUCCESS,
    GETBLOCKSTATE_START, GETBLOCKSTATE_FAIL, GETBLOCKSTATE_SUCCESS,
    GETFLASHINFO_START, GETFLASHINFO_FAIL, GETFLASHINFO_SUCCESS,
    LOWERFORMAT_START = 85, LOWERFORMAT_FAIL, LOWERFORMAT_SUCCESS,
    SWITCHUSB3_START = 142, SWITCHUSB3_FAIL, SWITCHUSB3_SUCCESS,
};

typedef void (*ProgressPromptCB)(unsigned int locationId, ENUM_PROGRESS_PROMPT kind, long long total,
                                 long long current, ENUM_CALL_STEP phase);
typedef void (*UpgradePromptCB)(unsigned int locationId, ENUM_UPGRADE_PROMPT prompt, unsigned int extra);

// Transport result codes.
enum : int {
    ERR_SUCCESS = 0,
    ERR_CMD_OR_DATA_OUT = -3,
    ERR_DATA_IN_OR_STATUS = -4,
    ERR_CSW_WRONG = -5,
    ERR_DEVICE_FAILED = -6,
    ERR_DEVICE_FAILED_2 = -7,
    ERR_DEVICE_FAILED_3 = -8,
    ERR_OUT_OF_RANGE = -9,
    ERR_NOT_ALLOWED_IN_MODE = -10,
    ERR_NOT_SUPPORTED = -11,
    ERR_CONTROL_FAILED = -12,
    ERR_DEVICE_FAILED_4 = -14,
};

// Storage codes: one bit of the 32-bit storage mask per medium.
enum : uint32_t {
    STORAGE_FLASH = 0x001,
    STORAGE_EMMC = 0x002,
    STORAGE_SD = 0x004,
    STORAGE_SD1 = 0x008,
    STORAGE_RAM = 0x040,
    STORAGE_USB = 0x080,
    STORAGE_SPINAND = 0x100,
    STORAGE_SPINOR = 0x200,
    STORAGE_SATA = 0x400,
    STORAGE_PCIE = 0x800,
};

#define SECTOR_SIZE 512
