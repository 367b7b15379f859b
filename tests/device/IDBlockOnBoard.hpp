// Virtual boards for the IDBlock tests: loaders and packages from the builder, the storage read
// back the way the placement lays the copies out, and the checks of the sector tables.
#pragma once
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/ByteOrder.hpp"
#include "device/DeviceOnBoard.hpp"
#include "device/IDBlockLayout.hpp"
#include "image/Checksum.hpp"
#include "image/QXImage.hpp"
#include "tools/pack/PackBuilder.hpp"


// One sector's data bytes.
inline constexpr size_t kSector = 512;
// A raw NAND sector: 512 data bytes plus 16 spare bytes.
inline constexpr size_t kRaw = 528;

// The i / 251 term shifts the values so the pattern does not repeat every 256 bytes.
inline std::vector<uint8_t> bytes_of(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return bytes;
}

// Applying Rc4Scramble to a scrambled sector restores it, so this returns the sector's plain
// bytes.
inline std::vector<uint8_t> plain(const uint8_t *sector)
{
    std::vector<uint8_t> copy(sector, sector + kSector);
    Rc4Scramble(copy.data(), kSector);
    return copy;
}

// The parts of the loader the IDBlock carries.
struct LoaderParts {
    // 4096 bytes take 8 sectors and 100000 bytes take 196, so the loader region is 204 sectors.
    std::vector<uint8_t> data = bytes_of(4096, 1);    // D = 8
    std::vector<uint8_t> code = bytes_of(100000, 2);  // C = 196
};

// The literal's terminating NUL is not part of the serial. Users take sizeof - 1, which is 13
// bytes.
inline const uint8_t kSerial[] = "SN-0001-BOARD";
inline const uint8_t kFieldA[6] = {1, 2, 3, 4, 5, 6};
inline const uint8_t kFieldB[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
inline const uint8_t kField15[15] = {'F', 'I', 'F', 'T', 'E', 'E', 'N', '-', 'B', 'Y', 'T', 'E', 'S', '!', '!'};

// The identifier is 28 seeded bytes plus their CRC-16/CCITT-FALSE, so it passes the identifier
// check.
inline std::array<uint8_t, 30> identifier(uint8_t seed)
{
    std::array<uint8_t, 30> id{};
    for (int i = 0; i < 28; ++i)
        id[i] = static_cast<uint8_t>(seed + i);
    put_le16(id.data() + 28, Crc16CcittFalse(id.data(), 28));
    return id;
}


class IDBlockOnBoard : public DeviceOnBoard {
protected:
    // Version 0x01020304 shows up as 0x0304 in sector 1, and the release time as BCD 0x2023 and
    // 0x0905. The new form uses the same 2048, 3000 and 1 byte entry sizes as the layout test. The
    // classic form can leave out the code entry.
    static std::vector<uint8_t> LoaderBytes(const LoaderParts &parts = {}, bool newForm = false, bool withCode = true)
    {
        zenpack::LoaderSpec spec;
        spec.version = 0x01020304;
        spec.releaseTime = {2023, 9, 5, 10, 11, 12};
        spec.codeRc4Off = true;
        spec.entries = {{ENTRY_471, "ddr", bytes_of(300, 3), 0}, {ENTRY_472, "usb", bytes_of(500, 4), 0}};
        if (newForm) {
            spec.entries.push_back({ENTRY_LOADER, "FlashBoot", bytes_of(2048, 6), 0});
            spec.entries.push_back({ENTRY_LOADER, "FlashHead", bytes_of(3000, 5), 0});
            spec.entries.push_back({ENTRY_LOADER, "FlashData", bytes_of(1, 7), 0});
        } else {
            spec.entries.push_back({ENTRY_LOADER, "FlashData", parts.data, 0});
            if (withCode)
                spec.entries.push_back({ENTRY_LOADER, "FlashBoot", parts.code, 0});
        }
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
        return bytes;
    }

    // Each image is held by a unique_ptr in m_images, so the returned reference stays valid as
    // more images are added.
    CQXImage &OpenImage(const std::string &path)
    {
        m_images.push_back(std::make_unique<CQXImage>());
        EXPECT_EQ(m_images.back()->Open(path, false), 0) << path;
        return *m_images.back();
    }

    CQXImage &Loader(const LoaderParts &parts = {}, bool newForm = false, bool withCode = true)
    {
        auto bytes = LoaderBytes(parts, newForm, withCode);
        // Naming the file by the image count gives each loader its own file.
        std::string path = dir.file("loader" + std::to_string(m_images.size()) + ".bin");
        testsupport::write_file(path, std::string(bytes.begin(), bytes.end()));
        return OpenImage(path);
    }

    // A firmware package around the loader; the items as given.
    CQXImage &Package(const std::vector<zenpack::ItemSpec> &items, uint16_t word53 = 0, const LoaderParts &parts = {})
    {
        zenpack::FirmwareSpec firmware;
        firmware.loader = LoaderBytes(parts);
        firmware.items = items;
        firmware.headerWord53 = word53;
        std::string path = dir.file("update" + std::to_string(m_images.size()) + ".img");
        std::string error;
        EXPECT_TRUE(zenpack::build_firmware(firmware, path, error)) << error;
        return OpenImage(path);
    }

    // A device object ready for the IDBlock steps of an operation of the kind.
    std::unique_ptr<CQXAndroidDevice> Ready(CQXImage &loader, uint32_t kind = 1, uint32_t location = 0x12)
    {
        auto device = Open(location, &loader);
        EXPECT_TRUE(device->GetFlashInfo());
        EXPECT_TRUE(device->ReadCapability());
        device->OperationKind = kind;
        return device;
    }

    static void SetVendor(CQXAndroidDevice &device, uint8_t uidSeed)
    {
        device.VendorSn = kSerial;
        // The length excludes the literal's NUL.
        device.VendorSnLength = sizeof(kSerial) - 1;
        device.VendorAddrA = kFieldA;
        device.VendorAddrB = kFieldB;
        device.VendorField15 = kField15;
        auto uid = identifier(uidSeed);
        device.VendorUid = uid.data();
    }

    // Prepares and writes; the flag DownloadIDBlock reports.
    bool Write(CQXAndroidDevice &device, int prepared = 0, int written = 0)
    {
        bool noIdb = false, direct = false;
        EXPECT_EQ(device.PrepareIDB(noIdb), prepared);
        EXPECT_EQ(device.DownloadIDBlock(direct), written);
        return direct;
    }

    // Data bytes of one NAND copy at the block, laid out as the placement does.
    static std::vector<uint8_t> NandCopy(vdev::Board &board, uint32_t block, uint32_t sectors, std::vector<uint8_t> *spare = nullptr)
    {
        auto &storage = board.storage(0);
        const uint32_t bs = storage.config().blockSectors;
        std::vector<uint8_t> data(sectors * kSector);
        std::vector<uint8_t> raw(kRaw);
        for (uint32_t s = 0; s < sectors; ++s) {
            EXPECT_TRUE(storage.readSectors(block * bs + s / bs * bs + s % bs, 1, kRaw, raw.data()));
            std::memcpy(&data[s * kSector], raw.data(), kSector);
            if (spare)
                spare->insert(spare->end(), raw.begin() + kSector, raw.end());
        }
        return data;
    }
    static std::vector<uint8_t> Lbas(vdev::Board &board, uint32_t lba, uint32_t count)
    {
        std::vector<uint8_t> data(count * kSector);
        EXPECT_TRUE(board.storage(0).readLba(lba, count, data.data()));
        return data;
    }
    // Only the block's first four raw sectors, spare included, are checked for all 0xFF.
    static bool BlockErased(vdev::Board &board, uint32_t block)
    {
        std::vector<uint8_t> raw(4 * kRaw);
        board.storage(0).readSectors(block * board.storage(0).config().blockSectors, 4, kRaw, raw.data());
        return std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0xFF; });
    }

    // The classic IDBlock against its tables: headers, checksums, the loader parts and the raw copy.
    static void CheckClassic(vdev::Board &board, const std::vector<uint8_t> &image, const LoaderParts &parts,
                             bool nand, const std::vector<uint16_t> &blocks = {})
    {
        const auto &config = board.storage(0).config();
        // The image needs 212 sectors: 4 header, 8 data, 196 code and 4 for the raw copy.
        ASSERT_GE(image.size(), 212 * kSector);
        auto s0 = plain(&image[0]);
        const uint8_t *s1 = &image[kSector];
        auto s2 = plain(&image[2 * kSector]);
        auto s3 = plain(&image[3 * kSector]);
        EXPECT_EQ(get_le32(&s0[0]), 0x0FF0AA55u);
        EXPECT_EQ(get_le32(&s0[8]), 1u);
        EXPECT_EQ(get_le16(&s0[12]), 4);
        EXPECT_EQ(get_le16(&s0[506]), 8);
        EXPECT_EQ(get_le16(&s0[508]), 204);
        EXPECT_EQ(std::memcmp(s1 + 10, "QX28", 4), 0);
        if (nand) {
            // Without a block list, the last block is taken as 4.
            uint16_t last = blocks.empty() ? 4 : blocks[4];
            EXPECT_EQ(get_le16(s1), idblock::reserved_blocks_word(last));
            EXPECT_EQ(get_le16(s1 + 18), 0x2023);
            EXPECT_EQ(get_le16(s1 + 20), 0x0905);
            EXPECT_EQ(get_le16(s1 + 22), 0x0304);
            EXPECT_EQ(get_le16(s1 + 96), 208);
            EXPECT_EQ(get_le16(s1 + 98), 1);
            // The flash size is the board's LBA sector count rounded down to a multiple of 2048.
            EXPECT_EQ(get_le32(s1 + 484), board.storage(0).lbaSectors() >> 11 << 11);
            EXPECT_EQ(s1[489], config.accessTime);
            EXPECT_EQ(get_le16(s1 + 490), config.blockSectors);
            EXPECT_EQ(s1[492], config.pageSectors);
            EXPECT_EQ(s1[493], config.eccBits);
            for (size_t i = 0; i < blocks.size(); ++i)
                EXPECT_EQ(get_le16(s1 + 502 + 2 * i), blocks[i]) << i;
        } else {
            EXPECT_EQ(get_le16(s1), 12);
            EXPECT_EQ(get_le16(s1 + 18), 0);
        }
        EXPECT_EQ(get_le16(&s2[0]), 16);
        EXPECT_EQ(std::memcmp(&s2[491], "VC", 3), 0);
        EXPECT_EQ(std::memcmp(&s2[506], "CRC", 4), 0);
        EXPECT_EQ(get_le16(&s2[494]), Crc16Xmodem(s0.data(), kSector));
        EXPECT_EQ(get_le16(&s2[496]), Crc16Xmodem(s1, kSector));
        EXPECT_EQ(get_le16(&s2[510]), Crc16Xmodem(s3.data(), kSector));
        // The CRC-32 covers the 204 loader sectors as stored.
        EXPECT_EQ(get_le32(&s2[498]), Crc32Boot(&image[4 * kSector], 204 * kSector));

        // Whole 512-byte units are scrambled one key stream each; the code's last 160 bytes stay plain.
        std::vector<uint8_t> data(&image[4 * kSector], &image[4 * kSector] + parts.data.size());
        std::vector<uint8_t> code(&image[12 * kSector], &image[12 * kSector] + parts.code.size());
        // 100000 bytes are 195 whole units (99840 bytes) plus a 160-byte tail that stays plain.
        EXPECT_EQ(std::memcmp(&code[99840], &parts.code[99840], 160), 0);
        idblock::scramble_units(data.data(), data.size());
        idblock::scramble_units(code.data(), code.size());
        EXPECT_EQ(data, parts.data);
        EXPECT_EQ(code, parts.code);
        // Zeros run from the end of the code up to sector 208, which is 4 + 8 + 196.
        EXPECT_TRUE(std::all_of(&image[12 * kSector] + parts.code.size(), &image[208 * kSector],
                                [](uint8_t b) { return b == 0; }));
        // The raw flash information: the board's 11-byte record in a whole sector.
        // The page byte reaches the host split into page size and used sectors.
        auto info = board.storage(0).flashInfo();
        EXPECT_EQ(std::memcmp(&image[208 * kSector], info.data(), 6), 0);
        // Only the low nibble of the board's byte 6 is written.
        EXPECT_EQ(image[208 * kSector + 6], info[6] & 0x0F);
        EXPECT_EQ(std::memcmp(&image[208 * kSector + 7], &info[7], 4), 0);
        EXPECT_TRUE(std::all_of(&image[208 * kSector + 11], &image[209 * kSector], [](uint8_t b) { return b == 0; }));
    }

    static void CheckVendor(const std::vector<uint8_t> &image, uint8_t uidSeed)
    {
        // Sector 3 is scrambled in the image, so it is restored before the fields are compared at
        // the offsets the layout tests use.
        auto s3 = plain(&image[3 * kSector]);
        EXPECT_EQ(get_le16(&s3[0]), sizeof(kSerial) - 1);
        EXPECT_EQ(std::memcmp(&s3[2], kSerial, sizeof(kSerial) - 1), 0);
        EXPECT_EQ(s3[451], 15);
        EXPECT_EQ(std::memcmp(&s3[452], kField15, 15), 0);
        EXPECT_EQ(s3[467], 30);
        EXPECT_EQ(std::memcmp(&s3[468], identifier(uidSeed).data(), 30), 0);
        EXPECT_EQ(s3[498], 6);
        EXPECT_EQ(std::memcmp(&s3[499], kFieldA, 6), 0);
        EXPECT_EQ(s3[505], 6);
        EXPECT_EQ(std::memcmp(&s3[506], kFieldB, 6), 0);
    }

    // Lets the board re-enumerate after a reset and reports the mode it came back in.
    vdev::BoardMode AfterReset(CQXAndroidDevice &device, vdev::Board &board)
    {
        // The 2000 ms advance of the USB clock gives the board time to come back before its mode
        // is read.
        EXPECT_TRUE(device.ResetDevice(0));
        usb.advanceMs(2000);
        return board.mode();
    }

    // Owns every image opened through OpenImage for the test's lifetime.
    std::vector<std::unique_ptr<CQXImage>> m_images;
};

