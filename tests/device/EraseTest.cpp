// Erases and the low-level format on virtual boards: the storage images afterwards hold exactly the
// erased ranges, and progress comes after every 8th command and once at the end.
#include "console/Console.hpp"
#include "device/DeviceOnBoard.hpp"
#include "support/CaptureStdout.hpp"

using namespace testsupport;

namespace {

// Sizes here are byte counts of backing files. Sectors are 512 bytes, so one MiB is 2048 sectors.
constexpr size_t kMiB = 1 << 20;

// Writes a backing file full of one byte, so erased ranges stand out.
void prefill(const std::string &path, size_t bytes, char byte) { write_file(path, std::string(bytes, byte)); }

// Offsets of the first byte in [begin, end) that differs from the expected one, or npos.
size_t first_other(const std::string &image, size_t begin, size_t end, char byte)
{
    // The loop stops at the image's end as well as at end, so a short image is never indexed past
    // its size.
    for (size_t i = begin; i < end && i < image.size(); ++i)
        if (image[i] != byte)
            return i;
    // If the range runs past a shorter image, the image's size is returned as the mismatch, so a
    // truncated file fails even when every byte it has matches. For example, a 100-byte image
    // checked over [0, 150) gives 100.
    return end <= image.size() ? std::string::npos : image.size();
}

// Turns each trace line into "address:count " from its 32-hex-digit command block: characters 4–11
// are bytes 2–5 and characters 14–17 are bytes 7–8. For example, 256 sectors at sector 100 gives
// "00000064:0100 ".
std::string counts_of(const std::vector<std::string> &lines)
{
    std::string counts;
    for (const auto &line : lines)
        counts += command_block(line).substr(4, 8) + ":" + command_block(line).substr(14, 4) + " ";
    return counts;
}

}  // namespace

TEST_F(DeviceOnBoard, WholeFlashEraseOnRawNandWithTwoChipSelects)
{
    // Chip selects 0 and 2 of 256 blocks of 64 sectors; the board's LBA view (and the flash it reports)
    // starts at block 64 of each, below it lie the IDBlocks. Block 3 of the view on chip select 2
    // (physical block 67) refuses its erase.
    std::string image = dir.file("nand.img");
    // block is 64 sectors of 512 bytes, or 32 KiB, so each 8 MiB chip select has 256 blocks and
    // its view starts 64 blocks, or 2 MiB, in.
    const size_t chip = 8 * kMiB, block = 64 * 512, viewStart = 64 * block;
    // The file is three chips long because chip select 2 lies third in it. It is prefilled with
    // zeros so that erased blocks, which turn 0xFF, stand out.
    prefill(image, 3 * chip, '\0');
    Add("port=1-2,mode=loader,storage=nand,size=8M,block_sectors=64,page_sectors=4,cs_mask=0x05,bad_blocks=2:67,image=" +
        image);
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    // 192 is the 256 blocks of a chip select less the 64 below the view.
    ASSERT_EQ(device->FlashInfo().blockCount, 192u);
    // The progress total of 384 is the 192 view blocks of both chip selects. Each command erases
    // 16 blocks, so the 8th, 16th and 24th commands report 128, 256 and 384, and the closing call
    // repeats 384.
    EXPECT_EQ(device->EraseAllBlocks(), 0);

    // 12 commands per chip select: reports after the 8th, 16th and 24th, then the closing one.
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{ERASEFLASH_PROGRESS, 384, 128, CALL_FIRST},
                                                           {ERASEFLASH_PROGRESS, 384, 256, CALL_MIDDLE},
                                                           {ERASEFLASH_PROGRESS, 384, 384, CALL_MIDDLE},
                                                           {ERASEFLASH_PROGRESS, 384, 384, CALL_LAST}}));
    auto erases = Commands("0b");
    ASSERT_EQ(erases.size(), 24u);
    for (size_t i = 0; i < erases.size(); ++i) {
        // The first 12 commands go to lun 0 and the rest to lun 2, following cs_mask 0x05.
        EXPECT_NE(erases[i].find(i < 12 ? " lun=0 " : " lun=2 "), std::string::npos) << erases[i];
        char address[16];
        // Addresses restart at 0 on each chip select and step by 16 blocks: 0x00, 0x10, … 0xb0.
        snprintf(address, sizeof(address), "%08zx", (i % 12) * 16);
        EXPECT_EQ(command_block(erases[i]).substr(4, 8), address) << erases[i];
        EXPECT_EQ(command_block(erases[i]).substr(14, 4), "0010") << erases[i];
        // Only command 12, the first on chip select 2, which covers view blocks 0–15, reports
        // status 1, because view block 3 refuses. The erase still goes on, and EraseAllBlocks
        // returns 0.
        EXPECT_NE(erases[i].find(i == 12 ? "status=1" : "status=0"), std::string::npos) << erases[i];
    }

    std::string after = read_file(image);
    ASSERT_EQ(after.size(), 3 * chip);
    // Chip select 0's IDBlocks below the view keep their zeros.
    EXPECT_EQ(first_other(after, 0, viewStart, '\0'), std::string::npos);
    EXPECT_EQ(first_other(after, viewStart, chip, '\xFF'), std::string::npos);
    // The unused chip select 1 and chip select 2's IDBlocks are never touched.
    EXPECT_EQ(first_other(after, chip, 2 * chip + viewStart, '\0'), std::string::npos);
    EXPECT_EQ(first_other(after, 2 * chip + viewStart, 2 * chip + viewStart + 3 * block, '\xFF'), std::string::npos);
    // The refused block keeps its zeros while the blocks on either side of it are erased.
    EXPECT_EQ(first_other(after, 2 * chip + viewStart + 3 * block, 2 * chip + viewStart + 4 * block, '\0'),
              std::string::npos);
    EXPECT_EQ(first_other(after, 2 * chip + viewStart + 4 * block, 3 * chip, '\xFF'), std::string::npos);
}

TEST_F(DeviceOnBoard, WholeFlashEraseStopsAtAFailedCommand)
{
    Add("port=1-2,mode=loader,storage=nand,size=4M,block_sectors=64,fault=timeout:0x0B:3");
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    // The timed-out erase becomes RetCode -4 in the log, LastError 101 and a return of -1.
    EXPECT_EQ(device->EraseAllBlocks(), -1);
    EXPECT_EQ(static_cast<int>(device->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:EraseAllBlocks-->QXU_EraseBlock failed,RetCode(-4)"));
    // No progress report is made, not even the closing one.
    EXPECT_TRUE(progress_calls().empty());
}

TEST_F(DeviceOnBoard, EmmcEraseKeepsThePartialLastMiB)
{
    // 1.5 MiB: the erase covers the first whole MiB in one command.
    std::string image = dir.file("emmc.img");
    // 1536 KiB is 3072 sectors. Only the 2048 sectors of the whole MiB are erased, in one command
    // of 0x0800 sectors.
    prefill(image, 1536 * 1024, '\xAB');
    Add("port=1-2,mode=loader,storage=emmc,size=1536K,block_sectors=1024,image=" + image);
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    EXPECT_EQ(device->EraseAllBlocks(), 0);
    EXPECT_EQ(counts_of(Commands("25")), "00000000:0800 ");
    // The total is the erased sector count, not the storage size. A single command produces only
    // the closing report.
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{ERASEFLASH_PROGRESS, 2048, 2048, CALL_LAST}}));
    std::string after = read_file(image);
    ASSERT_EQ(after.size(), 1536u * 1024);
    // Erased eMMC reads back as zeros here, whereas the NAND and NOR images read 0xFF.
    EXPECT_EQ(first_other(after, 0, kMiB, '\0'), std::string::npos);
    EXPECT_EQ(first_other(after, kMiB, after.size(), '\xAB'), std::string::npos);
}

TEST_F(DeviceOnBoard, EmmcEraseReportsAfterEveryEighthCommand)
{
    // 300 MiB: 18 commands of 32768 sectors and one of 24576.
    Add("port=1-2,mode=loader,storage=emmc,size=300M");
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    // Swaps the recorder for the console's progress printer so its output can be checked.
    device->ProgressCallback = progress_prompt;
    CaptureStdout capture;
    bool erased = device->EraseEmmc();
    std::string out = capture.finish();
    EXPECT_TRUE(erased);
    // 300 MiB is 614400 sectors. After 8 commands, 262144 sectors are 42.7% done, and after 16,
    // 524288 are 85.3%, both printed truncated. Each later line first moves the cursor up and
    // clears the previous one.
    EXPECT_EQ(out, "Erase Flash... (42%)\r\n"
                   "\x1b[1A\x1b[2KErase Flash... (85%)\r\n"
                   "\x1b[1A\x1b[2KErase Flash... (100%)\r\n");
    auto erases = Commands("25");
    ASSERT_EQ(erases.size(), 19u);
    // The 19th command starts at 18 × 32768 = 0x90000 and covers the remaining 0x6000 = 24576
    // sectors.
    EXPECT_EQ(command_block(erases[18]).substr(4, 14), "00090000006000");
}

TEST_F(DeviceOnBoard, NorEraseGoesIn256SectorCommands)
{
    std::string image = dir.file("nor.img");
    prefill(image, 4 * kMiB, '\0');
    Add("port=1-2,mode=loader,storage=nor,size=4M,image=" + image);
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    ASSERT_TRUE(device->ReadCapability());
    // With DirectLba set by ReadCapability, the NOR erase below goes out as 0x25 commands.
    ASSERT_TRUE(device->DirectLba);
    EXPECT_EQ(device->EraseAllBlocks(), 0);
    auto erases = Commands("25");
    // 4 MiB is 8192 sectors, which makes 32 commands of 256 sectors at 0, 256, … 7936.
    ASSERT_EQ(erases.size(), 32u);
    for (size_t i = 0; i < erases.size(); ++i) {
        char expected[32];
        snprintf(expected, sizeof(expected), "%08zx000100", i * 256);
        EXPECT_EQ(command_block(erases[i]).substr(4, 14), expected);
    }
    // Every 8th command adds 2048 sectors, so the 32 commands give four reports plus the closing
    // one at 8192.
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{ERASEFLASH_PROGRESS, 8192, 2048, CALL_FIRST},
                                                           {ERASEFLASH_PROGRESS, 8192, 4096, CALL_MIDDLE},
                                                           {ERASEFLASH_PROGRESS, 8192, 6144, CALL_MIDDLE},
                                                           {ERASEFLASH_PROGRESS, 8192, 8192, CALL_MIDDLE},
                                                           {ERASEFLASH_PROGRESS, 8192, 8192, CALL_LAST}}));
    // Erased NOR reads 0xFF across the whole image.
    EXPECT_EQ(first_other(read_file(image), 0, 4 * kMiB, '\xFF'), std::string::npos);
}

TEST_F(DeviceOnBoard, EmmcEraseFailureNamesTheRange)
{
    Add("port=1-2,mode=loader,storage=emmc,size=100M,fault=fail:0x25:2");
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    EXPECT_EQ(device->EraseAllBlocks(), -1);
    EXPECT_EQ(static_cast<int>(device->LastError), 101);
    // The log names the failing command's range, offset and count 0x8000 (32768 sectors), which is
    // the second chunk. The trace shows no command after it.
    EXPECT_TRUE(Logged("ERROR:EraseEmmc-->QXU_EraseLBA failed,RetCode(-8),offset=0x8000,count=0x8000"));
    // EraseAllBlocks adds its own line on top of the one from EraseEmmc.
    EXPECT_TRUE(Logged("ERROR:EraseAllBlocks-->EraseEmmc failed"));
    EXPECT_EQ(Commands("25").size(), 2u);
}

TEST_F(DeviceOnBoard, IdBlockAreaErase)
{
    std::string nor = dir.file("nor.img");
    prefill(nor, 8 * kMiB, '\0');
    Add("port=1-2,mode=loader,storage=nor,size=8M,image=" + nor);
    Add("port=1-3,mode=loader,storage=emmc,size=8M");
    Add("port=1-4,mode=loader,storage=emmc,size=8M,fault=fail:0x25");

    auto onNor = Open(0x12);
    ASSERT_TRUE(onNor->GetFlashInfo());
    EXPECT_TRUE(onNor->EraseEmmcIDB());
    auto norErases = Commands("25");
    // On NOR, the IDBlock erase is 32 commands of 256 sectors, covering the first 8192 sectors (4
    // MiB), with the last at 0x1f00.
    ASSERT_EQ(norErases.size(), 32u);
    EXPECT_EQ(command_block(norErases[31]).substr(4, 14), "00001f00000100");
    std::string after = read_file(nor);
    EXPECT_EQ(first_other(after, 0, 4 * kMiB, '\xFF'), std::string::npos);
    // The second 4 MiB is untouched.
    EXPECT_EQ(first_other(after, 4 * kMiB, 8 * kMiB, '\0'), std::string::npos);

    // The trace is cleared so that only the eMMC board's erases are counted.
    usb.trace().clear();
    auto onEmmc = Open(0x13);
    ASSERT_TRUE(onEmmc->GetFlashInfo());
    EXPECT_TRUE(onEmmc->EraseEmmcIDB());
    // On eMMC, the same 8192 sectors (0x2000) go out in one command.
    EXPECT_EQ(counts_of(Commands("25")), "00000000:2000 ");

    auto failing = Open(0x14);
    ASSERT_TRUE(failing->GetFlashInfo());
    EXPECT_FALSE(failing->EraseEmmcIDB());
    // The board's failed erase becomes a false return and LastError 101.
    EXPECT_EQ(static_cast<int>(failing->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:EraseEmmcIDB-->QXU_EraseLBA failed,err=-8"));
}

TEST_F(DeviceOnBoard, PartitionEraseSplitsTheRange)
{
    std::string image = dir.file("emmc.img");
    prefill(image, 2 * kMiB, '\x11');
    Add("port=1-2,mode=loader,storage=emmc,size=2M,image=" + image);
    auto device = Open();
    // Start 100, 1000 sectors, at most 256 per command: three commands of 256 and one of 232
    // (0xe8), at sectors 100, 356, 612 and 868.
    EXPECT_TRUE(device->ErasePartition(100, 1000, 256));
    EXPECT_EQ(counts_of(Commands("25")), "00000064:0100 00000164:0100 00000264:0100 00000364:00e8 ");
    std::string after = read_file(image);
    EXPECT_EQ(first_other(after, 0, 100 * 512, '\x11'), std::string::npos);
    // Exactly sectors 100 to 1099 are zeroed, and the 0x11 before and after them stays.
    EXPECT_EQ(first_other(after, 100 * 512, 1100 * 512, '\0'), std::string::npos);
    EXPECT_EQ(first_other(after, 1100 * 512, after.size(), '\x11'), std::string::npos);

    usb.trace().clear();
    // A count equal to the chunk size is sent as a single command.
    EXPECT_TRUE(device->ErasePartition(2000, 256, 256));
    EXPECT_EQ(counts_of(Commands("25")), "000007d0:0100 ");
    usb.trace().clear();
    // A count of 0 succeeds without sending anything. A chunk size of 0 and a chunk of 70000 are
    // refused, also without any command.
    EXPECT_TRUE(device->ErasePartition(2000, 0, 256));
    EXPECT_FALSE(device->ErasePartition(2000, 10, 0));
    EXPECT_FALSE(device->ErasePartition(2000, 70000, 70000));
    EXPECT_TRUE(Commands("25").empty());

    // Past the end of the storage the board refuses.
    EXPECT_FALSE(device->ErasePartition(4000, 200, 256));
    // 2 MiB is 4096 sectors, and 4000 + 200 runs past its end. The board's -8 becomes LastError
    // 101.
    EXPECT_EQ(static_cast<int>(device->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:ErasePartition-->erase partition failed,err=-8"));
}

TEST_F(DeviceOnBoard, BlockEraseBlanksTheHeadOfEachBlock)
{
    // eMMC of 16 blocks of 1024 sectors: the first four sectors of blocks 2, 3 and 4 become 0xFF.
    std::string image = dir.file("emmc.img");
    prefill(image, 8 * kMiB, '\0');
    Add("port=1-2,mode=loader,storage=emmc,size=8M,block_sectors=1024,image=" + image);
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    // Blocks 2, 3 and 4 each get one write of 4 sectors at block × 1024.
    EXPECT_EQ(device->EraseEmmcBlock(0, 2, 3), 0);
    // A count of 0 writes nothing and returns 0.
    EXPECT_EQ(device->EraseEmmcBlock(0, 9, 0), 0);
    auto writes = Commands("05");
    ASSERT_EQ(writes.size(), 3u);
    for (size_t i = 0; i < writes.size(); ++i) {
        char expected[32];
        snprintf(expected, sizeof(expected), "%08zx000004", (2 + i) * 1024);
        EXPECT_EQ(command_block(writes[i]).substr(4, 14), expected);
        EXPECT_NE(writes[i].find("dlen=2112 "), std::string::npos) << writes[i];
    }
    std::string after = read_file(image);
    size_t at = 0;
    // These are the byte offsets of blocks 2, 3 and 4. Between their 4-sector heads the zeros must
    // survive.
    for (size_t blockStart : {2048u * 512, 3072u * 512, 4096u * 512}) {
        EXPECT_EQ(first_other(after, at, blockStart, '\0'), std::string::npos) << blockStart;
        EXPECT_EQ(first_other(after, blockStart, blockStart + 4 * 512, '\xFF'), std::string::npos) << blockStart;
        at = blockStart + 4 * 512;
    }
    EXPECT_EQ(first_other(after, at, after.size(), '\0'), std::string::npos);

    // Past the storage the board refuses; an address beyond 32 bits is not sent at all.
    usb.trace().clear();
    // 8 MiB holds 16 blocks, so block 16 is past the end, and the board's -8 is returned
    // unchanged.
    EXPECT_EQ(device->EraseEmmcBlock(0, 16, 1), -8);
    EXPECT_EQ(static_cast<int>(device->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:EraseEmmcBlock-->QXU_WriteSector failed,RetCode(-8)"));
    // 0x400000 × 1024 sectors is 2^32, beyond 32 bits, so -9 comes back without any command. That
    // leaves block 16's write as the only one traced.
    EXPECT_EQ(device->EraseEmmcBlock(0, 0x400000, 1), -9);
    EXPECT_TRUE(Logged("ERROR:EraseEmmcBlock-->QXU_WriteSector failed,RetCode(-9)"));
    EXPECT_EQ(Commands("05").size(), 1u);
}

TEST_F(DeviceOnBoard, BlockSurveyFillsTheCallersRecord)
{
    // 2048 blocks a chip select, 1984 of them in the LBA view the board reports; the survey covers as
    // many blocks from block 0.
    Add("port=1-2,mode=loader,storage=nand,size=64M,block_sectors=64,cs_mask=0x03,bad_blocks=3 0:1000 1:600 1:1983 1:1984");
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    // 64 MiB of 32 KiB blocks is 2048 blocks per chip select, and the view holds 2048 − 64 = 1984.
    ASSERT_EQ(device->FlashInfo().blockCount, 1984u);

    // Without BlocksStateRecord, the survey returns -1 and sends nothing.
    EXPECT_EQ(device->GetBlocksState(), -1);
    EXPECT_TRUE(Logged("ERROR:GetBlocksState-->No buffer to save block state"));
    EXPECT_TRUE(Commands("03").empty());

    STRUCT_BLOCKS_STATE state;
    device->BlocksStateRecord = &state;
    EXPECT_EQ(device->GetBlocksState(), 0);
    EXPECT_EQ(state.csMask, 0x03);
    EXPECT_EQ(state.blockCount, 1984u);
    EXPECT_EQ(state.bytesPerChipSelect, 256u);
    // 256 bytes hold 2048 bits per chip select, two chip selects make 512 bytes, and each bit
    // index is chip select × 2048 + block.
    ASSERT_EQ(state.bitmap.size(), 512u);
    std::string bad;
    for (size_t bit = 0; bit < state.bitmap.size() * 8; ++bit)
        if (state.bitmap[bit / 8] >> (bit % 8) & 1)
            bad += std::to_string(bit) + " ";
    // Blocks 3 and 1000 on chip select 0 give bits 3 and 1000. Blocks 600 and 1983 on chip select
    // 1 give 2648 and 4031. Block 1984 of chip select 1 lies past the 1984 surveyed blocks and is
    // absent.
    EXPECT_EQ(bad, "3 1000 2648 4031 ");
    EXPECT_EQ(Commands("03").size(), 8u);
    // The total of 3968 is 1984 blocks times two chip selects. The first report already carries
    // the full count, and the closing one repeats it.
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{TESTBLOCK_PROGRESS, 3968, 3968, CALL_FIRST},
                                                           {TESTBLOCK_PROGRESS, 3968, 3968, CALL_LAST}}));
}

TEST_F(DeviceOnBoard, LowLevelFormatFollowsTheBoardUntilDone)
{
    // The format leaves the IDBlock area, the first 8192 sectors.
    std::string image = dir.file("emmc.img");
    prefill(image, 8 * kMiB, '\x22');
    Add("port=1-2,mode=loader,storage=emmc,size=8M,format_steps=4,image=" + image);
    auto device = Open();
    EXPECT_TRUE(device->LowerFormatDevice());
    // With format_steps=4, progress runs from 0 to 4 out of 4: a first call at 0, middle calls at
    // 1 to 3 and the last at 4.
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{LOWERFORMAT_PROGRESS, 4, 0, CALL_FIRST},
                                                           {LOWERFORMAT_PROGRESS, 4, 1, CALL_MIDDLE},
                                                           {LOWERFORMAT_PROGRESS, 4, 2, CALL_MIDDLE},
                                                           {LOWERFORMAT_PROGRESS, 4, 3, CALL_MIDDLE},
                                                           {LOWERFORMAT_PROGRESS, 4, 4, CALL_LAST}}));
    std::string subCodes;
    for (const auto &line : Commands("00"))
        subCodes += command_block(line).substr(2, 2) + " ";
    // This is byte 1 of each 0x00 command: one fd, then four with sub-code 00, one for each step.
    EXPECT_EQ(subCodes, "fd 00 00 00 00 ");
    std::string after = read_file(image);
    // The first 4 MiB, the 8192-sector IDBlock area, keeps its 0x22, and the rest is zeroed.
    EXPECT_EQ(first_other(after, 0, 4 * kMiB, '\x22'), std::string::npos);
    EXPECT_EQ(first_other(after, 4 * kMiB, 8 * kMiB, '\0'), std::string::npos);
}

TEST_F(DeviceOnBoard, LowLevelFormatUnsupportedOrLost)
{
    Add("port=1-2,mode=loader,lowformat=no");
    Add("port=1-3,mode=loader,fault=timeout:0:2,fault=timeout:0:3,fault=timeout:0:4");
    auto unsupported = Open(0x12);
    // A board without low-level format makes LowerFormatDevice log the fact and still return true,
    // with no progress.
    EXPECT_TRUE(unsupported->LowerFormatDevice());
    EXPECT_TRUE(Logged("ERROR:LowerFormatDevice-->Not support lowerformat"));
    EXPECT_TRUE(progress_calls().empty());

    auto lost = Open(0x13);
    EXPECT_FALSE(lost->LowerFormatDevice());
    EXPECT_EQ(static_cast<int>(lost->LastError), 101);
    // The format stops after its first report, at 0 of 4, and returns false with LastError 101.
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{LOWERFORMAT_PROGRESS, 4, 0, CALL_FIRST}}));
    size_t failures = 0;
    for (const auto &line : LogLines())
        failures += line == "ERROR:LowerFormatDevice-->QXU_TestDeviceReady failed,subCode(0x0),RetCode(-4)";
    // The failed ready check is logged exactly three times.
    EXPECT_EQ(failures, 3u);
}
