// The package image download on in-process boards: refusals before anything is written, room and
// flash checks, read-back failures, the band, the "misc" text, sparse chunks and the progress reports.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <unistd.h>

#include "DeviceOnBoard.hpp"
#include "base/ByteOrder.hpp"
#include "image/QXImage.hpp"
#include "image/UpdateItems.hpp"
#include "support/SparseBuilder.hpp"
#include "tools/pack/PackBuilder.hpp"

namespace {

// Byte i is i * 13 + seed + i / 512, so consecutive 512-byte sectors differ and a misplaced sector
// shows up in the comparisons.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 9));
    return data;
}

std::vector<uint8_t> text_bytes(const std::string &text) { return {text.begin(), text.end()}; }

// Both texts place boot at sector 0x4000 with 0x2000 sectors and userdata from 0x6000 to the end.
// The GPT form adds the "TYPE: GPT" line the GPT cases need.
const std::string kParmText = "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x4000(boot),-@0x6000(userdata)\n";
const std::string kGptText = "TYPE: GPT\nCMDLINE:mtdparts=qx:0x2000@0x4000(boot),-@0x6000(userdata:grow)\n";

// flash and size are in sectors; the tests read an item back at its flash address through
// Storage's sector offset.
zenpack::ItemSpec item(const std::string &name, std::vector<uint8_t> data, uint32_t flash, uint32_t size)
{
    zenpack::ItemSpec spec;
    spec.partition = name;
    spec.fileName = name + ".img";
    spec.flashAddress = flash;
    spec.partitionSize = size;
    spec.data = std::move(data);
    return spec;
}

// A sparse image of 4096-byte blocks: raw block, fill of 2 blocks, don't care of 3, CRC, raw block.
std::vector<uint8_t> sparse_image(const std::vector<uint8_t> &first, const std::vector<uint8_t> &last, uint32_t fill)
{
    // The 28-byte header holds the magic at 0, the 4096-byte block size at 12, 7 blocks in all at
    // 16 and 5 chunks at 20. The blocks 1 + 2 + 3 + 0 + 1 make the 7, which the download logs as
    // 28672 bytes.
    std::vector<uint8_t> out(28, 0);
    put_le32(out.data(), 0xED26FF3A);
    put_le32(out.data() + 12, 4096);
    put_le32(out.data() + 16, 7);
    put_le32(out.data() + 20, 5);
    // Each chunk header holds its type at 0, its block count at 4 and, at 8, its total size: 12
    // header bytes plus its data.
    auto chunk = [&](uint16_t type, uint32_t blocks, const std::vector<uint8_t> &data) {
        uint8_t head[12] = {};
        put_le16(head, type);
        put_le32(head + 4, blocks);
        put_le32(head + 8, static_cast<uint32_t>(12 + data.size()));
        out.insert(out.end(), head, head + 12);
        out.insert(out.end(), data.begin(), data.end());
    };
    std::vector<uint8_t> value(4);
    put_le32(value.data(), fill);
    chunk(0xCAC1, 1, first);
    chunk(0xCAC2, 2, value);
    chunk(0xCAC3, 3, {});
    // The CRC chunk spans no blocks and carries a 4-byte zero value.
    chunk(0xCAC4, 0, {0, 0, 0, 0});
    chunk(0xCAC1, 1, last);
    return out;
}

// The start of a UBI image whose erase-counter header puts the VID header at vidOffset.
std::vector<uint8_t> ubi_head(uint32_t vidOffset)
{
    // The VID header offset goes at byte 16 big-endian, as UBI headers are. The rest of the 8192
    // bytes keeps the pattern.
    std::vector<uint8_t> data = pattern(8192, 11);
    memcpy(data.data(), "UBI#", 4);
    put_be32(data.data() + 16, vidOffset);
    return data;
}

class ImageDownload : public DeviceOnBoard {
protected:
    // Builds the package and opens a device object on a loader-mode board with it.
    // Each board gets a port of its own (1-2, 1-3, ...) and its own storage file.
    std::unique_ptr<CQXAndroidDevice> Prepare(const std::string &board, const std::vector<zenpack::ItemSpec> &items)
    {
        // The board count before Add numbers everything for this board: port 1-(index + 2),
        // board<index>.img, update<index>.img and location 0x12 + index. This keeps several boards
        // in one test from sharing files.
        const size_t index = usb.boardCount();
        m_storage = dir.file("board" + std::to_string(index) + ".img");
        Add("port=1-" + std::to_string(index + 2) + "," + board);
        // Clearing the trace here leaves only this board's commands for Commands and the log
        // checks.
        usb.trace().clear();
        std::string error;
        zenpack::LoaderSpec loaderSpec;
        loaderSpec.entries = {{1, "DDR", {1, 2, 3}, 0}, {2, "USB", {4, 5, 6}, 0}};
        zenpack::FirmwareSpec firmware;
        EXPECT_TRUE(zenpack::build_loader(loaderSpec, firmware.loader, error)) << error;
        firmware.items = items;
        m_package = dir.file("update" + std::to_string(index) + ".img");
        EXPECT_TRUE(zenpack::build_firmware(firmware, m_package, error)) << error;
        // The fixture holds m_image so the image handed to Open lives as long as the test.
        m_image = std::make_unique<CQXImage>();
        EXPECT_EQ(m_image->Open(m_package, false), 0);
        auto device = Open(0x12 + static_cast<uint32_t>(index), m_image.get());
        EXPECT_TRUE(device->GetFlashInfo());
        EXPECT_TRUE(device->ReadCapability());
        device->ProbeDataBand = true;
        return device;
    }
    // Reads bytes from the board's storage file at a sector offset. A read past the file's end
    // returns a shorter string, so comparisons fail instead of matching padding.
    std::string Storage(uint64_t sector, size_t bytes)
    {
        std::ifstream in(m_storage, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(sector * 512));
        std::string data(bytes, '\0');
        in.read(data.data(), static_cast<std::streamsize>(bytes));
        data.resize(static_cast<size_t>(in.gcount()));
        return data;
    }
    static std::string Str(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

    std::unique_ptr<CQXImage> m_image;
    std::string m_package;
    std::string m_storage;
};

}  // namespace

TEST_F(ImageDownload, RefusalsWriteNothing)
{
    // Each case gives the board spec, the package items, the expected return code and LastError,
    // and one log line. "copies do not fit" gives the parameter a partition of only 8 sectors for
    // more than 600 bytes of text.
    struct Case {
        const char *name;
        std::string board;
        std::vector<zenpack::ItemSpec> items;
        int result;
        int lastError;
        std::string line;
    } cases[] = {
        {"no item", "size=64M", {}, -2, 0, "ERROR:DownloadImage-->No Found item"},
        {"band query refused", "size=64M,fault=fail:0x00",
         {item("parameter", text_bytes(kParmText), 0, 0x2000), item("boot", pattern(1000, 1), 0x4000, 0x2000)}, -11,
         101, "ERROR:DownloadImage-->QXU_TestDeviceReady failed,Err=-6"},
        {"no parameter", "size=64M", {item("boot", pattern(1000, 1), 0x4000, 0x2000)}, -3, 119,
         "ERROR:DownloadImage-->No Found Parameter file"},
        {"GPT without direct LBA", "capability=1A 1A 00 00 00 00 00 00",
         {item("parameter", text_bytes(kGptText), 0, 0x2000), item("boot", pattern(1000, 1), 0x4000, 0x2000)}, -14,
         121, "ERROR:DownloadImage-->device did not support directLBA to write gpt"},
        {"copies do not fit", "size=64M",
         {item("parameter", text_bytes(kParmText + std::string(600, '#') + "\n"), 0, 8),
          item("boot", pattern(1000, 1), 0x4000, 0x2000)},
         -13, 0, "ERROR:DownloadImage-->CheckParamPartSize failed"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Prepare(c.board, c.items);
        device->ForceDataBand = 0;
        EXPECT_EQ(device->DownloadImage(), c.result);
        EXPECT_EQ(static_cast<int>(device->LastError), c.lastError);
        EXPECT_TRUE(Logged(c.line)) << ::testing::PrintToString(LogLines());
        // Every refusal must come before any code-15 write reaches the board.
        EXPECT_TRUE(Commands("15").empty());
    }
}

TEST_F(ImageDownload, StageFailuresNameTheItem)
{
    // parameter defaults to kParmText, and the GPT cases swap in kGptText. Worked sizes: 8 sectors
    // are 4096 bytes, below 5000. A 64M board has 0x20000 sectors, which an offset of 0x20000
    // reaches and 0x1F000 + 0x2000 = 0x21000 passes.
    struct Case {
        const char *name;
        std::string board;
        zenpack::ItemSpec image;
        bool readBack;
        int result;
        int lastError;
        std::vector<std::string> lines;
        std::string parameter = kParmText;
    } cases[] = {
        {"a UBI image of another page size", "storage=nand,size=64M", item("rootfs", ubi_head(4096), 0x4000, 0x2000),
         false, -5, 124,
         {"ERROR:QXA_File_Download-->Check UBI page failed,page from image:4096,page from device:2048",
          "ERROR:DownloadImage-->QXA_File_Download failed(rootfs)"}},
        {"a refused UBI block erase", "storage=nand,size=64M,fault=stall:0x0b",
         item("rootfs", ubi_head(2048), 0x4000, 0x2000), false, -5, 101,
         {"Error:EraseUbiRegion-->QXU_EraseBlock failed,RetCode(-4)",
          "ERROR:QXA_File_Download-->EraseUbiRegion failed"}},
        {"a refused parameter write", "size=64M,fault=fail:0x15:1", item("boot", pattern(5000, 1), 0x4000, 0x2000),
         false, -4, 101, {"ERROR:DownloadImage-->QXA_Param_Download failed"}},
        {"a refused GPT write", "size=64M,fault=fail:0x15:1", item("boot", pattern(5000, 1), 0x4000, 0x2000), false,
         -4, 101, {"ERROR:DownloadImage-->QXA_Gpt_Download failed"}, kGptText},
        {"a parameter copy read back wrong", "size=64M,fault=flip:0x400",
         item("boot", pattern(5000, 1), 0x4000, 0x2000), true, -6, 118,
         {"ERROR:DownloadImage-->QXA_Param_Check failed"}},
        {"a GPT read back wrong", "size=64M,fault=flip:1", item("boot", pattern(5000, 1), 0x4000, 0x2000), true, -6,
         118, {"ERROR:DownloadImage-->QXA_Gpt_Check failed"}, kGptText},
        {"larger than its partition", "size=64M", item("boot", pattern(5000, 1), 0x4000, 8), false, -5, 122,
         {"ERROR:QXA_File_Download-->imagesize is larger than partition ,partition=boot,image_size=5000,part_size=4096",
          "ERROR:DownloadImage-->QXA_File_Download failed(boot)"}},
        {"beyond the flash", "size=64M", item("boot", pattern(5000, 1), 0x20000, 8), false, -5, 123,
         {"ERROR:QXA_File_Download-->Partition offset is larger than flash size, partition=boot,"
          "partition_offset=0x00020000,flash_size=0x00020000"}},
        {"ending beyond the flash", "size=64M", item("boot", pattern(5000, 1), 0x1F000, 0x2000), false, -5, 123,
         {"ERROR:QXA_File_Download-->Partition ending is larger than flash size, partition=boot,"
          "partition_end=0x00021000,flash_size=0x00020000"}},
        {"a flipped bit", "size=64M,fault=flip:0x4001", item("boot", pattern(5000, 1), 0x4000, 0x2000), true,
         -7, 118,
         {"ERROR:QXA_File_Check-->Memcmp failed,Read(0)", "ERROR:DownloadImage-->QXA_File_Check failed(boot)"}},
        {"a refused write", "size=64M,fault=fail:0x15:9", item("boot", pattern(5000, 1), 0x4000, 0x2000), false,
         -5, 101, {"ERROR:QXA_File_Download-->QXU_WriteLBA failed,Written(0),RetCode(-8)"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Prepare(c.board, {item("parameter", text_bytes(c.parameter), 0, 0x2000), c.image});
        // Read-back checks run only for the cases that expect a read-back failure.
        device->ReadbackCheckOff = !c.readBack;
        EXPECT_EQ(device->DownloadImage(), c.result);
        EXPECT_EQ(static_cast<int>(device->LastError), c.lastError);
        for (const auto &line : c.lines)
            EXPECT_TRUE(Logged(line)) << line << ::testing::PrintToString(LogLines());
    }
}

TEST_F(ImageDownload, ParmCopiesPlainAndSparseItemsWithProgress)
{
    const std::vector<uint8_t> boot = pattern(100000, 3);
    const std::vector<uint8_t> first = pattern(4096, 5), last = pattern(4096, 7);
    std::vector<uint8_t> misc = pattern(40000, 9);
    auto device = Prepare("size=64M",
                          {item("parameter", text_bytes(kParmText), 0, 0x2000), item("boot", boot, 0x4000, 0x2000),
                           item("misc", misc, 0x5000, 0x100),
                           item("userdata", sparse_image(first, last, 0xFFFFFFFF), 0x6000, 0xFFFFFFFF)});
    device->ReadbackCheckOff = false;
    device->ForceDataBand = 0;
    device->MiscModifyFlag = 2;
    ASSERT_EQ(device->DownloadImage(), 0) << ::testing::PrintToString(LogLines());
    EXPECT_EQ(device->DataBand(), 1u);  // sub-code 0 of a ready board says current 0

    // Each parameter copy is "PARM", the text's length as 4 little-endian bytes, then the text.
    // The 8 copies lie 0x400 sectors apart from sector 0.
    std::string parm = "PARM" + std::string(4, '\0') + kParmText;
    put_le32(reinterpret_cast<uint8_t *>(parm.data()) + 4, static_cast<uint32_t>(kParmText.size()));
    for (uint32_t copy = 0; copy < 8; ++copy)
        EXPECT_EQ(Storage(copy * 0x400, parm.size()), parm) << copy;
    EXPECT_EQ(Storage(0x4000, boot.size()), Str(boot));
    // The item's tail sector is zero past the data.
    EXPECT_EQ(Storage(0x4000 + boot.size() / 512, 512).substr(boot.size() % 512), std::string(512 - boot.size() % 512, '\0'));
    // With MiscModifyFlag 2 the stored misc item must carry "recovery\n--wipe_data" and a NUL at
    // byte 16448, with everything else as packaged.
    std::string wiped = "recovery\n--wipe_data";
    wiped.push_back('\0');
    memcpy(misc.data() + 16448, wiped.data(), wiped.size());
    EXPECT_EQ(Storage(0x5000, misc.size()), Str(misc));
    // The sparse item expands from 0x6000 in this order: the first raw block (8 sectors), the 0xFF
    // fill over 16 sectors from +8, the don't-care span of 24 sectors from +24 reading as zero,
    // and the last raw block from +48.
    EXPECT_EQ(Storage(0x6000, 4096), Str(first));
    EXPECT_EQ(Storage(0x6000 + 8, 8192), std::string(8192, '\xFF'));
    EXPECT_EQ(Storage(0x6000 + 24, 12288), std::string(12288, '\0'));
    EXPECT_EQ(Storage(0x6000 + 48, 4096), Str(last));
    EXPECT_TRUE(Logged("INFO:Start to download userdata,offset=0x6000,size=28672"));
    EXPECT_TRUE(Logged("INFO:Start to check misc,offset=0x5000,size=40000"));

    // Each pass: its first report CALL_FIRST, then CALL_MIDDLE with rising counts, then the final CALL_LAST.
    const long long total = 100000 + 40000 + 28672 + 8 * static_cast<long long>(parm.size() + 4);
    for (ENUM_PROGRESS_PROMPT kind : {DOWNLOADIMAGE_PROGRESS, CHECKIMAGE_PROGRESS}) {
        std::vector<ProgressCall> pass;
        for (const auto &call : progress_calls())
            if (call.kind == kind)
                pass.push_back(call);
        // Each pass needs at least a first, one middle and a last report for the order checks
        // below.
        ASSERT_GE(pass.size(), 3u);
        EXPECT_EQ(pass.front().phase, CALL_FIRST);
        EXPECT_EQ(pass.back(), (ProgressCall{kind, total, total, CALL_LAST}));
        for (size_t i = 1; i + 1 < pass.size(); ++i) {
            EXPECT_EQ(pass[i].phase, CALL_MIDDLE);
            EXPECT_GT(pass[i].current, pass[i - 1].current);
        }
    }
}

TEST_F(ImageDownload, ForcedBandSetsTheChunkAndGptGoesToBothEnds)
{
    auto device = Prepare("size=64M", {item("parameter", text_bytes(kGptText), 0, 0x2000),
                                                 item("boot", pattern(300000, 4), 0x4000, 0x2000)});
    device->ReadbackCheckOff = false;
    device->ForceDataBand = 3;
    ASSERT_EQ(device->DownloadImage(), 0) << ::testing::PrintToString(LogLines());
    // Forcing band 3 shows in the log as band=8, together with DirectLBA=1 and Gpt=1.
    EXPECT_TRUE(Logged("INFO:Start download image,total=334304,band=8,DirectLBA=1,First4Access=0,Gpt=1,Env=0"));
    // The GPT lands at both ends of the 0x20000-sector board: its header at sector 1 and again in
    // the last sector. Sector 0 must end with 55 AA.
    EXPECT_EQ(Storage(1, 8), "EFI PART");
    EXPECT_EQ(Storage(0x20000 - 1, 8), "EFI PART");
    EXPECT_EQ(Storage(0, 512).substr(510), "\x55\xAA");
    // 300000 bytes in chunks of 128 KiB: two whole chunks of 256 sectors and a last one of 74.
    size_t whole = 0;
    // A whole 128 KiB chunk shows as 0x100 in the command block's count field, while the 74-sector
    // tail does not.
    for (const auto &line : Commands("15"))
        if (command_block(line).substr(14, 4) == "0100")
            ++whole;
    EXPECT_EQ(whole, 2u);
}

// A package cut short after it was opened (a file on a removed stick, a copy still running): the
// parameter's data cannot be read, and the download stops with the package error, nothing written.
TEST_F(ImageDownload, PackageCutShortAfterOpening)
{
    auto device = Prepare("size=64M", {item("parameter", text_bytes(kParmText), 0, 0x2000),
                                       item("boot", pattern(70000, 1), 0x4000, 0x2000)});
    std::vector<STRUCT_UPDATE_ITEM> items;
    ASSERT_EQ(read_update_items(*m_image, items), UPDATE_ITEMS_OK);
    // The first item's position is where its data starts, so cutting the file 4 bytes past it
    // leaves that data unreadable.
    ASSERT_EQ(truncate(m_package.c_str(), static_cast<off_t>(items[0].position + 4)), 0);
    EXPECT_EQ(device->DownloadImage(), -12);
    EXPECT_EQ(static_cast<int>(device->LastError), 117);
    EXPECT_TRUE(Logged("ERROR:MakeParamFileBuffer-->GetFileData failed"));
    EXPECT_TRUE(Logged("ERROR:DownloadImage-->MakeParamFileBuffer failed"));
    EXPECT_TRUE(Commands("15").empty());
}

// A package item whose chunk table lies is refused before its partition is erased or written; the item
// comes first, so the whole storage must be as it was.
TEST_F(ImageDownload, HostileSparseItemsAreRefusedBeforeAnyWrite)
{
    for (const auto &c : testsupport::hostile_sparse_images()) {
        SCOPED_TRACE(c.name);
        const std::string storage = dir.file("board" + std::to_string(usb.boardCount()) + ".img");
        // The 64 MiB storage file is filled with a non-zero pattern first, so any write or erase
        // would change it and the final comparison would fail. System sits at 0xC000 for 0x8000
        // sectors, after boot at 0x4000.
        std::string old(64u << 20, '\0');
        for (size_t i = 0; i < old.size(); ++i)
            old[i] = static_cast<char>(i / 512 * 7 + i * 13);
        testsupport::write_file(storage, old);
        const std::string parameter =
            "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x8000@0xC000(system),-@0x14000(userdata)\n";
        // The sparse item comes last: nothing before it may be written either.
        auto device = Prepare("size=64M", {item("parameter", text_bytes(parameter), 0, 0x2000),
                                           item("boot", pattern(5000, 1), 0x4000, 0x2000),
                                           item("system", {c.image.begin(), c.image.end()}, 0xC000, 0x8000)});
        device->ReadbackCheckOff = false;
        // The refusal surfaces as the item download failing (-5) with LastError 117, the same
        // value the cut-short package gives.
        EXPECT_EQ(device->DownloadImage(), -5);
        EXPECT_EQ(static_cast<int>(device->LastError), 117);
        EXPECT_TRUE(Logged("ERROR:QXA_SparseFile_Download-->" + c.reason + ",partition=system"))
            << ::testing::PrintToString(LogLines());
        EXPECT_TRUE(Logged("ERROR:DownloadImage-->QXA_File_Download failed(system)"));
        // Neither code-15 writes nor code-25 erases may appear.
        EXPECT_TRUE(Commands("15").empty());
        EXPECT_TRUE(Commands("25").empty());
        EXPECT_TRUE(testsupport::read_file(storage) == old);
    }
}

// The tail erase of a partition shorter than 64 sectors stays inside it: the item written just before
// it keeps its bytes.
TEST_F(ImageDownload, ShortSparsePartitionErasesOnlyItself)
{
    // Boot fills its 0x20 sectors at 0x4000 exactly and ends where small begins, at 0x4020.
    const std::vector<uint8_t> boot = pattern(0x20 * 512, 3);
    const std::string block(4096, '\x6B');
    const std::string sparse = testsupport::SparseBuilder(4096).raw(block).build();
    auto device = Prepare("size=64M", {item("parameter", text_bytes(kParmText), 0, 0x2000),
                                       item("boot", boot, 0x4000, 0x20),
                                       item("small", {sparse.begin(), sparse.end()}, 0x4020, 0x20)});
    // The 0x40 sectors after small are captured before the download to show later that they are
    // untouched.
    const std::string after = Storage(0x4040, 0x40 * 512);
    ASSERT_EQ(device->DownloadImage(), 0) << ::testing::PrintToString(LogLines());
    EXPECT_EQ(Storage(0x4000, boot.size()), Str(boot));
    EXPECT_EQ(Storage(0x4020, 4096), block);
    // Past its single raw block (8 sectors), the rest of small reads zero: 0x18 sectors, up to
    // 0x4040.
    EXPECT_EQ(Storage(0x4028, 0x18 * 512), std::string(0x18 * 512, '\0'));
    EXPECT_EQ(Storage(0x4040, 0x40 * 512), after);
    // No code-25 command starts below 0x4020, so boot never lies in an erase range.
    for (const auto &line : Commands("25"))
        EXPECT_GE(std::stoul(command_block(line).substr(4, 8), nullptr, 16), 0x4020u) << line;
}

// A zero fill is written, and read back, only on storage that erases to 0xFF; elsewhere the erase ahead
// of the item leaves the zeros (an empty file system's image is mostly such fills).
TEST_F(ImageDownload, ZeroFillIsWrittenOnlyWhereTheEraseLeavesOnes)
{
    const std::string first(4096, '\x21'), last(4096, '\x43');
    // One raw block, a zero fill of two blocks and another raw block. The fill covers the 16
    // sectors from 0x6008.
    const std::string sparse = testsupport::SparseBuilder(4096).raw(first).fill(2, 0).raw(last).build();
    struct Case {
        const char *board;
        bool zerosWritten;
    } cases[] = {{"storage=nor,size=16M", true}, {"storage=sata,size=64M", false}, {"storage=sd,size=64M", false},
                 {"storage=pcie,size=64M", false}, {"size=64M", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.board);
        auto device = Prepare(c.board, {item("parameter", text_bytes(kParmText), 0, 0x2000),
                                        item("userdata", {sparse.begin(), sparse.end()}, 0x6000, 0x100)});
        device->ReadbackCheckOff = false;
        ASSERT_EQ(device->DownloadImage(), 0) << ::testing::PrintToString(LogLines());
        EXPECT_EQ(Storage(0x6000, 4 * 4096), first + std::string(8192, '\0') + last);
        // Code-15 writes and code-14 reads that start at 0x6008 show whether the zeros were
        // written and read back.
        size_t zeroWrites = 0, zeroReads = 0;
        for (const auto &line : Commands("15"))
            zeroWrites += std::stoul(command_block(line).substr(4, 8), nullptr, 16) == 0x6008;
        for (const auto &line : Commands("14"))
            zeroReads += std::stoul(command_block(line).substr(4, 8), nullptr, 16) == 0x6008;
        EXPECT_EQ(zeroWrites, c.zerosWritten ? 1u : 0u);
        EXPECT_EQ(zeroReads, c.zerosWritten ? 1u : 0u);
    }
}

// A UBI partition whose end falls inside an erase block: that block is erased too, and what in it lies
// past the partition is read first and written back, so UBI finds no stale block inside its volume.
TEST_F(ImageDownload, UbiPartitionEndingInsideABlockErasesItKeepingWhatFollows)
{
    const size_t index = usb.boardCount();
    const std::string storage = dir.file("board" + std::to_string(index) + ".img");
    std::string old(64u << 20, '\0');
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>(i / 512 * 5 + i * 11);
    testsupport::write_file(storage, old);
    // 64 MiB of raw NAND: blocks of 0x100 sectors, the LBA view starting 64 blocks in.
    const uint64_t lbaView = 64 * 0x100;
    const std::vector<uint8_t> ubi = ubi_head(2048);
    // The parameter copies are written without an erase, as designed, onto the old data, which shows what
    // the UBI erase touched: the loader's block layer replaces it.
    auto device = Prepare("storage=nand,size=64M",
                          {item("parameter", text_bytes(kParmText), 0, 0x2000), item("rootfs", ubi, 0x4000, 0x8080)});
    // The partition of 0x8080 sectors at 0x4000 ends at 0xC080, half-way into the 0x100-sector
    // block that starts at 0xC000.
    ASSERT_EQ(device->DownloadImage(), 0) << ::testing::PrintToString(LogLines());
    // Blocks 0x40 to 0xC0, 16 a command.
    std::vector<std::pair<unsigned long, unsigned long>> erases, expected;
    for (const auto &line : Commands("0b"))
        erases.emplace_back(std::stoul(command_block(line).substr(4, 8), nullptr, 16),
                            std::stoul(command_block(line).substr(14, 4), nullptr, 16));
    // Blocks 0x40 to 0xC0 inclusive are 0x81 blocks, so in groups of 16 the last command erases
    // block 0xC0 alone.
    for (unsigned long block = 0x40; block < 0xC1; block += 16)
        expected.emplace_back(block, std::min(16ul, 0xC1 - block));
    EXPECT_EQ(erases, expected);
    EXPECT_EQ(Storage(lbaView + 0x4000, ubi.size()), Str(ubi));
    // The block after the UBI head must read as erased 0xFF.
    EXPECT_EQ(Storage(lbaView + 0x4000 + ubi.size() / 512, 0x100 * 512), std::string(0x100 * 512, '\xFF'));
    EXPECT_EQ(Storage(lbaView + 0xC000, 0x80 * 512), std::string(0x80 * 512, '\xFF'));
    // The second half of block 0xC0, outside the partition, must hold the old bytes again after
    // the erase.
    EXPECT_TRUE(Storage(lbaView + 0xC080, 0x80 * 512) == old.substr((lbaView + 0xC080) * 512, 0x80 * 512));
}
