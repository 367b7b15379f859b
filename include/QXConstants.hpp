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
