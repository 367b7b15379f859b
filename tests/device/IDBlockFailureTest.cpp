// The IDBlock when the board misbehaves or the old IDBlock does not fit: copies move, writes start
// again and give up, the preparation refuses what it may not do, and every failure names itself in
// the log.
#include "device/IDBlockOnBoard.hpp"

using namespace testsupport;

namespace {

// Rewrites the first four raw sectors of a NAND block with a 16-bit word of the plain sector 1 changed.
void patch_sector1(vdev::Board &board, uint32_t block, uint16_t word, size_t offset = 0)
{
    // The word lands in the raw bytes of sector 1, which start at raw[kRaw], so offset counts from
    // there. With the default offset 0 the first two bytes of that sector change.
    auto &storage = board.storage(0);
    const uint32_t bs = storage.config().blockSectors;
    std::vector<uint8_t> raw(4 * kRaw);
    // All four raw sectors are read before the erase, because the erase would lose them. They are
    // written back with only the patched word differing.
    ASSERT_TRUE(storage.readSectors(block * bs, 4, kRaw, raw.data()));
    bool failed = false;
    // A NAND block must be erased before its sectors can be programmed again, so the patched copy
    // can only go back after this.
    ASSERT_TRUE(storage.eraseBlocks(0, block, 1, false, failed));
    put_le16(&raw[kRaw + offset], word);
    ASSERT_TRUE(storage.writeSectors(block * bs, 4, kRaw, raw.data()));
}

// Removes whatever copy sits in one block of storage 0. The preparation then finds one copy fewer,
// as in the tests that drop block 4.
void erase_block(vdev::Board &board, uint32_t block)
{
    bool failed = false;
    ASSERT_TRUE(board.storage(0).eraseBlocks(0, block, 1, false, failed));
}

// Returns the full paths of the entries directly inside dir whose file name ends with suffix. The
// order is whatever the directory iteration gives, so callers check the count before using an
// entry.
std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // The length test must come first: compare with a start position past the end of a shorter
        // name throws std::out_of_range. Example: for the 11-character suffix "IDBfile.bin" and a
        // 27-character name, the comparison starts at position 16.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(entry.path().string());
    }
    return names;
}

}  // namespace

// Adds two helpers to IDBlockOnBoard: one for boards that already hold a written IDBlock, one for
// reading back the blocks where the copies ended up.
class IDBlockFailure : public IDBlockOnBoard {
protected:
    // A NAND board in loader mode whose five copies were written by an earlier operation.
    vdev::Board &WrittenNand(int port, const std::string &extra = "")
    {
        // The extra text is appended to the board spec. For example, WrittenNand(2,
        // ",bad_blocks=5") adds "port=1-2,storage=nand,size=8M,bad_blocks=5". No mode is given, so
        // this is the loader-mode board.
        vdev::Board &board = Add("port=1-" + std::to_string(port) + ",storage=nand,size=8M" + extra);
        // The second argument of Ready is the operation kind that the preparation cases vary. Kind
        // 1 is the one those cases call moving.
        auto device = Ready(Loader(), 1, 0x10 + port);
        // UsbType 1 sends PrepareIDB down the path that the "Maskrom-->" log lines name elsewhere
        // in these tests.
        device->UsbType = static_cast<ENUM_QXUSB_TYPE>(1);
        SetVendor(*device, 0x33);
        bool noIdb = false, direct = false;
        // These checks are EXPECTs, so the board is returned even if the first write fails. The
        // calling test still goes on.
        EXPECT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_EQ(device->DownloadIDBlock(direct), 0);
        return board;
    }

    // Copies the first five entries of IdbBlocks(), one block per copy in order, so they can be
    // compared with a vector literal.
    std::vector<uint32_t> Blocks(CQXAndroidDevice &device)
    {
        return std::vector<uint32_t>(device.IdbBlocks(), device.IdbBlocks() + 5);
    }
};

TEST_F(IDBlockFailure, ReadBackDifferenceMovesTheCopyAndRebuildsTheImage)
{
    // Raw reads of block 2 come back with one bit flipped: copy 2 moves to block 3, the rest behind it.
    vdev::Board &board = Add("port=1-2,mode=maskrom-loaded,storage=nand,size=8M,fault=raw-flip:512-767");
    LoaderParts parts;
    auto device = Ready(Loader(parts));
    bool noIdb = false, direct = false;
    ASSERT_EQ(device->PrepareIDB(noIdb), 0);
    // Clearing the trace after preparation makes Commands count only what DownloadIDBlock sends.
    usb.trace().clear();
    EXPECT_EQ(device->DownloadIDBlock(direct), 0);
    EXPECT_EQ(Blocks(*device), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    // The download still returns 0. The moved copy shows only in LastError and in the log.
    EXPECT_EQ(static_cast<int>(device->LastError), 109);
    EXPECT_TRUE(Logged("ERROR:WriteIDBlock-->memcmp failed"));
    // Erases: copies 0-2 of the first image, the failed copy, then the five copies of the second image.
    EXPECT_EQ(Commands("06").size(), 3u + 1 + 5);
    auto first = NandCopy(board, 0, 212);
    // The expected block list tells CheckClassic where every copy must sit after the move.
    CheckClassic(board, first, parts, true, {0, 1, 3, 4, 5});
    for (uint32_t block : {1u, 3u, 4u, 5u})
        EXPECT_EQ(NandCopy(board, block, 212), first) << block;
    EXPECT_TRUE(BlockErased(board, 2));

    // The sector written and the sector read, side by side in the log directory.
    auto written = files_ending(logDir(), "IDBfile.bin");
    // A mismatch saves two dumps under one timestamp prefix: the sector as sent and the sector as
    // read back.
    auto read = files_ending(logDir(), "IDBflash.bin");
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(read.size(), 1u);
    // Named by date and time ("20260102-030405_IDBfile.bin"), without colons, spaces or tabs.
    std::string name = std::filesystem::path(written[0]).filename().string();
    // 15 characters of timestamp, one underscore, then the 11-character suffix: 27 in all.
    EXPECT_EQ(name.size(), 15 + 1 + 11u) << name;
    // The first non-digit is at index 8: eight date digits, then the dash.
    EXPECT_EQ(name.find_first_not_of("0123456789"), 8u) << name;
    EXPECT_EQ(name.substr(8, 1) + name.substr(15, 1), "-_") << name;
    EXPECT_EQ(name.find_first_of(": \t"), std::string::npos) << name;
    // Both dumps share their first 16 characters (timestamp plus underscore), so the pair can be
    // matched by prefix.
    EXPECT_EQ(std::filesystem::path(read[0]).filename().string(), name.substr(0, 16) + "IDBflash.bin");
    // TakeSavedDumps lists the written dump before the read-back dump.
    EXPECT_EQ(log.TakeSavedDumps(), (std::vector<std::string>{written[0], read[0]}));
    std::string expected = read_file(written[0]), actual = read_file(read[0]);
    ASSERT_EQ(expected.size(), 512u);
    ASSERT_EQ(actual.size(), 512u);
    // Only bit 0 of the first byte differs, which is the single flipped bit the fault injects.
    EXPECT_EQ(expected[0] ^ actual[0], 1);
    EXPECT_EQ(expected.substr(1), actual.substr(1));
    // The saved written sector equals the first 512 bytes of the final copy in block 0.
    EXPECT_EQ(expected, std::string(first.begin(), first.begin() + 512));
}

TEST_F(IDBlockFailure, ThreeMovedCopiesEndTheWrite)
{
    Add("port=1-2,mode=maskrom-loaded,storage=nand,size=8M,fault=raw-flip:512-12799");
    auto device = Ready(Loader());
    bool noIdb = false, direct = false;
    ASSERT_EQ(device->PrepareIDB(noIdb), 0);
    usb.trace().clear();
    // Copies 2, 3 and 4 each fail their read-back and move. After the third move the write gives
    // up with -5, and the list shows them at blocks 5, 6 and 7.
    EXPECT_EQ(device->DownloadIDBlock(direct), -5);
    EXPECT_EQ(Commands("06").size(), 3u * 4);
    EXPECT_EQ(Blocks(*device), (std::vector<uint32_t>{0, 1, 5, 6, 7}));
}

TEST_F(IDBlockFailure, FailedCommandsMoveTheCopyOrStopTheWrite)
{
    // Preparing a clean board reads blocks 0-48 and the backup blocks 5-9: the 55th raw read is the first
    // read-back.
    struct Case {
        // faults is appended to the board spec. Every string in lines must appear in the log.
        std::string faults;
        int result;
        std::vector<uint32_t> blocks;
        std::vector<std::string> lines;
    } cases[] = {
        {"fault=fail:0x06:1", 0, {1, 2, 3, 4, 5}, {"ERROR:WriteIDBlock-->QXU_EraseBlock failed,RetCode(-7)"}},
        {"fault=fail:0x05:1", 0, {1, 2, 3, 4, 5}, {"ERROR:WriteIDBlock-->QXU_WriteSector failed,RetCode(-8)"}},
        {"fault=fail:0x04:55", 0, {1, 2, 3, 4, 5}, {"ERROR:WriteIDBlock-->QXU_ReadSector failed,RetCode(-8)"}},
        {"fault=fail:0x05:1,fault=timeout:0x06:2", -4, {0, 1, 2, 3, 4},
         {"ERROR:WriteIDBlock-->QXU_WriteSector failed,RetCode(-8)",
          "ERROR:WriteIDBlock-->QXU_WriteSector-->QXU_EraseBlock failed,RetCode(-4)"}},
        {"fault=fail:0x04:55,fault=timeout:0x06:2", -4, {0, 1, 2, 3, 4},
         {"ERROR:WriteIDBlock-->QXU_ReadSector-->QXU_EraseBlock failed,RetCode(-4)"}},
        {"fault=raw-flip:0-0,fault=timeout:0x06:2", -4, {0, 1, 2, 3, 4},
         {"ERROR:WriteIDBlock-->memcmp failed", "ERROR:WriteIDBlock-->CheckData-->QXU_EraseBlock failed,RetCode(-4)"}},
    };
    int port = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        Add("port=1-" + std::to_string(port) + ",mode=maskrom-loaded,storage=nand,size=8M," + c.faults);
        auto device = Ready(Loader(), 1, 0x10 + port++);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        // A single failed erase, write or read-back moves copy 0 to block 1, which shifts the list
        // to 1-5, and the write still returns 0. When the erase that follows such a failure times
        // out, the write returns -4 and the list stays 0-4.
        EXPECT_EQ(device->DownloadIDBlock(direct), c.result);
        EXPECT_EQ(Blocks(*device), c.blocks);
        for (const auto &line : c.lines)
            EXPECT_TRUE(Logged(line)) << line;
    }
}

TEST_F(IDBlockFailure, PreparationOnALoaderBoardFollowsTheOperationKind)
{
    LoaderParts bigger;
    bigger.code = bytes_of(200000, 2);  // 408 sectors: two blocks per copy where the old one had one
    // patchedWord, when non-zero, is written into sector 1 of all five old copies. dropLastCopy
    // erases block 4 so that only four copies are found.
    struct Case {
        const char *what;
        uint32_t kind;
        bool biggerLoader;
        uint16_t patchedWord;  // 0: keep
        bool dropLastCopy;
        int result;
        std::vector<uint32_t> blocks;
        const char *line;
    } cases[] = {
        {"no rewrite", 6, false, 0, false, 0, {0, 1, 2, 3, 4}, nullptr},
        {"rewrite in place", 5, false, 0, false, 0, {0, 1, 2, 3, 4}, nullptr},
        {"limit reached", 5, false, 4, false, -17, {0, 1, 2, 3, 4},
         "ERROR:PrepareIDB-->ReserveIDBlock beyond reserved block limit"},
        {"limit ignored when moving", 1, false, 4, false, 0, {0, 1, 2, 3, 4}, nullptr},
        // A kind that may not move sizes the new IDBlock from the old one, so a bigger loader passes here
        // and is refused when it is built.
        {"bigger, five copies, fixed", 5, true, 0, false, 0, {0, 1, 2, 3, 4}, nullptr},
        {"bigger, five copies, moving", 1, true, 0, false, 0, {0, 2, 4, 6, 8}, nullptr},
        {"bigger, four copies, fixed", 17, true, 0, true, 0, {0, 1, 2, 3, 4}, nullptr},
        {"bigger, four copies, moving", 20, true, 0, true, 0, {0, 2, 4, 6, 8}, nullptr},
        {"four copies, fixed", 10, false, 0, true, 0, {0, 1, 2, 3, 4}, nullptr},
    };
    int port = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case first writes an IDBlock with the standard loader on its own port. It then
        // readies the device under test with the case's loader and kind.
        vdev::Board &board = WrittenNand(port);
        if (c.patchedWord)
            for (uint32_t b = 0; b < 5; ++b)
                patch_sector1(board, b, c.patchedWord);
        if (c.dropLastCopy)
            erase_block(board, 4);
        usb.trace().clear();
        auto device = Ready(c.biggerLoader ? Loader(bigger) : Loader(), c.kind, 0x10 + port++);
        // Unlike the 1 that WrittenNand forced, Ready reports 2 on this board, so the loader-mode
        // preparation is the one under test.
        ASSERT_EQ(static_cast<int>(device->UsbType), 2);
        bool noIdb = false;
        EXPECT_EQ(device->PrepareIDB(noIdb), c.result);
        EXPECT_FALSE(noIdb);
        EXPECT_EQ(device->IdbCopiesFound(), c.dropLastCopy ? 4 : 5);
        // Moving kinds with the bigger loader take every other block (0, 2, 4, 6, 8), two blocks
        // per copy. Fixed kinds keep blocks 0-4.
        EXPECT_EQ(Blocks(*device), c.blocks);
        if (c.line) {
            EXPECT_TRUE(Logged(c.line)) << c.line;
        }
        // A loader-mode preparation never erases.
        EXPECT_EQ(Commands("06").size(), 0u);
        // Only the fixed kinds 5 and 17 pass preparation with the bigger loader. Building the
        // image then refuses it, and no erase or write reaches the board.
        if (c.biggerLoader && c.result == 0 && (c.kind == 5 || c.kind == 17)) {
            bool direct = false;
            EXPECT_EQ(device->DownloadIDBlock(direct), -2);
            // 212 is the copy size taken from the old IDBlock, which a fixed kind keeps. The
            // bigger loader needs more.
            EXPECT_TRUE(Logged("ERROR:MakeIDBlockData-->Loader does not fit the IDBlock,sectors(212)"));
            EXPECT_TRUE(Logged("ERROR:DownloadIDBlock-->MakeIDBlockData,RetCode(-8)"));
            EXPECT_EQ(Commands("06").size(), 0u);
            EXPECT_EQ(Commands("05").size(), 0u);
        }
    }
}

TEST_F(IDBlockFailure, PreparationRefusals)
{
    // Three boards in port order: a blank one, one whose command 0x03 times out, and one already
    // holding an IDBlock. Each block below readies a device on one of them in that order.
    Add("port=1-2,storage=nand,size=8M");
    Add("port=1-3,storage=nand,size=8M,fault=timeout:0x03");
    vdev::Board &written = WrittenNand(4);
    (void)written;
    {
        auto device = Ready(Loader(), 1, 0x12);
        bool noIdb = false;
        // A loader-mode preparation on a blank board finds no old IDBlock and returns -12.
        EXPECT_EQ(device->PrepareIDB(noIdb), -12);
        EXPECT_TRUE(Logged("ERROR:PrepareIDB-->Loader-->No Found IDB"));
        // After an unknown UsbType is forced onto the same device, the next preparation returns
        // -13.
        device->UsbType = static_cast<ENUM_QXUSB_TYPE>(4);
        EXPECT_EQ(device->PrepareIDB(noIdb), -13);
        EXPECT_TRUE(Logged("ERROR:PrepareIDB-->UsbType is invalid"));
    }
    {
        auto device = Ready(Loader(), 1, 0x13);
        bool noIdb = false;
        // The timeout on command 0x03 makes building the block state map fail, and preparation
        // returns -5.
        EXPECT_EQ(device->PrepareIDB(noIdb), -5);
        EXPECT_TRUE(Logged("ERROR:PrepareIDB-->BuildBlockStateMap failed"));
    }
    {
        // A mask-ROM rewrite erases the old copies first; a loader without "FlashBoot" cannot be sized.
        auto device = Ready(Loader({}, false, false), 1, 0x14);
        device->UsbType = static_cast<ENUM_QXUSB_TYPE>(1);
        bool noIdb = false;
        usb.trace().clear();
        EXPECT_EQ(device->PrepareIDB(noIdb), -14);
        // Five erases, one per old copy, go out before the loader size is needed. They are
        // therefore issued even though preparation then fails.
        EXPECT_EQ(Commands("06").size(), 5u);
        EXPECT_TRUE(Logged("ERROR:CalcIDBCount-->GetLoaderSize failed"));
        EXPECT_TRUE(Logged("ERROR:PrepareIDB-->Maskrom-->CalcIDBCount failed"));
        // Besides returning -14, the failure leaves LastError at 106.
        EXPECT_EQ(static_cast<int>(device->LastError), 106);
    }
}

TEST_F(IDBlockFailure, NoRoomForTheCopies)
{
    // Builds the bad-block option for blocks first to last. For example, bad(5, 7) gives
    // ",bad_blocks=5;6;7".
    auto bad = [](int first, int last) {
        std::string list;
        for (int b = first; b <= last; ++b)
            list += (list.empty() ? "" : ";") + std::to_string(b);
        return ",bad_blocks=" + list;
    };
    // Mask ROM: blocks 0-44 bad leave four single blocks before the end of the map.
    Add("port=1-2,storage=nand,size=8M" + bad(0, 44));
    {
        auto device = Ready(Loader(), 1, 0x12);
        device->UsbType = static_cast<ENUM_QXUSB_TYPE>(1);
        bool noIdb = false;
        // Mask-ROM reservation runs out of good blocks and returns -8.
        EXPECT_EQ(device->PrepareIDB(noIdb), -8);
        EXPECT_TRUE(Logged("ERROR:PrepareIDB-->Maskrom-->ReserveIDBlock failed"));
    }
    // Loader mode, a loader that needs two blocks per copy where only four such runs exist.
    LoaderParts bigger;
    bigger.code = bytes_of(200000, 2);
    struct Case {
        bool dropLastCopy;
        int result;
        const char *line;
    } cases[] = {{false, -15, "ERROR:PrepareIDB-->Loader-->ReserveIDBlock2 failed"},
                 {true, -11, "ERROR:PrepareIDB-->Loader-->ReserveIDBlock failed"}};
    int port = 3;
    for (const Case &c : cases) {
        vdev::Board &board = WrittenNand(port, bad(5, 44));
        if (c.dropLastCopy)
            erase_block(board, 4);
        auto device = Ready(Loader(bigger), 1, 0x10 + port++);
        bool noIdb = false;
        // With five old copies the second reservation step fails with -15. With four, the first
        // step fails with -11, and the log lines tell the two apart.
        EXPECT_EQ(device->PrepareIDB(noIdb), c.result);
        EXPECT_TRUE(Logged(c.line)) << c.line;
    }
}

TEST_F(IDBlockFailure, BuildingTheImageFails)
{
    // Two eMMC boards: one whose chip-info command times out, and one whose capability setting
    // makes NewIdb true.
    Add("port=1-2,storage=emmc,size=8M,fault=timeout:0x1B");
    Add("port=1-3,storage=emmc,size=8M,capability=1B 1B");
    {
        auto device = Ready(Loader(), 1, 0x12);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_EQ(device->DownloadIDBlock(direct), -2);
        // After the failed chip-info read no chip info is kept, so ChipInfo stays null.
        EXPECT_EQ(device->ChipInfo(), nullptr);
        // The four lines trace the failure up the chain: MakeSector2, MakeIDBlockData,
        // WriteIDBWithDirect, DownloadIDBlock.
        for (const char *line : {"ERROR:MakeSector2-->QXU_ReadChipInfo failed,RetCode(-4)", "ERROR:MakeIDBlockData-->MakeSector2 failed",
                                 "ERROR:WriteIDBWithDirect-->MakeIDBlockData,RetCode(-6)", "ERROR:DownloadIDBlock-->WriteIDBWithDirect failed"})
            EXPECT_TRUE(Logged(line)) << line;
    }
    {
        // The new form needs a "FlashHead" entry.
        auto device = Ready(Loader(), 1, 0x13);
        ASSERT_TRUE(device->NewIdb);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        // Sizing the new form needs the flash head size. Without a FlashHead entry the download
        // returns -1 and LastError becomes 108.
        EXPECT_EQ(device->DownloadIDBlock(direct), -1);
        EXPECT_EQ(static_cast<int>(device->LastError), 108);
        for (const char *line : {"ERROR:GetLoaderHeadSize-->no found flashhead entry", "ERROR:CalcIDBCount-->GetLoaderHeadSize failed",
                                 "ERROR:DownloadIDBlock-->CalcIDBCount failed"})
            EXPECT_TRUE(Logged(line)) << line;
    }
}

TEST_F(IDBlockFailure, MaskRomEraseOfTheOldCopiesFails)
{
    // The fault's count lets WrittenNand's own download finish with 0. The timeout therefore falls
    // on an erase issued by the second device's preparation.
    WrittenNand(2, ",fault=timeout:0x06:6");
    auto device = Ready(Loader(), 1, 0x12);
    device->UsbType = static_cast<ENUM_QXUSB_TYPE>(1);
    bool noIdb = false;
    // A failed erase of an old copy on the mask-ROM path gives -7.
    EXPECT_EQ(device->PrepareIDB(noIdb), -7);
    EXPECT_TRUE(Logged("ERROR:PrepareIDB-->Maskrom-->QXU_EraseBlock failed,RetCode(-4)"));
}

TEST_F(IDBlockFailure, DirectWritesAndTheirFailures)
{
    // The second write-LBA command fails. The logged lba(1088) shows it is the second copy's
    // write, after the one at LBA 64 went through.
    Add("port=1-2,storage=emmc,size=8M,fault=fail:0x15:2");
    Add("port=1-3,storage=emmc,size=8M");
    {
        auto device = Ready(Loader(), 1, 0x12);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_EQ(device->DownloadIDBlock(direct), -2);
        // direct stays false when the direct write fails.
        EXPECT_FALSE(direct);
        EXPECT_TRUE(Logged("ERROR:WriteIDBWithDirect-->QXU_WriteLBA failed,ret(-8),lba(1088)"));
        EXPECT_TRUE(Logged("ERROR:DownloadIDBlock-->WriteIDBWithDirect failed"));
        // IdbEndLba is left at 0 after the failure.
        EXPECT_EQ(static_cast<uint32_t>(device->IdbEndLba), 0u);
    }
    {
        // This loader lacks the FlashBoot entry. On eMMC the preparation still succeeds, and the
        // size failure comes from DownloadIDBlock.
        auto device = Ready(Loader({}, false, false), 1, 0x13);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_EQ(device->DownloadIDBlock(direct), -1);
        EXPECT_TRUE(Logged("ERROR:CalcIDBCount-->GetLoaderSize failed"));
        EXPECT_TRUE(Logged("ERROR:DownloadIDBlock-->CalcIDBCount failed"));
    }
}

TEST_F(IDBlockFailure, EnvFirmwareSkipsTheIdBlock)
{
    vdev::Board &board = Add("port=1-2,storage=emmc,size=8M");
    zenpack::ItemSpec env;
    env.partition = "env";
    env.fileName = "env.bin";
    env.flashAddress = 0;
    env.data = bytes_of(100, 1);
    zenpack::ItemSpec boot;
    boot.partition = "boot";
    boot.fileName = "boot.img";
    boot.flashAddress = 0x2000;
    boot.data = bytes_of(100, 2);
    // Each case pairs a package's items with whether an env partition is among them.
    struct Case {
        std::vector<zenpack::ItemSpec> items;
        bool env;
    } cases[] = {{{boot}, false}, {{boot, env}, true}};
    for (const Case &c : cases) {
        auto device = Ready(Package(c.items), 1, 0x12);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        usb.trace().clear();
        // Both cases succeed with direct set. What differs is whether any write-LBA command is
        // sent.
        EXPECT_EQ(device->DownloadIDBlock(direct), 0);
        EXPECT_TRUE(direct);
        EXPECT_EQ(device->EnvFirmware(), c.env);
        EXPECT_EQ(Logged("INFO:DownloadIDBlock-->Env Skip"), c.env);
        // Without env, two write-LBA commands carry the IDBlock. With env, none are sent and the
        // skip is logged.
        EXPECT_EQ(Commands("15").size(), c.env ? 0u : 2u);
    }
    (void)board;
}

TEST_F(IDBlockFailure, ErasingTheIdBlockArea)
{
    vdev::Board &nand = WrittenNand(2);
    Add("port=1-3,storage=nand,size=8M");
    Add("port=1-4,storage=nand,size=8M,fault=timeout:0x06");
    Add("port=1-5,storage=emmc,size=8M,fault=fail:0x15");
    {
        // With the old IDBlock read, only its reserved blocks are erased.
        auto device = Ready(Loader(), 6, 0x12);
        bool noIdb = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        usb.trace().clear();
        EXPECT_EQ(device->EraseIDB(), 0);
        auto erases = Commands("06");
        // With the old copies known from preparation, one erase command covers them all.
        ASSERT_EQ(erases.size(), 1u);
        EXPECT_EQ(command_block(erases[0]).substr(4, 14), "0000000000000c");
        for (uint32_t b = 0; b < 5; ++b)
            EXPECT_TRUE(BlockErased(nand, b));
    }
    {
        // No preparation is run on this blank board, so EraseIDB has no old blocks to aim at and
        // issues the four runs below.
        auto device = Ready(Loader(), 6, 0x13);
        usb.trace().clear();
        EXPECT_EQ(device->EraseIDB(), 0);
        std::string runs;
        for (const auto &line : Commands("06"))
            runs += command_block(line).substr(4, 14) + " ";
        EXPECT_EQ(runs, "00000000000010 00000010000010 00000020000010 00000030000002 ");
    }
    {
        auto device = Ready(Loader(), 6, 0x14);
        // An erase timeout on NAND makes EraseIDB return -1, and the multi-block erase is logged.
        EXPECT_EQ(device->EraseIDB(), -1);
        EXPECT_TRUE(Logged("ERROR:EraseMutilBlock-->QXU_EraseBlock failed,RetCode(-4)"));
        EXPECT_TRUE(Logged("ERROR:EraseIDB-->EraseMutilBlock failed"));
    }
    {
        auto device = Ready(Loader(), 6, 0x15);
        // On this eMMC board the area is cleared through write-LBA commands, so the failing
        // command 0x15 fails the erase.
        EXPECT_EQ(device->EraseIDB(), -1);
        EXPECT_TRUE(Logged("ERROR:EraseDirectLBABlock-->QXU_WriteLBA failed,RetCode(-8)"));
        EXPECT_TRUE(Logged("ERROR:EraseIDB-->EraseDirectLBABlock failed"));
    }
}

TEST_F(IDBlockFailure, EraseFailuresOnOtherStorages)
{
    // spec is the whole board spec after the port. Every string in lines must appear in the log.
    struct Case {
        std::string spec;
        std::vector<std::string> lines;
    } cases[] = {
        {"storage=emmc,size=64M,fault=fail:0x25", {"ERROR:EraseEmmcIDB-->QXU_EraseLBA failed,err=-8", "ERROR:EraseIDB-->EraseEmmcIDB failed"}},
        // eMMC without direct LBA: the first four sectors of every block are overwritten blank.
        {"storage=emmc,size=8M,capability=1A 1A,fault=fail:0x05:3",
         {"ERROR:EraseEmmcBlock-->QXU_WriteSector failed,RetCode(-8)", "ERROR:EraseIDB-->EraseEmmcBlock failed"}},
        {"storage=nor,size=8M,fault=fail:0x25", {"ERROR:EraseIDB-->EraseEmmcIDB failed 2"}},
        {"storage=nor,size=8M,fault=timeout:0x06", {"ERROR:EraseIDB-->EraseMutilBlock failed"}},
    };
    int port = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        Add("port=1-" + std::to_string(port) + "," + c.spec);
        auto device = Ready(Loader(), 6, 0x10 + port++);
        // Each case returns -1. The log shows the route each storage takes: EraseLBA on the 64M
        // eMMC, sector writes when direct LBA is absent, and on NOR both EraseEmmcIDB and
        // EraseMutilBlock.
        EXPECT_EQ(device->EraseIDB(), -1);
        for (const auto &line : c.lines)
            EXPECT_TRUE(Logged(line)) << line;
    }
}

TEST_F(IDBlockFailure, WriteBackRecordPlacesAndForms)
{
    // Block 5 is bad: the record goes to block 6.
    vdev::Board &nand = WrittenNand(2, ",bad_blocks=5");
    Add("port=1-3,storage=nand,size=8M");
    {
        auto device = Ready(Loader(), 6, 0x12);
        bool noIdb = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        // With the old IDBlock still on the board, BufferWriteBack logs "Found IDB" and still
        // returns true.
        EXPECT_TRUE(device->BufferWriteBack());
        EXPECT_TRUE(Logged("ERROR:BufferWriteBack-->Found IDB"));
        // Once the IDBlock is erased, the next call writes the backup record.
        ASSERT_EQ(device->EraseIDB(), 0);
        EXPECT_TRUE(device->BufferWriteBack());
        // The erase of bad block 5 fails with -7 and is logged, yet the call returns true and the
        // record lands in block 6.
        EXPECT_TRUE(Logged("ERROR:BufferWriteBack-->QXU_EraseBlock failed,Block(5),RetCode(-7)"));
        std::vector<uint8_t> raw(2 * kRaw);
        ASSERT_TRUE(nand.storage(0).readSectors(6 * 256, 2, kRaw, raw.data()));
        // Compares four bytes, the tag plus its terminating zero, at the start of block 6's first
        // raw sector.
        EXPECT_EQ(std::memcmp(raw.data(), "CRC", 4), 0);
    }
    {
        // Nothing to keep on a blank board.
        auto device = Ready(Loader(), 6, 0x13);
        bool noIdb = false;
        // On a blank board in the mask-ROM path no backup tag is found, so no record is kept.
        device->UsbType = static_cast<ENUM_QXUSB_TYPE>(1);
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        EXPECT_TRUE(Logged("INFO:FindBackupBuffer-->No Found Tag"));
        usb.trace().clear();
        // With no record the stored CRC is zero. Write-back logs this and sends no sector write.
        EXPECT_TRUE(device->BufferWriteBack());
        EXPECT_TRUE(Logged("INFO:BufferWriteBack-->Crc is zero"));
        EXPECT_EQ(Commands("05").size(), 0u);
    }
}

TEST_F(IDBlockFailure, LegacyAndDamagedBackupRecordsStillGiveSectorThree)
{
    // The legacy record: "QX28", sector 3 bytes 0-31 and 38-511, its CRC at 510.
    std::vector<uint8_t> sector3(512, 0);
    // A little-endian length word, then the serial text from byte 2 without its terminating zero.
    put_le16(&sector3[0], sizeof(kSerial) - 1);
    std::memcpy(&sector3[2], kSerial, sizeof(kSerial) - 1);
    std::memset(&sector3[32], 0xEE, 6);  // not kept by the legacy form
    // Each later field is a length byte followed by that many bytes: 15 at 451, 30 at 467, 6 at
    // 498 and 6 at 505. The last field ends at byte 511.
    sector3[451] = 15;
    std::memcpy(&sector3[452], kField15, 15);
    sector3[467] = 30;
    std::memcpy(&sector3[468], identifier(0x60).data(), 30);
    sector3[498] = 6;
    std::memcpy(&sector3[499], kFieldA, 6);
    sector3[505] = 6;
    std::memcpy(&sector3[506], kFieldB, 6);

    struct Case {
        bool legacy;
        bool damaged;
    } cases[] = {{true, false}, {true, true}, {false, true}};
    int port = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.legacy) + std::to_string(c.damaged));
        vdev::Board &board = Add("port=1-" + std::to_string(port) + ",mode=maskrom-loaded,storage=nand,size=8M");
        // Raw bytes not filled below keep 0xFF, the erased NAND value.
        std::vector<uint8_t> raw(2 * kRaw, 0xFF);
        if (c.legacy) {
            std::memcpy(&raw[0], "QX28", 4);
            std::memcpy(&raw[4], &sector3[0], 32);
            // Bytes 38-511 (474 bytes) fill raw 36-509, so the CRC over bytes 0-509 covers the tag
            // and both parts.
            std::memcpy(&raw[36], &sector3[38], 474);
            // A damaged case flips bit 0 of the stored CRC.
            put_le16(&raw[510], Crc16Xmodem(&raw[0], 510) ^ (c.damaged ? 1 : 0));
        } else {
            std::vector<uint8_t> record(1024);
            // The newer record is 1024 bytes over two sectors. Each half goes at the start of a
            // raw sector, kRaw apart, and flipping byte 4 breaks its CRC.
            idblock::make_backup_record(sector3.data(), 0x20, 0x40, record.data());
            record[4] ^= c.damaged ? 1 : 0;
            std::memcpy(&raw[0], &record[0], 512);
            std::memcpy(&raw[kRaw], &record[512], 512);
        }
        // Both record forms are placed at block 7, the block this preparation reads the backup
        // from.
        ASSERT_TRUE(board.storage(0).writeSectors(7 * 256, 2, kRaw, raw.data()));

        auto device = Ready(Loader(), 1, 0x10 + port++);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        // Only damaged records log the CRC failure, yet every case still yields sector 3 in the
        // new image.
        EXPECT_EQ(Logged("ERROR:FindBackupBuffer-->Check Crc Failed"), c.damaged);
        ASSERT_EQ(device->DownloadIDBlock(direct), 0);
        auto image = NandCopy(board, 0, 212);
        CheckVendor(image, 0x60);
        auto s3 = plain(&image[3 * kSector]);
        auto s2 = plain(&image[2 * kSector]);
        // Bytes 32-37 tell the forms apart: the legacy form leaves them 0, and the newer one keeps
        // the 0xEE.
        EXPECT_TRUE(std::all_of(&s3[32], &s3[38], [&](uint8_t b) { return b == (c.legacy ? 0 : 0xEE); }));
        // The two values passed to make_backup_record return in sector 2 at bytes 502 and 504. The
        // legacy form carries none, so they read 0.
        EXPECT_EQ(get_le16(&s2[502]), c.legacy ? 0 : 0x20);
        EXPECT_EQ(get_le16(&s2[504]), c.legacy ? 0 : 0x40);
    }

    // The direct-LBA record at LBA 60, with a wrong stored CRC.
    vdev::Board &emmc = Add("port=1-9,storage=emmc,size=8M");
    std::vector<uint8_t> record(1024);
    idblock::make_backup_record(sector3.data(), 0x10, 0x30, record.data());
    record[5] ^= 0x80;
    ASSERT_TRUE(emmc.storage(0).writeLba(60, 2, record.data()));
    auto device = Ready(Loader(), 1, 0x19);
    bool noIdb = false, direct = false;
    ASSERT_EQ(device->PrepareIDB(noIdb), 0);
    // The CRC failure is logged, but the copy at LBA 64 still gets the 0x60 identifier and 0x10 at
    // sector 2 byte 502.
    EXPECT_TRUE(Logged("ERROR:FindBackupSector3-->Check Crc Failed"));
    ASSERT_EQ(device->DownloadIDBlock(direct), 0);
    CheckVendor(Lbas(emmc, 64, 212), 0x60);
    EXPECT_EQ(get_le16(&plain(&Lbas(emmc, 64, 4)[2 * kSector])[502]), 0x10);
}

TEST_F(IDBlockFailure, LargerSizeWordFormatsAfterWriting)
{
    // Chip types 0x20 and 0x21 always write a zero size word; this board's type is 0x20.
    Add("port=1-2,storage=nand,size=8M");
    {
        // This package yields a device of type 0x20, so the size word stays 0 and no format
        // follows.
        auto device = Ready(Package({}, 0x10), 1, 0x12);
        ASSERT_EQ(static_cast<uint32_t>(device->DeviceType), 0x20u);
        device->UsbType = static_cast<ENUM_QXUSB_TYPE>(1);
        bool noIdb = false, direct = false;
        ASSERT_EQ(device->PrepareIDB(noIdb), 0);
        ASSERT_EQ(device->DownloadIDBlock(direct), 0);
        EXPECT_FALSE(device->FormatAfterIdb());
        // Bytes 2-3 of sector 1 in copy 0 hold the size word.
        EXPECT_EQ(get_le16(&NandCopy(usb.board(0), 0, 2)[kSector + 2]), 0);
    }
    usb.trace().clear();
    auto device = Ready(Package({}, 0x20), 1, 0x12);
    // Overriding the type to one outside 0x20 and 0x21 lets the package's 0x20 reach sector 1 and
    // turns on the format after writing.
    device->DeviceType = static_cast<ENUM_QXDEVICE_TYPE>(0x33);
    bool noIdb = false, direct = false;
    ASSERT_EQ(device->PrepareIDB(noIdb), 0);
    ASSERT_EQ(device->DownloadIDBlock(direct), 0);
    EXPECT_TRUE(device->FormatAfterIdb());
    // Exactly one traced command matching this pattern goes out in the download.
    EXPECT_EQ(usb.trace().matching({"cbw op=00 ", "cb=00fd"}).size(), 1u);
    EXPECT_EQ(get_le16(&NandCopy(usb.board(0), 0, 2)[kSector + 2]), 0x20);
}

TEST_F(IDBlockFailure, DifferingCopiesAreSettledByTheNextOne)
{
    vdev::Board &board = WrittenNand(2);
    // Only copy 0 changes, at offset 100 of sector 1.
    patch_sector1(board, 0, 0xBEEF, 100);
    auto device = Ready(Loader(), 6, 0x12);
    bool noIdb = false;
    ASSERT_EQ(device->PrepareIDB(noIdb), 0);
    // Copy 0 disagrees with copy 1. Copies 1 and 2 agree, so no second mismatch is logged and copy
    // 1's sectors are kept.
    EXPECT_TRUE(Logged("ERROR:GetIDBData-->memcmp failed,src(0),Dst(1)"));
    EXPECT_FALSE(Logged("ERROR:GetIDBData-->memcmp failed,src(1),Dst(2)"));
    ASSERT_NE(device->OldSector(1), nullptr);
    // Copy 1 still holds 0 at offset 100 and its tag at byte 10.
    EXPECT_EQ(get_le16(device->OldSector(1) + 100), 0);
    EXPECT_EQ(std::memcmp(device->OldSector(1) + 10, "QX28", 4), 0);
}

TEST_F(IDBlockFailure, OldSectorThreeComesFromTheCopiesAsTheyAre)
{
    // Every NAND copy's sector 3 changed after its CRC went into sector 2: logged, and kept as it is.
    vdev::Board &nand = WrittenNand(2);
    auto &storage = nand.storage(0);
    for (uint32_t b = 0; b < 5; ++b) {
        std::vector<uint8_t> raw(4 * kRaw);
        ASSERT_TRUE(storage.readSectors(b * 256, 4, kRaw, raw.data()));
        erase_block(nand, b);
        // Sector 3 is stored scrambled, so it is unscrambled, byte 100 is changed, and it is
        // scrambled again. The copy stays readable, but sector 3 no longer matches its CRC.
        Rc4Scramble(&raw[3 * kRaw], kSector);
        raw[3 * kRaw + 100] = 0x5A;
        Rc4Scramble(&raw[3 * kRaw], kSector);
        ASSERT_TRUE(storage.writeSectors(b * 256, 4, kRaw, raw.data()));
    }
    auto device = Ready(Loader(), 6, 0x12);
    bool noIdb = false;
    ASSERT_EQ(device->PrepareIDB(noIdb), 0);
    // The CRC mismatch is logged, yet the changed sector is kept as it is, both as the backup and
    // as old sector 3.
    EXPECT_TRUE(Logged("ERROR:PrepareIDB-->Check sector3 crc failed"));
    EXPECT_EQ(device->BackupSector3()[100], 0x5A);
    EXPECT_EQ(device->OldSector(3)[100], 0x5A);

    // Direct LBA: the copy found last gives the old sectors.
    vdev::Board &emmc = Add("port=1-3,mode=maskrom-loaded,storage=emmc,size=8M");
    {
        auto writer = Ready(Loader(), 1, 0x13);
        SetVendor(*writer, 0x11);
        // Writes a two-copy direct IDBlock with vendor 0x11 on the eMMC board.
        Write(*writer);
    }
    // 1088 + 3 is sector 3 of the second direct copy.
    auto second = Lbas(emmc, 1088 + 3, 1);
    Rc4Scramble(second.data(), kSector);
    second[100] = 0xA5;
    Rc4Scramble(second.data(), kSector);
    ASSERT_TRUE(emmc.storage(0).writeLba(1088 + 3, 1, second.data()));
    auto reader = Ready(Loader(), 6, 0x13);
    ASSERT_EQ(reader->PrepareIDB(noIdb), 0);
    // Both copies are found. The one at 1088, found last, supplies the old sectors, hence 0xA5.
    EXPECT_EQ(reader->IdbCopiesFound(), 2);
    EXPECT_EQ(reader->OldSector(3)[100], 0xA5);
    EXPECT_EQ(reader->BackupSector3()[100], 0xA5);
    // Only the copy at 64 left: its sectors.
    std::vector<uint8_t> zeros(4 * kSector, 0);
    // Zeroing the four sectors at 1088 removes the second copy.
    ASSERT_TRUE(emmc.storage(0).writeLba(1088, 4, zeros.data()));
    auto third = Ready(Loader(), 6, 0x13);
    ASSERT_EQ(third->PrepareIDB(noIdb), 0);
    EXPECT_EQ(third->IdbCopiesFound(), 1);
    // The untouched copy at 64 still has 0 at byte 100, and byte 2 holds the first serial
    // character.
    EXPECT_EQ(third->OldSector(3)[100], 0);
    EXPECT_EQ(third->OldSector(3)[2], kSerial[0]);
}

TEST_F(IDBlockFailure, MultiSectorReadsStayInTheUsedPartOfEachBlock)
{
    // Blocks of 256 sectors in pages of 8: the IDBlock uses the first 128 sector addresses of a block.
    Add("port=1-2,storage=nand,size=8M,page_sectors=8");
    struct Case {
        // deviceType selects the read size. first and count are sector addresses. commands lists
        // the expected reads as hex address:count.
        uint32_t deviceType, first, count;
        std::string commands;
    } cases[] = {
        {0x20, 0, 20, "00000000:0010 00000010:0004 "},
        {0x30, 0, 10, "00000000:0004 00000004:0004 00000008:0002 "},
        {0x20, 120, 12, "00000078:0008 00000100:0004 "},
        {0x20, 256 + 100, 40, "00000164:0010 00000174:000c 00000200:000c "},
    };
    // Example: from 256 + 100 = 0x164, 16 sectors reach 0x174, and 12 more reach 384, the end of
    // block 1's used half. The last 12 start at 0x200 (512), in block 2: 16 + 12 + 12 = 40. Type
    // 0x30 reads at most 4 sectors per command.
    auto device = Ready(Loader(), 6, 0x12);
    ASSERT_EQ(device->FlashInfo().idbSectorsPerBlock, 128);
    for (const Case &c : cases) {
        device->DeviceType = static_cast<ENUM_QXDEVICE_TYPE>(c.deviceType);
        usb.trace().clear();
        std::vector<uint8_t> buffer(c.count * kRaw);
        EXPECT_EQ(device->ReadMutilSector(c.first, c.count, buffer.data()), 0);
        std::string commands;
        for (const auto &line : Commands("04"))
            commands += command_block(line).substr(4, 8) + ":" + command_block(line).substr(14, 4) + " ";
        EXPECT_EQ(commands, c.commands) << c.first;
    }
    // An address in the unused part of a block is refused before anything is read.
    usb.trace().clear();
    std::vector<uint8_t> buffer(kRaw);
    // Sector 200 is past the 128 used sectors of block 0.
    EXPECT_NE(device->ReadMutilSector(200, 1, buffer.data()), 0);
    EXPECT_TRUE(Commands("04").empty());
}
