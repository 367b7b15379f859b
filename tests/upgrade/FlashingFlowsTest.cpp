// UL and EF through the dispatcher on virtual boards in this process: what they refuse and why, and
// that the vendor sector 3 is never lost without a word, nor an old IDBlock copy left behind.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/ByteOrder.hpp"
#include "base/Config.hpp"
#include "device/DeviceOnBoard.hpp"
#include "devicecmd/DeviceBench.hpp"
#include "image/Checksum.hpp"
#include "image/FirmwareLayout.hpp"
#include "log/QXLog.hpp"
#include "support/ConsoleTexts.hpp"
#include "tools/pack/PackBuilder.hpp"

using testsupport::banner;
using testsupport::read_file;
using testsupport::steps;
using testsupport::write_file;

namespace {

constexpr size_t kSector = 512;
constexpr size_t kRaw = 528;
const std::string kLoading = "Loading loader...\r\n";
const std::string kIdentity = "Support Type:ZT20\tLoader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n";
const std::string kStart = kLoading + kIdentity + "Start to upgrade loader...\r\n";

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + seed + i / 509);
    return bytes;
}

// The vendor sector of an IDBlock that was on the board before: serial, custom data, identifier.
std::vector<uint8_t> vendor_sector(uint8_t seed)
{
    std::vector<uint8_t> sector(kSector, 0);
    const char serial[] = "SN-KEEP-ME-0042";
    put_le16(sector.data(), sizeof(serial) - 1);
    std::memcpy(sector.data() + 2, serial, sizeof(serial) - 1);
    for (size_t i = 32; i < 451; ++i)
        sector[i] = static_cast<uint8_t>(i + seed);
    sector[467] = 30;
    for (size_t i = 468; i < 496; ++i)
        sector[i] = static_cast<uint8_t>(seed + i);
    put_le16(sector.data() + 496, Crc16CcittFalse(sector.data() + 468, 28));
    return sector;
}

// Four header sectors of an old IDBlock as stored (sectors 0, 2 and 3 scrambled), with the vendor
// sector and the custom-data offset and size in sector 2.
std::vector<uint8_t> old_idblock(const std::vector<uint8_t> &sector3)
{
    std::vector<uint8_t> idb(4 * kSector, 0);
    uint8_t *s0 = idb.data(), *s1 = s0 + kSector, *s2 = s1 + kSector, *s3 = s2 + kSector;
    put_le32(s0, 0x0FF0AA55);
    put_le16(s0 + 506, 0);
    put_le16(s0 + 508, 4);
    put_le16(s1, 12);
    std::memcpy(s1 + 10, "QX28", 4);
    put_le16(s2 + 502, 40);
    put_le16(s2 + 504, 100);
    std::memcpy(s2 + 506, "CRC", 4);
    put_le16(s2 + 510, Crc16Xmodem(sector3.data(), kSector));
    std::memcpy(s3, sector3.data(), kSector);
    for (uint8_t *s : {s0, s2, s3})
        Rc4Scramble(s, kSector);
    return idb;
}

// The backup record that keeps the vendor sector: "CRC", its checksum, offset and size, then the sector.
std::vector<uint8_t> backup_record(const std::vector<uint8_t> &sector3)
{
    std::vector<uint8_t> record(2 * kSector, 0);
    std::memcpy(record.data(), "CRC", 4);
    put_le16(record.data() + 4, Crc16Xmodem(sector3.data(), kSector));
    put_le16(record.data() + 6, 40);
    put_le16(record.data() + 8, 100);
    std::memcpy(record.data() + kSector, sector3.data(), kSector);
    return record;
}

class FlashingFlows : public ::testing::Test {
protected:
    // A command line through the dispatcher, with the log in the test's log directory.
    CommandOutcome Run(const std::vector<std::string> &words)
    {
        set_process_log(&m_log);
        return bench.run(words);
    }

    // A loader of chip 0x20 from the builder with the given FlashBoot size, at NAME in the directory.
    std::string Loader(const std::string &name, size_t codeBytes = 20000)
    {
        zenpack::LoaderSpec spec;
        spec.chipType = 0x20;
        spec.version = 0x0205;
        spec.releaseTime = {2026, 1, 2, 3, 4, 5};
        spec.entries = {{ENTRY_471, "ddr", pattern(1800, 1), 0},
                        {ENTRY_472, "usb", pattern(6000, 2), 0},
                        {ENTRY_LOADER, "FlashData", pattern(3000, 3), 0},
                        {ENTRY_LOADER, "FlashBoot", pattern(codeBytes, 4), 0}};
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
        std::string path = bench.dir.file(name);
        write_file(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        for (const auto &entry : std::filesystem::directory_iterator(m_logDir.path())) {
            if (entry.path().filename().string().rfind("sector3_", 0) == 0)
                continue;
            std::vector<std::string> messages = testsupport::log_messages(read_file(entry.path().string()));
            lines.insert(lines.end(), messages.begin(), messages.end());
        }
        return lines;
    }
    bool Logged(const std::string &line) const
    {
        auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static std::vector<uint8_t> Lbas(vdev::Board &board, uint32_t lba, uint32_t count)
    {
        std::vector<uint8_t> data(count * kSector);
        EXPECT_TRUE(board.storage(0).readLba(lba, count, data.data()));
        return data;
    }
    // The first `count` data sectors of a raw NAND block.
    static std::vector<uint8_t> BlockStart(vdev::Board &board, uint32_t block, uint32_t count = 4)
    {
        auto &storage = board.storage(0);
        std::vector<uint8_t> raw(count * kRaw), data;
        EXPECT_TRUE(storage.readSectors(block * storage.config().blockSectors, count, kRaw, raw.data()));
        for (uint32_t s = 0; s < count; ++s)
            data.insert(data.end(), raw.begin() + s * kRaw, raw.begin() + s * kRaw + kSector);
        return data;
    }
    static void PutNandCopy(vdev::Board &board, uint32_t block, const std::vector<uint8_t> &idb)
    {
        auto &storage = board.storage(0);
        std::vector<uint8_t> raw(4 * kRaw, 0xFF);
        for (size_t s = 0; s < 4; ++s)
            std::memcpy(&raw[s * kRaw], &idb[s * kSector], kSector);
        ASSERT_TRUE(storage.writeSectors(block * storage.config().blockSectors, 4, kRaw, raw.data()));
    }

    testsupport::TempDir m_logDir;
    CQXLog m_log{m_logDir.path(), "", true};
    DeviceBench bench;
};

bool all_of(const std::vector<uint8_t> &bytes, uint8_t value)
{
    return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

}  // namespace

// A loader whose IDBlock is longer than the distance between the two places the boot ROM reads would
// overwrite its own first copy: it is refused before anything is written, with a log line and a note.
TEST_F(FlashingFlows, AnIdblockLongerThanItsPlaceIsRefusedBeforeAnyWrite)
{
    // 600 KiB of FlashBoot: 1216 sectors, beyond 1024 (eMMC) and 1088 (SPI NOR).
    std::string loader = Loader("large.bin", 600 * 1024);
    struct Case {
        const char *storage;
        const char *logged;
    } cases[] = {
        {"emmc", "ERROR:WriteIDBWithDirect-->IDB is longer than its place,sectors(1216),place(1024)"},
        {"nor", "ERROR:WriteIDBWithDirect-->IDB is longer than its place,sectors(1216),place(1088)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storage);
        bench.usb.trace().clear();
        vdev::Board &board = bench.add(std::string("port=1-") + std::to_string(2 + (&c - cases)) +
                                       ",mode=maskrom-loaded,size=16M,storage=" + c.storage);
        auto before = Lbas(board, 0, 4096);
        CommandOutcome outcome = Run({"-s", std::to_string(12 + (&c - cases)), "UL", loader});
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, kStart +
                                   steps({{"Download Boot", 'S'}, {"Wait For Maskrom", 'S'}, {"Test Device", 'S'},
                                          {"Check Chip", 'S'}, {"Get FlashInfo", 'S'}, {"Prepare IDB", 'S'},
                                          {"Download IDB", 'F'}}) +
                                   "Note:loader is too large for this storage,its two IDBlock copies would overlap,"
                                   "please use a smaller loader\r\n");
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_TRUE(bench.commands("15").empty());
        EXPECT_TRUE(bench.commands("06").empty());
        EXPECT_TRUE(bench.commands("25").empty());
        EXPECT_EQ(Lbas(board, 0, 4096), before);
    }

    // With a single copy on SPI NOR nothing can overlap: the same loader is written at LBA 64.
    bench.usb.trace().clear();
    vdev::Board &single = bench.add("port=1-4,mode=maskrom-loaded,size=16M,storage=nor");
    set_process_log(&m_log);
    process_settings().norSingleIdb = true;
    CommandOutcome outcome = bench.run({"-s", "14", "UL", loader, "-noreset"});
    EXPECT_TRUE(outcome.result) << outcome.out;
    auto writes = bench.commands("15");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(command_block(writes[0]).substr(4, 14), "0000004000" "04c0");
    EXPECT_FALSE(all_of(Lbas(single, 64 + 1215, 1), 0xFF));
}

// EF keeps the vendor sector in a backup record whether it starts from mask ROM (where Read capability
// skips straight to Erase Flash) or from loader mode: afterwards LBA 60-61 hold the same record.
TEST_F(FlashingFlows, EraseFlashKeepsTheVendorSectorFromMaskRomAndFromLoaderMode)
{
    std::string loader = Loader("loader.bin");
    const auto sector3 = vendor_sector(7);
    const auto idb = old_idblock(sector3);
    struct Case {
        const char *storage;
        const char *mode;
        uint32_t second;
    } cases[] = {
        {"emmc", "maskrom", 1088}, {"emmc", "loader", 1088}, {"nor", "maskrom", 1152}, {"nor", "loader", 1152},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.storage) + " from " + c.mode);
        const int index = static_cast<int>(&c - cases);
        vdev::Board &board = bench.add("port=1-" + std::to_string(2 + index) + ",mode=" + c.mode +
                                       ",size=16M,storage=" + c.storage);
        ASSERT_TRUE(board.storage(0).writeLba(64, 4, idb.data()));
        ASSERT_TRUE(board.storage(0).writeLba(c.second, 4, idb.data()));
        CommandOutcome outcome = Run({"-s", std::to_string(12 + index), "EF", loader});
        EXPECT_TRUE(outcome.result) << outcome.out;
        EXPECT_NE(outcome.out.find("Erase flash ok.\r\n"), std::string::npos) << outcome.out;
        EXPECT_EQ(Lbas(board, 60, 2), backup_record(sector3));
        // Nothing else survives: no IDBlock copy.
        EXPECT_TRUE(all_of(Lbas(board, 64, 4), c.storage == std::string("nor") ? 0xFF : 0x00));
    }
}

// When no block of 5-9 takes the backup record, the vendor sector exists only in the host's memory:
// EF writes the record to a file in the log directory, says where, and fails.
TEST_F(FlashingFlows, EraseFlashWithNoPlaceForTheBackupRecordSavesItAndFails)
{
    std::string loader = Loader("loader.bin");
    const auto sector3 = vendor_sector(9);
    const auto idb = old_idblock(sector3);
    vdev::Board &board = bench.add("port=1-2,mode=loader,size=16M,storage=nand,bad_blocks=5 6 7 8 9");
    for (uint32_t block = 0; block < 5; ++block)
        PutNandCopy(board, block, idb);
    CommandOutcome outcome = Run({"EF", loader});
    EXPECT_FALSE(outcome.result);

    std::vector<std::string> saved;
    for (const auto &entry : std::filesystem::directory_iterator(m_logDir.path()))
        if (entry.path().filename().string().rfind("sector3_12_", 0) == 0)
            saved.push_back(entry.path().string());
    // EF writes the record back after each of its two erases: one file holds it, the one the console names.
    ASSERT_EQ(saved.size(), 1u);
    const std::string file = saved.back();
    const auto record = backup_record(sector3);
    EXPECT_EQ(read_file(file), std::string(record.begin(), record.end()));
    const std::string tail = banner("Vendor sector (serial,identifier,custom data) lost on the device!") +
                             "Saved in " + file + "\r\n";
    ASSERT_GE(outcome.out.size(), tail.size());
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail) << outcome.out;
    EXPECT_EQ(outcome.out.find("Erase flash ok."), std::string::npos);
    EXPECT_TRUE(Logged("ERROR:BufferWriteBack failed"));
    EXPECT_TRUE(Logged("Error:erase_flash->Vendor sector lost,saved in " + file));
}

// A loader-mode UL on raw NAND with a smaller loader places the copies closer together; the old copies
// beyond the new runs lose their first block, so no old loader or old vendor sector can be found.
TEST_F(FlashingFlows, ShrinkingTheLoaderOnNandErasesTheOldCopiesOutsideTheNewRuns)
{
    vdev::Board &board = bench.add("port=1-2,mode=maskrom,size=16M,storage=nand");
    // 200 KiB of FlashBoot: 412 sectors, two 256-sector blocks per copy, at blocks 0, 2, 4, 6 and 8.
    CommandOutcome first = Run({"UL", Loader("large.bin", 200 * 1024), "-noreset"});
    ASSERT_TRUE(first.result) << first.out;
    for (uint32_t block : {0u, 2u, 4u, 6u, 8u})
        ASSERT_FALSE(all_of(BlockStart(board, block), 0xFF)) << block;
    bench.usb.advanceMs(3000);
    ASSERT_EQ(board.mode(), vdev::BoardMode::Loader);

    bench.usb.trace().clear();
    CommandOutcome second = Run({"UL", Loader("small.bin"), "-noreset"});
    EXPECT_TRUE(second.result) << second.out;
    EXPECT_EQ(second.out, kStart +
                              steps({{"Test Device", 'S'}, {"Check Chip", 'S'}, {"Get FlashInfo", 'S'},
                                     {"Prepare IDB", 'S'}, {"Download IDB", 'S'}, {"Reset Device", 'S'}}) +
                              "Upgrade loader ok.\r\n");
    for (uint32_t block = 0; block < 5; ++block)
        EXPECT_FALSE(all_of(BlockStart(board, block), 0xFF)) << block;
    EXPECT_TRUE(all_of(BlockStart(board, 6), 0xFF));
    EXPECT_TRUE(all_of(BlockStart(board, 8), 0xFF));
    // One erase of one block each, after the five copies were written.
    std::vector<std::string> erases = bench.commands("06");
    ASSERT_EQ(erases.size(), 7u);
    EXPECT_EQ(command_block(erases[5]).substr(0, 18), "060000000006000001");
    EXPECT_EQ(command_block(erases[6]).substr(0, 18), "060000000008000001");
}

// Refusals that say why: the new IDBlock form asked for on raw NAND, a loader path without ".bin",
// and a misspelt storage name after UL.
TEST_F(FlashingFlows, RefusalsSayWhy)
{
    std::string loader = Loader("loader.bin");
    std::string ldr = bench.dir.file("loader.ldr");
    std::filesystem::copy_file(loader, ldr);
    const std::string pathNote =
        "Note:loader file is read as loader only when its path contains .bin,please rename it\r\n";
    struct Case {
        const char *spec;
        std::vector<std::string> words;
        std::string out;
        const char *logged;
        bool commands;
    } cases[] = {
        {"mode=maskrom-loaded,storage=nand,capability=1A 1B", {"UL", loader},
         kStart +
             steps({{"Download Boot", 'S'}, {"Wait For Maskrom", 'S'}, {"Test Device", 'S'}, {"Check Chip", 'S'},
                    {"Get FlashInfo", 'S'}, {"Prepare IDB", 'F'}}) +
             "Note:device asks for the new IDBlock on raw NAND flash,which is not supported,please check loader and "
             "device\r\n",
         "ERROR:PrepareIDB-->New IDB is not supported on raw NAND", true},
        {"mode=loader,storage=emmc", {"UL", ldr}, kLoading + banner("Loading loader failed,err=-4!") + pathNote,
         "Error:upgrade_loader->Fail to open loader,err=-4", false},
        {"mode=loader,storage=emmc", {"EF", ldr}, kLoading + banner("Loading loader failed,err=-4!") + pathNote,
         "Error:erase_flash->Fail to open loader,err=-4!", false},
        {"mode=maskrom,storage=emmc", {"UL", loader, "emmx"},
         "Storage is invalid,please use FLASH|EMMC|SD|SD1|SPINOR|SPINAND|RAM|USB|SATA|PCIE!\r\n",
         "Error:upgrade_loader->Invalid storage,emmx", false},
        {"mode=maskrom,storage=emmc", {"UL", loader, "-noreset", "Spi-Nor"},
         "Storage is invalid,please use FLASH|EMMC|SD|SD1|SPINOR|SPINAND|RAM|USB|SATA|PCIE!\r\n",
         "Error:upgrade_loader->Invalid storage,Spi-Nor", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.back() + " on " + c.spec);
        const int index = static_cast<int>(&c - cases);
        bench.usb.trace().clear();
        vdev::Board &board = bench.add("port=1-" + std::to_string(2 + index) + ",size=16M," + c.spec);
        auto before = read_file(board.storage(0).config().image);
        std::vector<std::string> words{"-s", std::to_string(12 + index)};
        words.insert(words.end(), c.words.begin(), c.words.end());
        CommandOutcome outcome = Run(words);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_EQ(bench.commandCount() > 0, c.commands);
        for (const char *op : {"15", "05", "06", "0b", "25"})
            EXPECT_TRUE(bench.commands(op).empty()) << op;
        EXPECT_TRUE(bench.usb.trace().matching({" ctrl "}).empty());
        EXPECT_EQ(read_file(board.storage(0).config().image), before);
    }
}

// EF from loader mode leaves the board in its bare boot ROM, which has no serial number: the closing
// wait takes it at the same location at once instead of waiting out its time limit.
TEST_F(FlashingFlows, EraseFlashFromLoaderModeFindsTheBareBootRomAtOnce)
{
    std::string loader = Loader("loader.bin");
    vdev::Board &board = bench.add("port=1-2,mode=loader,size=64M,storage=emmc");
    const int64_t start = bench.usb.nowMs();
    CommandOutcome outcome = Run({"EF", loader});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(board.mode(), vdev::BoardMode::MaskRom);
    // The whole run with its own waits takes well under the 5 s the closing wait gives up after.
    EXPECT_LT(bench.usb.nowMs() - start, 5000) << bench.usb.nowMs() - start;
}

// On a 1 MiB or 2 MiB SPI NOR the later places of an old IDBlock lie beyond the storage: they are not
// read, and UL and then EF from loader mode work.
TEST_F(FlashingFlows, SmallNorTakesTheLoaderAndIsErased)
{
    std::string loader = Loader("loader.bin");
    for (const char *size : {"1M", "2M"}) {
        SCOPED_TRACE(size);
        const int index = std::string(size) == "1M" ? 0 : 1;
        vdev::Board &board =
            bench.add("port=1-" + std::to_string(2 + index) + ",mode=maskrom,storage=nor,size=" + size);
        const std::string selector = std::to_string(12 + index);
        bench.usb.trace().clear();
        CommandOutcome ul = Run({"-s", selector, "UL", loader, "-noreset"});
        EXPECT_TRUE(ul.result) << ul.out;
        const uint64_t sectors = board.storage(0).lbaSectors();
        for (const auto &line : bench.commands("14")) {
            uint32_t lba = static_cast<uint32_t>(std::stoul(command_block(line).substr(4, 8), nullptr, 16));
            EXPECT_LE(lba + 4u, sectors) << line;
        }
        auto copy = Lbas(board, 64, 4);
        EXPECT_EQ(Lbas(board, 1152, 4), copy);
        EXPECT_FALSE(all_of(copy, 0xFF));
        bench.usb.advanceMs(3000);
        ASSERT_EQ(board.mode(), vdev::BoardMode::Loader);

        CommandOutcome ef = Run({"-s", selector, "EF", loader});
        EXPECT_TRUE(ef.result) << ef.out;
        EXPECT_TRUE(all_of(Lbas(board, 0, static_cast<uint32_t>(sectors)), 0xFF));
        // And once more from the bare boot ROM it was left in.
        ASSERT_EQ(board.mode(), vdev::BoardMode::MaskRom);
        CommandOutcome again = Run({"-s", selector, "EF", loader});
        EXPECT_TRUE(again.result) << again.out;
    }
}

// A loader that asks to wait 9 s after an entry it sends is damaged: DB, UL and EF refuse it before they
// touch the board (EF from loader mode would erase the IDBlock first), and say why on the console. The
// same delay on an entry of size 0, which is never sent nor waited for, refuses nothing.
TEST_F(FlashingFlows, ALoaderAskingForALongDelayAfterASentEntryIsRefusedBeforeTheBoard)
{
    auto loader = [&](const std::string &name, std::vector<uint8_t> waited) {
        zenpack::LoaderSpec spec;
        spec.chipType = 0x20;
        spec.version = 0x0205;
        spec.releaseTime = {2026, 1, 2, 3, 4, 5};
        spec.entries = {{ENTRY_471, "ddr", pattern(1800, 1), 0},
                        {ENTRY_472, "usb", pattern(6000, 2), 0},
                        {ENTRY_472, "late", waited, 9000},
                        {ENTRY_LOADER, "FlashData", pattern(3000, 3), 0},
                        {ENTRY_LOADER, "FlashBoot", pattern(20000, 4), 0}};
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
        write_file(bench.dir.file(name), std::string(bytes.begin(), bytes.end()));
        return bench.dir.file(name);
    };
    const std::string damaged = loader("damaged.bin", pattern(100, 5));
    const std::string refusal = banner("Loader refused,its 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms!");
    struct Case {
        const char *mode;
        const char *word;
        std::string out;
        const char *logged;
    } cases[] = {
        {"maskrom", "DB", refusal, "Error:download_boot->Loader 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms"},
        {"maskrom", "UL", kLoading + kIdentity + refusal,
         "Error:upgrade_loader->Loader 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms"},
        {"loader", "UL", kLoading + kIdentity + refusal,
         "Error:upgrade_loader->Loader 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms"},
        {"loader", "EF", kLoading + refusal,
         "Error:erase_flash->Loader 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms"},
        {"maskrom", "EF", kLoading + refusal,
         "Error:erase_flash->Loader 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " from " + c.mode);
        const int index = static_cast<int>(&c - cases);
        vdev::Board &board = bench.add("port=1-" + std::to_string(2 + index) + ",mode=" + c.mode + ",size=16M");
        const auto before = Lbas(board, 0, 8192);
        bench.usb.trace().clear();
        CommandOutcome outcome = Run({"-s", std::to_string(12 + index), c.word, damaged});
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_TRUE(bench.usb.trace().matching({"cbw "}).empty());
        EXPECT_TRUE(bench.usb.trace().matching({" ctrl "}).empty());
        EXPECT_EQ(Lbas(board, 0, 8192), before);
    }

    // UF from mask ROM, which downloads the package's loader first, refuses it the same way.
    zenpack::FirmwareSpec firmware;
    firmware.chipType = 0x20;
    firmware.version = 0x01020003;
    const std::string damagedBytes = read_file(damaged);
    firmware.loader.assign(damagedBytes.begin(), damagedBytes.end());
    const std::string parameter = "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x4000(boot)\n";
    firmware.items = {{"parameter", "parameter.txt", 0, 0x2000, "", {parameter.begin(), parameter.end()}}};
    std::string error;
    ASSERT_TRUE(zenpack::build_firmware(firmware, bench.dir.file("fw.img"), error)) << error;
    bench.add("port=1-7,mode=maskrom,size=16M");
    bench.usb.trace().clear();
    CommandOutcome upgraded = Run({"-s", "17", "UF", bench.dir.file("fw.img")});
    EXPECT_FALSE(upgraded.result);
    EXPECT_EQ(upgraded.out, "Loading firmware...\r\nSupport Type:ZT20\tFW Ver:1.2.03\tFW Time:0000-00-00 00:00:00\r\n" +
                                kIdentity.substr(kIdentity.find("Loader ver")) + refusal);
    EXPECT_TRUE(Logged("Error:upgrade_firmware->Loader 472 entry 2 asks for a delay of 9000 ms,more than 5000 ms"));
    EXPECT_TRUE(bench.usb.trace().matching({"cbw "}).empty());
    EXPECT_TRUE(bench.usb.trace().matching({" ctrl "}).empty());

    bench.add("port=1-8,mode=maskrom,size=16M");
    CommandOutcome sent = Run({"-s", "18", "DB", loader("empty.bin", {})});
    EXPECT_TRUE(sent.result) << sent.out;
    EXPECT_NE(sent.out.find("Download boot ok.\r\n"), std::string::npos) << sent.out;
}
