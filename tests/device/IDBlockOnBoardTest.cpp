// The IDBlock written to virtual boards: the storage afterwards holds the copies where the placement
// puts them, byte for byte, the vendor sector survives rewrites and erases, and a board boots what
// was written.
#include "device/IDBlockOnBoard.hpp"

using namespace testsupport;

// Traces the default eMMC placement. The loader parts make 212 IDBlock sectors. The first copy
// starts at LBA 64 and the second 1024 sectors later at 1088, so the end LBA is 1088 + 212 = 1300.
TEST_F(IDBlockOnBoard, EmmcCopiesAtTheDefaultLbasAndTheBoardBootsThem)
{
    vdev::Board &board = Add("port=1-2,mode=maskrom-loaded,storage=emmc,size=8M");
    LoaderParts parts;
    CQXImage &loader = Loader(parts);
    auto device = Ready(loader);
    // The LBA reads below only hold when the device writes by direct LBA, so the test stops here
    // otherwise.
    ASSERT_TRUE(device->DirectLba);
    // 0x40 is the value CheckVendor later looks for in the first copy's vendor sector.
    SetVendor(*device, 0x40);
    EXPECT_TRUE(Write(*device));
    EXPECT_EQ(device->IdbSectors(), 212u);
    EXPECT_EQ(static_cast<uint32_t>(device->IdbEndLba), 1088u + 212);
    EXPECT_TRUE(device->UidWritten);
    // Both copies are read back whole and must match byte for byte.
    auto first = Lbas(board, 64, 212);
    EXPECT_EQ(first, Lbas(board, 1088, 212));
    CheckClassic(board, first, parts, false);
    CheckVendor(first, 0x40);
    // The 64 sectors ahead of the first copy must stay zero, which shows the write starts exactly
    // at 64 and touches nothing before it.
    auto around = Lbas(board, 0, 64);
    EXPECT_TRUE(std::all_of(around.begin(), around.end(), [](uint8_t b) { return b == 0; }));
    // Two code-15 commands for two copies, so each 212-sector copy goes out in a single command.
    EXPECT_EQ(Commands("15").size(), 2u);
    // Resetting the board and finding it in loader mode shows the copies boot, not just that they
    // were stored.
    EXPECT_EQ(AfterReset(*device, board), vdev::BoardMode::Loader);
}

TEST_F(IDBlockOnBoard, DirectLayoutsOnBlockLbaAndNor)
{
    // Each case lists the expected start LBA of every copy, the sector count each copy's write
    // covers and the end LBA. The data and code byte counts set the IDBlock size.
    struct Case {
        const char *spec;
        bool norSingle;
        uint32_t dataBytes, codeBytes;
        std::vector<uint32_t> firsts;
        uint32_t length, end;
    } cases[] = {
        // 300 sectors in 1024-sector blocks: one block per copy from the LBA of block 1.
        {"storage=emmc,size=8M,block_sectors=1024,capability=5B 1A", false, 2048, 147456, {1024, 2048}, 1024, 3072},
        {"storage=nor,size=8M", false, 4096, 100000, {64, 1152}, 212, 1152 + 212},
        {"storage=nor,size=8M", true, 4096, 100000, {64}, 212, 64 + 212},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        // Clearing the trace makes Commands("15") count only this case's writes, not those of
        // earlier cases.
        usb.trace().clear();
        // The case's index in the array gives each board its own port (1-3, 1-4, 1-5), and the
        // same index gives it its own location below.
        vdev::Board &board = Add(std::string("port=1-") + std::to_string(3 + (&c - cases)) + ",mode=maskrom-loaded," + c.spec);
        LoaderParts parts;
        parts.data = bytes_of(c.dataBytes, 9);
        parts.code = bytes_of(c.codeBytes, 8);
        auto device = Ready(Loader(parts), 1, 0x13 + static_cast<uint32_t>(&c - cases));
        // Only the third case asks for a single NOR copy, so it expects one write and an end at 64
        // + 212.
        device->NorSingleIdb = c.norSingle;
        EXPECT_TRUE(Write(*device));
        EXPECT_EQ(static_cast<uint32_t>(device->IdbEndLba), c.end);
        auto writes = Commands("15");
        // One code-15 command per expected copy. The ASSERT stops the case before writes[k] could
        // be indexed past the end.
        ASSERT_EQ(writes.size(), c.firsts.size());
        std::vector<uint8_t> copy = Lbas(board, c.firsts[0], c.length);
        for (size_t k = 0; k < c.firsts.size(); ++k) {
            char expected[32];
            // The command block carries the start LBA as 8 hex digits, two zero digits and the
            // length as 4. For the block-LBA case, 1024 and 1024 give "00000400000400".
            snprintf(expected, sizeof(expected), "%08x00%04x", c.firsts[k], c.length);
            EXPECT_EQ(command_block(writes[k]).substr(4, 14), expected);
            EXPECT_EQ(Lbas(board, c.firsts[k], c.length), copy);
        }
        // Sector 0 of the first copy, read through plain, holds the fixed tag at its start. At
        // byte 508 it holds the combined sector count of the data and code parts.
        auto s0 = plain(copy.data());
        EXPECT_EQ(get_le32(&s0[0]), 0x0FF0AA55u);
        EXPECT_EQ(get_le16(&s0[508]), idblock::unit_sectors(c.dataBytes) + idblock::unit_sectors(c.codeBytes));
        EXPECT_EQ(AfterReset(*device, board), vdev::BoardMode::Loader);
    }
}

TEST_F(IDBlockOnBoard, NewFormIsTheEntriesHeadFirst)
{
    vdev::Board &board = Add("port=1-2,mode=maskrom-loaded,storage=emmc,size=8M,capability=1B 1B");
    CQXImage &loader = Loader({}, true);
    auto device = Ready(loader);
    // The new form comes from the loader built with Loader's second argument set. Without NewIdb
    // the layout checks below would not apply.
    ASSERT_TRUE(device->NewIdb);
    EXPECT_TRUE(Write(*device));
    EXPECT_TRUE(Logged("INFO:DownloadIDBlock-->New IDB"));
    // 16 sectors are 8192 bytes: the 3000-byte head padded to 4096, the 2048-byte boot entry, and
    // the 1-byte data entry padded to 2048.
    EXPECT_EQ(device->IdbSectors(), 16u);
    auto copy = Lbas(board, 64, 16);
    EXPECT_EQ(Lbas(board, 1088, 16), copy);
    // Head (3000 bytes), then the other entries in entry order, each padded to 2048 and scrambled whole.
    idblock::scramble_units(copy.data(), copy.size());
    // The comparisons run on the copy after scramble_units was applied to it once more, which must
    // give back the plain bytes.
    auto head = bytes_of(3000, 5), boot = bytes_of(2048, 6), data = bytes_of(1, 7);
    EXPECT_EQ(std::memcmp(&copy[0], head.data(), 3000), 0);
    EXPECT_TRUE(std::all_of(&copy[3000], &copy[4096], [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(&copy[4096], boot.data(), 2048), 0);
    // The single data byte sits at 4096 + 2048 = 6144. Everything from there to the copy's end at
    // 8192 is padding.
    EXPECT_EQ(copy[6144], data[0]);
    EXPECT_TRUE(std::all_of(&copy[6145], &copy[8192], [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(AfterReset(*device, board), vdev::BoardMode::Loader);
}

TEST_F(IDBlockOnBoard, NandCopiesWithSpareBytesAndTheBoardBootsThem)
{
    // blocks lists the NAND block where each copy starts, and perCopy how many blocks each copy
    // spans.
    struct Case {
        const char *spec;
        std::vector<uint16_t> blocks;
        uint16_t perCopy;
    } cases[] = {
        {"block_sectors=256", {0, 1, 2, 3, 4}, 1},
        // 212 sectors in 128-sector blocks: two blocks per copy, around the bad blocks 1 and 6.
        {"block_sectors=128,bad_blocks=1;6", {2, 4, 7, 9, 11}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        // n picks both the port (1-2, 1-3) and the location 0x12 + n.
        const int n = static_cast<int>(&c - cases);
        vdev::Board &board = Add("port=1-" + std::to_string(2 + n) + ",mode=maskrom-loaded,storage=nand,size=8M," + c.spec);
        LoaderParts parts;
        auto device = Ready(Loader(parts), 1, 0x12 + n);
        // NAND has no direct LBA, so the copies are checked by block and by their spare bytes
        // instead.
        ASSERT_FALSE(device->DirectLba);
        SetVendor(*device, 0x21);
        bool noIdb = false, direct = false;
        // On a blank board PrepareIDB reports that no IDBlock is present, and DownloadIDBlock must
        // leave direct false on NAND.
        EXPECT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_TRUE(noIdb);
        EXPECT_EQ(device->IdbBlocksPerCopy(), c.perCopy);
        EXPECT_EQ(device->DownloadIDBlock(direct), 0);
        EXPECT_FALSE(direct);
        EXPECT_TRUE(Logged("INFO:CS(1)\t\t(" + std::to_string(device->FlashInfo().flashSizeMB) + "MB)\t\t(UNKNOWN)"));

        std::vector<uint8_t> spare;
        // NandCopy reads the 212 sectors of the copy starting at a block. Given spare, it also
        // returns their spare bytes, 16 per sector as indexed below.
        auto first = NandCopy(board, c.blocks[0], 212, &spare);
        CheckClassic(board, first, parts, true, c.blocks);
        CheckVendor(first, 0x21);
        for (uint16_t block : c.blocks)
            EXPECT_EQ(NandCopy(board, block, 212), first) << block;
        // Every other block among the first 14 must be erased. A block is skipped when it starts a
        // copy or, with two blocks per copy, when the block before it does. In the second case
        // copies fill 2-3, 4-5, 7-8, 9-10 and 11-12, so 0, 1, 6 and 13 are checked, bad blocks
        // included. For block 0 the subtraction wraps to the largest uint32 and matches no start.
        for (uint32_t b = 0; b < 14; ++b)
            if (std::find(c.blocks.begin(), c.blocks.end(), b) == c.blocks.end() &&
                std::find(c.blocks.begin(), c.blocks.end(), b - (c.perCopy - 1)) == c.blocks.end()) {
                EXPECT_TRUE(BlockErased(board, b)) << b;
            }

        // Spare bytes: FF FF, the marker on the first sector only, and the BCH parity over data + 3 bytes.
        BchInit();
        for (uint32_t s = 0; s < 212; ++s) {
            const uint8_t *own = &spare[s * 16];
            ASSERT_EQ(own[0], 0xFF);
            ASSERT_EQ(own[1], 0xFF);
            ASSERT_EQ(own[2], s == 0 ? 0x69 : 0xFF) << s;
            // The BCH unit is the kSector data bytes followed by the first 3 spare bytes. Encoding
            // it in place puts the parity after BCH_DATA_BYTES, and that parity must equal the
            // remaining 13 spare bytes.
            uint8_t unit[BCH_SECTOR_BYTES];
            std::memcpy(unit, &first[s * kSector], kSector);
            std::memcpy(unit + kSector, own, 3);
            BchEncode(unit, unit);
            ASSERT_EQ(std::memcmp(unit + BCH_DATA_BYTES, own + 3, 13), 0) << s;
        }
        // Every write is at most 16 sectors and stays inside the used part of a block.
        for (const auto &line : Commands("05"))
            EXPECT_LE(std::stoul(command_block(line).substr(14, 4), nullptr, 16), 16u);
        EXPECT_EQ(AfterReset(*device, board), vdev::BoardMode::Loader);
    }
}

TEST_F(IDBlockOnBoard, VendorSectorSurvivesARewrite)
{
    // NAND first, then eMMC, each on its own port and location so the two boards do not mix.
    for (const char *storage : {"storage=nand,size=8M", "storage=emmc,size=8M"}) {
        SCOPED_TRACE(storage);
        const bool nand = std::strstr(storage, "nand") != nullptr;
        vdev::Board &board = Add(std::string(nand ? "port=1-2" : "port=1-3") + ",mode=maskrom-loaded," + storage);
        const uint32_t location = nand ? 0x12 : 0x13;
        LoaderParts parts;
        CQXImage &loader = Loader(parts);
        {
            // Each braced block ends its device object's scope before the next step opens another
            // one on the same board.
            auto device = Ready(loader, 1, location);
            SetVendor(*device, 0x30);
            Write(*device);
        }
        // A second operation, from the loader the board now boots, only offers a new identifier; the
        // board's valid one stays.
        {
            // Opening the board at the same location and resetting it brings up the loader the
            // first write put in the IDBlock.
            auto device = Open(location);
            ASSERT_EQ(AfterReset(*device, board), vdev::BoardMode::Loader);
        }
        auto device = Ready(loader, 20, location);
        ASSERT_EQ(static_cast<int>(device->UsbType), 2);
        auto other = identifier(0x77);
        device->VendorUid = other.data();
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        // This time an IDBlock is found, so noIdb stays false. The offered identifier 0x77 is not
        // written, and the board keeps its 0x30 vendor data.
        EXPECT_FALSE(noIdb);
        EXPECT_EQ(device->DownloadIDBlock(direct), 0);
        EXPECT_FALSE(device->UidWritten);
        // The first copy sits at block 0 on NAND and at LBA 64 on eMMC.
        auto image = nand ? NandCopy(board, 0, 212) : Lbas(board, 64, 212);
        CheckVendor(image, 0x30);
        CheckClassic(board, image, parts, nand);
        // The write count goes up and the previous version is the old one's.
        if (nand) {
            EXPECT_EQ(get_le16(&image[kSector + 26]), 2);
            EXPECT_EQ(get_le16(&image[kSector + 24]), 0x0304);
        } else {
            EXPECT_EQ(get_le16(&image[kSector + 26]), 1);
        }
    }
}

TEST_F(IDBlockOnBoard, BackupRecordCarriesTheVendorSectorOverAnErase)
{
    struct Case {
        const char *spec;
        bool nand;
    } cases[] = {{"storage=nand,size=8M", true}, {"storage=emmc,size=8M", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        // Locations and ports follow the same NAND/eMMC split as the rewrite test.
        const uint32_t location = c.nand ? 0x12 : 0x13;
        vdev::Board &board = Add(std::string(c.nand ? "port=1-2" : "port=1-3") + ",mode=maskrom-loaded," + c.spec);
        LoaderParts parts;
        CQXImage &loader = Loader(parts);
        {
            auto device = Ready(loader, 1, location);
            SetVendor(*device, 0x50);
            Write(*device);
        }
        {
            // The erase-flash operation: prepare without rewriting, erase, keep sector 3 in the record.
            auto device = Ready(loader, 6, location);
            usb.trace().clear();
            bool noIdb = false;
            ASSERT_EQ(device->PrepareIDB(noIdb), 0);
            // Preparing for this operation issues no code-06 command, so nothing is rewritten
            // before the erase.
            EXPECT_EQ(Commands("06").size(), 0u);
            EXPECT_EQ(device->EraseIDB(), 0);
            // After BufferWriteBack the backup record read below must exist. With the IDBlock
            // gone, the reset board falls back to mask ROM.
            EXPECT_TRUE(device->BufferWriteBack());
            EXPECT_EQ(AfterReset(*device, board), vdev::BoardMode::MaskRom);
        }
        if (c.nand) {
            // On NAND the record is read raw from block 5 (5 * 256 sectors) as two sectors of kRaw
            // bytes each. That way each sector's spare byte at kSector + 2 can be checked for the
            // 0x69 marker.
            std::vector<uint8_t> raw(2 * kRaw);
            ASSERT_TRUE(board.storage(0).readSectors(5 * 256, 2, kRaw, raw.data()));
            EXPECT_EQ(std::memcmp(raw.data(), "CRC", 4), 0);
            EXPECT_EQ(raw[kSector + 2], 0x69);
            EXPECT_EQ(raw[kRaw + kSector + 2], 0x69);
            // Blocks 0 to 4, 6 and 11 must read erased, while block 5 holds the record.
            for (uint32_t b : {0u, 1u, 2u, 3u, 4u, 6u, 11u})
                EXPECT_TRUE(BlockErased(board, b)) << b;
        } else {
            // On eMMC the record is the two sectors at LBA 60, just below the first copy at 64. It
            // holds a "CRC" tag, then at byte 4 the CRC-16/XMODEM of its second sector.
            auto record = Lbas(board, 60, 2);
            EXPECT_EQ(std::memcmp(record.data(), "CRC", 4), 0);
            EXPECT_EQ(get_le16(&record[4]), Crc16Xmodem(&record[kSector], kSector));
            auto idb = Lbas(board, 64, 4);
            EXPECT_TRUE(std::all_of(idb.begin(), idb.end(), [](uint8_t b) { return b == 0; }));
        }
        // Back in mask ROM with a loader running: the new IDBlock takes sector 3 from the record.
        {
            // DownloadBoot brings the loader up from mask ROM. The 2000 ms advance gives the
            // virtual board time to reach MaskRomLoaded.
            auto boot = Open(location, &loader);
            ASSERT_EQ(boot->DownloadBoot(), 0);
            usb.advanceMs(2000);
            ASSERT_EQ(board.mode(), vdev::BoardMode::MaskRomLoaded);
        }
        auto device = Ready(loader, 1, location);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_EQ(device->DownloadIDBlock(direct), 0);
        // The vendor sector comes back from the record, not from an identifier written by this
        // download, so UidWritten stays false while 0x50 is found again.
        EXPECT_FALSE(device->UidWritten);
        CheckVendor(c.nand ? NandCopy(board, 0, 212) : Lbas(board, 64, 212), 0x50);
    }
}

TEST_F(IDBlockOnBoard, PagesWithUnusedSectorsSpreadTheCopies)
{
    // Pages of 8 sectors of which the flash information says 4 are used.
    vdev::Board &board = Add("port=1-2,mode=maskrom-loaded,storage=emmc,size=8M,page_sectors=8,page_used=4");
    LoaderParts parts;
    auto device = Ready(Loader(parts));
    ASSERT_EQ(device->FlashInfo().pageUsedSectors, 4);
    EXPECT_TRUE(Write(*device));
    const uint32_t sectors = device->IdbSectors();
    // Each page carries only 4 IDBlock sectors, so the page count rounds up. For example, 212
    // sectors would take 53 pages, i.e. 424 sectors per copy, ending at 1088 + 424 = 1512.
    const uint32_t pages = (sectors + 3) / 4;
    EXPECT_EQ(static_cast<uint32_t>(device->IdbEndLba), 1088 + pages * 8);
    auto first = Lbas(board, 64, pages * 8);
    EXPECT_EQ(Lbas(board, 1088, pages * 8), first);
    std::vector<uint8_t> image;
    // The image is rebuilt from the first 4 sectors of each 8-sector page, and the other 4 must be
    // zero.
    for (uint32_t page = 0; page < pages; ++page) {
        const uint8_t *at = &first[page * 8 * kSector];
        image.insert(image.end(), at, at + 4 * kSector);
        EXPECT_TRUE(std::all_of(at + 4 * kSector, at + 8 * kSector, [](uint8_t b) { return b == 0; })) << page;
    }
    // The last page may hold fewer than 4 real sectors, so the rebuilt image is cut back to
    // IdbSectors.
    image.resize(sectors * kSector);
    CheckClassic(board, image, parts, false);
    EXPECT_EQ(AfterReset(*device, board), vdev::BoardMode::Loader);
}
