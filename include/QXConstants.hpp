// Build-time constants shared by several subsystems. Each group keeps its own section.
#pragma once
#include <cstdint>

// ---- Scrambling key -------------------------------------------------------------------------
// The fixed RC4 key for IDBlock sectors and loader code kept on flash. The device's boot code
// unscrambles with the same key, so it must never change once devices are in the field.
inline constexpr uint8_t QX_RC4_KEY[16] = {0x5A, 0x3C, 0x71, 0xE2, 0x09, 0xB4, 0x6D, 0x18,
                                           0xC7, 0x42, 0x9F, 0x2B, 0x86, 0xD0, 0x35, 0xEA};

// ---- USB identity tables --------------------------------------------------------------------
// Which USB devices are ours and what they are. Built-in rows sit under the open test vendor ID;
// boards with other IDs are added through qxusb_id / msc_id in config.ini.
struct QX_DOWNLOAD_ID_ROW {
    uint16_t vendorId;
    uint16_t productId;
    uint32_t deviceType;
};
struct QX_MSC_ID_ROW {
    uint16_t vendorId;
    uint16_t productId;
};

inline constexpr uint16_t QX_MAKER_VENDOR_ID = 0x1209;
// The camera-mode product: listed with the mass-storage rows, switched by a class request.
inline constexpr uint16_t QX_CAMERA_PRODUCT_ID = 0x00A5;

// Mask-ROM and loader mode (the same IDs in both; bcdUSB bit 0 tells the modes apart).
inline constexpr QX_DOWNLOAD_ID_ROW QX_DOWNLOAD_ID_ROWS[14] = {
    {0x1209, 0x0110, 0x20}, {0x1209, 0x0111, 0x21}, {0x1209, 0x0112, 0x22}, {0x1209, 0x0113, 0x30},
    {0x1209, 0x0114, 0x31}, {0x1209, 0x0115, 0x32}, {0x1209, 0x0116, 0x40}, {0x1209, 0x0117, 0x41},
    {0x1209, 0x0118, 0x42}, {0x1209, 0x0119, 0x50}, {0x1209, 0x011A, 0x51}, {0x1209, 0x011B, 0x60},
    {0x1209, 0x011C, 0x61}, {0x1209, 0x011D, 0x70},
};

// Mass-storage firmware of our boards, the camera-mode product last.
inline constexpr QX_MSC_ID_ROW QX_MSC_ID_ROWS[6] = {
    {0x1209, 0x00A0}, {0x1209, 0x00A1}, {0x1209, 0x00A2},
    {0x1209, 0x00A3}, {0x1209, 0x00A4}, {0x1209, QX_CAMERA_PRODUCT_ID},
};

// ---- Chip codes -----------------------------------------------------------------------------
// A device names its chip with a four-character code in the first four bytes of its chip
// information. Packages built for the chip carry either that code or the device type of the
// chip's USB ID row; this table turns the code into the type. The tag's first character is the
// top byte of the code, the way package headers show chip types.
struct QX_CHIP_CODE_ROW {
    uint32_t chipCode;
    uint32_t deviceType;
};

constexpr uint32_t qx_chip_tag(const char (&tag)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 8 | static_cast<uint8_t>(tag[3]);
}

// Tried in order; the first equal code gives the type.
inline constexpr QX_CHIP_CODE_ROW QX_CHIP_CODE_ROWS[14] = {
    {qx_chip_tag("ZT20"), 0x20}, {qx_chip_tag("ZT21"), 0x21}, {qx_chip_tag("ZT22"), 0x22},
    {qx_chip_tag("ZT30"), 0x30}, {qx_chip_tag("ZT31"), 0x31}, {qx_chip_tag("ZT32"), 0x32},
    {qx_chip_tag("ZT40"), 0x40}, {qx_chip_tag("ZT41"), 0x41}, {qx_chip_tag("ZT42"), 0x42},
    {qx_chip_tag("ZT50"), 0x50}, {qx_chip_tag("ZT51"), 0x51}, {qx_chip_tag("ZT60"), 0x60},
    {qx_chip_tag("ZT61"), 0x61}, {qx_chip_tag("ZT70"), 0x70},
};

// The family name "Support Type:" shows for each older chip type; newer types show their code.
struct QX_CHIP_FAMILY_ROW {
    uint32_t deviceType;
    const char *name;
};
inline constexpr QX_CHIP_FAMILY_ROW QX_CHIP_FAMILY_ROWS[14] = {
    {0x20, "ZT20"}, {0x21, "ZT21"}, {0x22, "ZT22"}, {0x30, "ZT30"}, {0x31, "ZT31"}, {0x32, "ZT32"}, {0x40, "ZT40"},
    {0x41, "ZT41"}, {0x42, "ZT42"}, {0x50, "ZT50"}, {0x51, "ZT51"}, {0x60, "ZT60"}, {0x61, "ZT61"}, {0x70, "ZT70"},
};

// Chip types no step list is built for: their boot code cannot take an IDBlock written by the host.
inline constexpr uint32_t QX_STEP_REFUSED_CHIP_TYPES[3] = {0x30, 0x31, 0x262D};
