// SFI and EXF through the real program, on files written by the package builder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sys/stat.h>

#include "ImageFixtures.hpp"
#include "base/TextUtil.hpp"
#include "image/Checksum.hpp"

using namespace imagetest;
using testsupport::path_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Cursor-up followed by erase-line, so each progress update overwrites the previous "start to
// extract" line on a terminal.
const char kEsc[] = "\x1b[1A\x1b[2K";

// Builds the expected EXF progress text: one plain "start to extract NAME..." line, then one line
// per percent with the escape prefix and "(N%)". For example, progress("a", {100}) gives the plain
// line plus a single 100% line.
std::string progress(const std::string &name, std::initializer_list<int> percents)
{
    std::string text = "start to extract " + name + "...\r\n";
    for (int percent : percents)
        text += std::string(kEsc) + "start to extract " + name + "...(" + std::to_string(percent) + "%)\r\n";
    return text;
}

// The package line ends with a tab and no line break, so the Sign line follows on the same output
// line. The loader lines end with their own line breaks.
const std::string kPackageMeta = "Chip Tag:ZT01\tVersion:1.2.03\tBuild Time:2026-01-02 03:04:05\t";
const std::string kLoaderMeta = "Loader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\nLoader Sign:false\r\n";

// Expected SFI item listing for standard_package_spec, with every offset shifted by base. Base is
// the package's position in its file: 0 standalone, 0x4000 as the second entry of the
// multi-storage file. The sizes 0x22, 0x18 and 0x64 are 34, 24 and 100 bytes, the lengths of
// sparse_like(34), ubi_like(24) and pattern(100, 9) read back by expect_standard_files.
std::string standard_items(uint64_t base)
{
    // 1024 bytes hold the four lines with their 64-bit hex offsets; snprintf would truncate rather
    // than overrun.
    char text[1024];
    snprintf(text, sizeof(text),
             "Entry Count:4\r\n"
             "    EntryNo=0 ;    file=parameter.txt;    partition=parameter;    type=parameter;    offset=0x%llx;    size=0x43\r\n"
             "    EntryNo=1 ;    file=boot.img;    partition=boot;    type=sparse image;    offset=0x%llx;    size=0x22\r\n"
             "    EntryNo=2 ;    file=rootfs.img;    partition=rootfs;    type=ubi image;    offset=0x%llx;    size=0x18\r\n"
             "    EntryNo=3 ;    file=Image\\MiniLoaderAll.ldr;    offset=0x%llx;    size=0x64\r\n",
             static_cast<unsigned long long>(base + 0x1800), static_cast<unsigned long long>(base + 0x2000),
             static_cast<unsigned long long>(base + 0x2800), static_cast<unsigned long long>(base + 0x3000));
    return text;
}

// The bootloader is reported as a single "ok" line without percentages, while each item gets
// progress text ending at 100%.
std::string standard_extract_lines()
{
    return "start to extract bootloader...ok\r\nEntry Count:4\r\n" + progress("parameter.txt", {100}) +
           progress("boot.img", {100}) + progress("rootfs.img", {100}) + progress("MiniLoaderAll.ldr", {100});
}

// bootloader.bin must be the whole loader image. Each item file is named after the last part of
// its stored name, so "Image\MiniLoaderAll.ldr" lands as MiniLoaderAll.ldr.
void expect_standard_files(const TempDir &dir, const std::string &out)
{
    EXPECT_EQ(read_file(dir.file(out + "/bootloader.bin")), as_string(build_loader_bytes(standard_loader_spec())));
    EXPECT_EQ(read_file(dir.file(out + "/parameter.txt")), kParameterText);
    EXPECT_EQ(read_file(dir.file(out + "/boot.img")), as_string(sparse_like(34)));
    EXPECT_EQ(read_file(dir.file(out + "/rootfs.img")), as_string(ubi_like(24)));
    EXPECT_EQ(read_file(dir.file(out + "/MiniLoaderAll.ldr")), as_string(pattern(100, 9)));
}

// Each shape changes one feature of the standard package. Listing must differ only in the storage
// and Sign lines, and extraction must produce the same files as the plain package.
TEST(FirmwareCommands, PackageShapesListAndExtractBack)
{
    struct Shape {
        const char *what;
        std::function<void(zenpack::FirmwareSpec &)> change;
        std::string storageLine;
        std::string signLine;
    } shapes[] = {
        {"plain", [](zenpack::FirmwareSpec &) {}, "", "Sign:false\r\n"},
        {"signed", [](zenpack::FirmwareSpec &s) { s.extension = pattern(200, 5); }, "", "Sign:true\r\n"},
        {"storage code", [](zenpack::FirmwareSpec &s) { s.storage = STORAGE_SPINAND; }, "Storage:SPINAND\r\n",
         "Sign:false\r\n"},
        {"count extension", [](zenpack::FirmwareSpec &s) { s.countExtension = 3; }, "", "Sign:false\r\n"},
    };
    for (const Shape &shape : shapes) {
        // A fresh directory per shape lets every iteration create "out" again; mkdir fails if the
        // directory already exists.
        TempDir dir;
        zenpack::FirmwareSpec spec = standard_package_spec();
        shape.change(spec);
        write_package(spec, dir.file("update.img"));

        // SFI prints, in order: file, type, the optional storage line, package metadata with Sign
        // appended, loader metadata, then the items.
        auto shown = run_zentool(dir, {"SFI", "update.img"});
        EXPECT_EQ(shown.status, 0) << shape.what;
        EXPECT_EQ(shown.out, "File:update.img\r\nType:Update Firmware\r\n" + shape.storageLine + kPackageMeta +
                                 shape.signLine + kLoaderMeta + standard_items(0))
            << shape.what;

        ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
        // Lowercase "exf" is accepted here and "EXF" elsewhere, so command names are matched
        // regardless of case.
        auto extracted = run_zentool(dir, {"exf", "update.img", "out"});
        EXPECT_EQ(extracted.status, 0) << shape.what;
        EXPECT_EQ(extracted.out,
                  "File:update.img\r\nType:Update Firmware\r\n" + standard_extract_lines() + "Extract ok.\r\n")
            << shape.what;
        expect_standard_files(dir, "out");
    }
}

TEST(FirmwareCommands, LoaderShapesListAndExtract)
{
    TempDir dir;
    write_file(dir.file("loader.ldr"), as_string(build_loader_bytes(standard_loader_spec())));
    auto shown = run_zentool(dir, {"SFI", "loader.ldr"});
    EXPECT_EQ(shown.status, 0);
    // The loader lists its entries in three groups: 471, 472 and loader. The sizes 0x12c, 0xc8,
    // 0x12c and 0x2bc are 300, 200, 300 and 700 bytes, the pattern sizes checked after extraction.
    const std::string entries = "471 Count:1\r\n    EntryNo=0;    Name=DDR;    Size=0x12c;\r\n"
                                "472 Count:1\r\n    EntryNo=0;    Name=USB;    Size=0xc8;\r\n"
                                "loader Count:2\r\n    EntryNo=0;    Name=FlashData;    Size=0x12c;\r\n"
                                "    EntryNo=1;    Name=FlashBoot;    Size=0x2bc;\r\n";
    // For the standard loader both RC4 flags show true, and EXF writes each entry as NAME.bin with
    // its original pattern content.
    EXPECT_EQ(shown.out, "File:loader.ldr\r\nType:Update Loader\r\n" + kLoaderMeta +
                             "Boot Rc4:true\r\nLoader Code Rc4:true\r\n" + entries);

    const std::string extractLines = "471 Count:1\r\nstart to extract DDR...ok\r\n472 Count:1\r\n"
                                     "start to extract USB...ok\r\nloader Count:2\r\n"
                                     "start to extract FlashData...ok\r\nstart to extract FlashBoot...ok\r\n"
                                     "Extract ok.\r\n";
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    auto extracted = run_zentool(dir, {"EXF", "loader.ldr", "out"});
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(extracted.out, "File:loader.ldr\r\nType:Update Loader\r\n" + extractLines);
    EXPECT_EQ(read_file(dir.file("out/DDR.bin")), as_string(pattern(300, 1)));
    EXPECT_EQ(read_file(dir.file("out/USB.bin")), as_string(pattern(200, 2)));
    EXPECT_EQ(read_file(dir.file("out/FlashData.bin")), as_string(pattern(300, 3)));
    EXPECT_EQ(read_file(dir.file("out/FlashBoot.bin")), as_string(pattern(700, 4)));

    // "LDR " loader, signed, both RC4 flags set: entries are stored plain; EXF leaves 471/472 entries
    // alone and always passes loader entries through RC4 in 512-byte pieces.
    zenpack::LoaderSpec spec = standard_loader_spec();
    spec.tag = "LDR ";
    spec.mergeVersion = 0x01000000;
    spec.isSigned = true;
    spec.bootRc4Off = true;
    spec.codeRc4Off = true;
    write_file(dir.file("ldr.ldr"), as_string(build_loader_bytes(spec)));
    auto shownLdr = run_zentool(dir, {"SFI", "ldr.ldr"});
    EXPECT_EQ(shownLdr.out, "File:ldr.ldr\r\nType:Update Loader\r\n"
                            "Loader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\nLoader Sign:true\r\n"
                            "Boot Rc4:false\r\nLoader Code Rc4:false\r\n" +
                                entries);
    ASSERT_EQ(mkdir(dir.file("out2").c_str(), 0755), 0);
    auto extractedLdr = run_zentool(dir, {"EXF", "ldr.ldr", "out2"});
    EXPECT_EQ(extractedLdr.out, "File:ldr.ldr\r\nType:Update Loader\r\n" + extractLines);
    EXPECT_EQ(read_file(dir.file("out2/DDR.bin")), as_string(pattern(300, 1)));
    // The 700-byte FlashBoot entry is expected as a 512-byte piece and a 188-byte piece, each
    // scrambled with a fresh key stream.
    std::vector<uint8_t> flashBoot = pattern(700, 4);
    Rc4Scramble(flashBoot.data(), 512);
    Rc4Scramble(flashBoot.data() + 512, 188);
    EXPECT_EQ(read_file(dir.file("out2/FlashBoot.bin")), as_string(flashBoot));
}

TEST(FirmwareCommands, MultiStorageFileWithDividerAndLink)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("a.img"));
    zenpack::FirmwareSpec signedSpec = standard_package_spec();
    signedSpec.extension = pattern(64, 6);
    write_package(signedSpec, dir.file("b.img"));
    std::string error;
    // The file holds an eMMC package, a divider, and a SPI-NOR package that is 64 bytes larger
    // because of its extension. Its last entry is an SD link that refers back to emmc_fw by name.
    ASSERT_TRUE(zenpack::build_storage_firmware(
        {{zenpack::StorageEntrySpec::PACKAGE, STORAGE_EMMC, "emmc_fw", dir.file("a.img")},
         {zenpack::StorageEntrySpec::DIVIDER, 0, "", ""},
         {zenpack::StorageEntrySpec::PACKAGE, STORAGE_SPINOR, "nor_fw", dir.file("b.img")},
         {zenpack::StorageEntrySpec::LINK, STORAGE_SD, "emmc_fw", ""}},
        dir.file("multi.img"), error))
        << error;

    auto listed = run_zentool(dir, {"SFI", "multi.img"});
    EXPECT_EQ(listed.status, 0);
    // The sizes 0x3084 and 0x30c4 differ by 0x40, the 64-byte extension. The link repeats
    // emmc_fw's offset and size, the divider shows name div with zero offset and size, and storage
    // names are right-aligned in eight columns.
    EXPECT_EQ(listed.out,
              "File:multi.img\r\nType:Multi-Storage Firmware\r\nEntry Count:4\r\n"
              "    EntryNo=0;    Storage=    EMMC;    name=emmc_fw;    offset=0x800;    size=0x3084\r\n"
              "    EntryNo=1;    Storage=        ;    name=div;    offset=0;    size=0\r\n"
              "    EntryNo=2;    Storage=  SPINOR;    name=nor_fw;    offset=0x4000;    size=0x30c4\r\n"
              "    EntryNo=3;    Storage=      SD;    name=link;    offset=0x800;    size=0x3084\r\n");

    // Given an entry number, SFI lists that entry's package, with item offsets shifted by the
    // entry's offset 0x4000.
    auto entry = run_zentool(dir, {"SFI", "multi.img", "2"});
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.out, "File:multi.img\r\nEntry No:2\r\nType:Update Firmware\r\nStorage:SPINOR\r\n" + kPackageMeta +
                             "Sign:true\r\n" + kLoaderMeta + standard_items(0x4000));

    struct Refused {
        const char *entryNo;
        std::string out;
    } refused[] = {
        {"1", "EntryNo 1 is div entry\r\n"},
        {"4", "EntryNo 4 is out of range,total=4\r\n"},
        {"0xFFFFFFFE", "EntryNo -2 is out of range,total=4\r\n"},
    };
    // A divider entry, and any number equal to or past the count, is refused with status 255.
    // "0xFFFFFFFE" is parsed as hex and printed as -2, so the number is held in 32 bits and shown
    // signed.
    for (const Refused &r : refused) {
        auto result = run_zentool(dir, {"SFI", "multi.img", r.entryNo});
        EXPECT_EQ(result.status, 255) << r.entryNo;
        EXPECT_EQ(result.out, r.out) << r.entryNo;
    }

    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    auto extracted = run_zentool(dir, {"EXF", "multi.img", "out"});
    EXPECT_EQ(extracted.status, 0);
    // Each package entry is written as a file named after the entry, byte-identical to its source
    // package. Divider and link entries produce neither a file nor a progress line.
    EXPECT_EQ(extracted.out, "File:multi.img\r\nType:Multi-Storage Firmware\r\nExtract Dir:out\r\n" +
                                 progress("emmc_fw", {100}) + progress("nor_fw", {100}) + "Extract ok.\r\n");
    EXPECT_EQ(read_file(dir.file("out/emmc_fw")), read_file(dir.file("a.img")));
    EXPECT_EQ(read_file(dir.file("out/nor_fw")), read_file(dir.file("b.img")));
    EXPECT_FALSE(path_exists(dir.file("out/link")));
    EXPECT_FALSE(path_exists(dir.file("out/div")));
}

TEST(FirmwareCommands, ProgressGrowsPerChunkAndNamesStayInTheOutputDirectory)
{
    TempDir dir;
    zenpack::FirmwareSpec spec = standard_package_spec();
    // Keeps only the parameter item and adds one 600 KiB item whose name mixes parent-directory
    // parts in both separator styles.
    spec.items.resize(1);
    zenpack::ItemSpec big;
    big.partition = "system";
    big.fileName = "..\\..\\sub/../system.img";
    big.flashAddress = 0x8000;
    big.data = pattern(600 * 1024, 12);
    spec.items.push_back(big);
    write_package(spec, dir.file("update.img"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    auto extracted = run_zentool(dir, {"EXF", "update.img", "out"});
    EXPECT_EQ(extracted.status, 0);
    // For 614400 bytes, the steps 42, 85 and 100 fit 256 KiB chunks with truncated percentages:
    // 262144*100/614400 = 42 and 524288*100/614400 = 85, and the last chunk reaches 100.
    EXPECT_EQ(extracted.out, "File:update.img\r\nType:Update Firmware\r\nstart to extract bootloader...ok\r\n"
                             "Entry Count:2\r\n" +
                                 progress("parameter.txt", {100}) + progress("system.img", {42, 85, 100}) +
                                 "Extract ok.\r\n");
    // Only the last name part is used, so the "..\" and "../" parts never lead outside the output
    // directory.
    EXPECT_EQ(read_file(dir.file("out/system.img")), as_string(big.data));
}

TEST(FirmwareCommands, FailuresPrintTheirLine)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("update.img"));
    const std::string good = read_file(dir.file("update.img"));
    std::string badLoader = good;
    // Flipping one bit 500 bytes past offset 0x800 is enough to make both SFI and EXF stop with
    // "Failed to Create update object".
    badLoader[0x800 + 500] ^= 1;
    write_file(dir.file("badloader.img"), badLoader);
    std::vector<uint8_t> loader = build_loader_bytes(standard_loader_spec());
    // Flipping the last byte of a loader image makes boot-object initialisation return -2.
    loader.back() ^= 1;
    write_file(dir.file("bad.ldr"), as_string(loader));
    // 200 bytes of text match no format and print only "File is not valid format!", the same as a
    // missing file.
    write_file(dir.file("text.txt"), std::string(200, 't'));
    std::string lateHeader = good;
    // Overwrites the 32-bit values at bytes 33 and 37, in host byte order: the first with an
    // offset 1900 bytes before the end, the second with 0. SFI still prints the package metadata,
    // then fails to read the firmware header.
    uint32_t imageOffset = static_cast<uint32_t>(good.size() - 1900), zero = 0;
    std::memcpy(lateHeader.data() + 33, &imageOffset, 4);
    std::memcpy(lateHeader.data() + 37, &zero, 4);
    write_file(dir.file("late.img"), lateHeader);
    std::string hugeItem = good;
    uint32_t huge = 0x7FFFFFFF;
    // The output below shows this offset lies in the record of the item at index 3,
    // MiniLoaderAll.ldr. With 0x7FFFFFFF written there, the first three items extract and reading
    // the fourth fails with err=0.
    std::memcpy(hugeItem.data() + 0x1000 + 140 + 112 * 3 + 108, &huge, 4);
    write_file(dir.file("huge.img"), hugeItem);
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    // Output paths that cannot be files.
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    // Directories already sit at the names EXF would create, so creating bootloader.bin and
    // emmc_fw fails.
    ASSERT_EQ(mkdir(dir.file("taken/bootloader.bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("taken/emmc_fw").c_str(), 0755), 0);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"SFI", "text.txt"}, "File is not valid format!\r\n"},
        {{"EXF", "text.txt", "out"}, "File is not valid format!\r\n"},
        {{"SFI", "missing.img"}, "File is not valid format!\r\n"},
        {{"SFI", "badloader.img"}, "File:badloader.img\r\nType:Update Firmware\r\nFailed to Create update object\r\n"},
        {{"EXF", "badloader.img", "out"},
         "File:badloader.img\r\nType:Update Firmware\r\nFailed to Create update object\r\n"},
        {{"SFI", "bad.ldr"}, "File:bad.ldr\r\nType:Update Loader\r\nFailed to init Boot Object,ret=-2\r\n"},
        {{"EXF", "bad.ldr", "out"}, "File:bad.ldr\r\nType:Update Loader\r\nFailed to init Boot Object,ret=-2\r\n"},
        {{"SFI", "late.img"},
         "File:late.img\r\nType:Update Firmware\r\n" + kPackageMeta + "Sign:true\r\n" + kLoaderMeta +
             "Failed to get header of firmware\r\n"},
        {{"EXF", "late.img", "out"}, "File:late.img\r\nType:Update Firmware\r\nFailed to get header of firmware\r\n"},
        {{"EXF", "update.img", "taken"},
         "File:update.img\r\nType:Update Firmware\r\nstart to extract bootloader...failed\r\n"},
        {{"EXF", "huge.img", "out"},
         "File:huge.img\r\nType:Update Firmware\r\nstart to extract bootloader...ok\r\nEntry Count:4\r\n" +
             progress("parameter.txt", {100}) + progress("boot.img", {100}) + progress("rootfs.img", {100}) +
             "start to extract MiniLoaderAll.ldr...\r\nFailed to read,err=0\r\n"},
    };
    for (const Case &c : cases) {
        auto result = run_zentool(dir, c.args);
        // Every case exits with status 255, and its output stops at the line that failed.
        EXPECT_EQ(result.status, 255) << c.args[1];
        EXPECT_EQ(result.out, c.out) << c.args[1];
    }

    std::string error;
    ASSERT_TRUE(zenpack::build_storage_firmware(
        {{zenpack::StorageEntrySpec::PACKAGE, STORAGE_EMMC, "emmc_fw", dir.file("update.img")}}, dir.file("multi.img"),
        error));
    // The single-entry multi-storage file extracts into "taken", where emmc_fw is already a
    // directory.
    auto multi = run_zentool(dir, {"EXF", "multi.img", "taken"});
    EXPECT_EQ(multi.status, 255);
    EXPECT_EQ(multi.out, "File:multi.img\r\nType:Multi-Storage Firmware\r\nExtract Dir:taken\r\n"
                         "start to extract emmc_fw...\r\nFailed to create taken/emmc_fw\r\n");
    // An entry count the file cannot hold is refused before anything is read.
    std::string lying = read_file(dir.file("multi.img"));
    uint32_t count = 0x10000000;
    // The 32-bit entry count at byte 16 is set to 0x10000000. SFI prints only the failure line,
    // without the File and Type lines.
    std::memcpy(lying.data() + 16, &count, 4);
    write_file(dir.file("lying.img"), lying);
    auto refused = run_zentool(dir, {"SFI", "lying.img"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.out, "Failed to read entries of lying.img\r\n");
}

TEST(FirmwareCommands, CommandLineBuilderRoundTrip)
{
    TempDir dir;
    write_file(dir.file("ddr.img"), as_string(pattern(300, 1)));
    write_file(dir.file("flash.img"), as_string(pattern(700, 4)));
    write_file(dir.file("parameter.txt"), kParameterText);
    write_file(dir.file("boot.img"), as_string(sparse_like(5000)));
    const std::string pack = testsupport::build_path("zentool-pack");
    // Runs zentool-pack from the build with the temp directory as its working directory, and
    // returns its status, out and err.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), pack);
        testsupport::RunOptions options;
        options.cwd = dir.path();
        return testsupport::run_program(args, options);
    };
    // Version "2.5" must list as "Loader ver:2.05", and firmware version "1.2.3" as
    // "Version:1.2.03" from kPackageMeta.
    auto loader = run({"loader", "-o", "loader.ldr", "--version", "2.5", "--chip", "ZT01", "--time",
                       "2026-01-02 03:04:05", "--471", "DDR=ddr.img@5", "--entry", "FlashBoot=flash.img"});
    ASSERT_EQ(loader.status, 0) << loader.err;
    auto firmware = run({"firmware", "-o", "update.img", "--loader", "loader.ldr", "--version", "1.2.3", "--chip",
                         "ZT01", "--time", "2026-01-02 03:04:05", "--storage", "EMMC", "--item",
                         "parameter:parameter.txt,flash=0", "--item", "boot:boot.img,flash=0x2000,psize=0x2000"});
    ASSERT_EQ(firmware.status, 0) << firmware.err;
    auto shown = run_zentool(dir, {"SFI", "update.img"});
    // The items land at 0x1800 and 0x2000, as in standard_items(0), and boot's size 0x1388 is the
    // 5000-byte input.
    EXPECT_EQ(shown.out, "File:update.img\r\nType:Update Firmware\r\nStorage:EMMC\r\n" + kPackageMeta +
                             "Sign:false\r\nLoader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\nLoader Sign:false\r\n"
                             "Entry Count:2\r\n"
                             "    EntryNo=0 ;    file=parameter.txt;    partition=parameter;    type=parameter;    "
                             "offset=0x1800;    size=0x43\r\n"
                             "    EntryNo=1 ;    file=boot.img;    partition=boot;    type=sparse image;    "
                             "offset=0x2000;    size=0x1388\r\n");
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    EXPECT_EQ(run_zentool(dir, {"EXF", "update.img", "out"}).status, 0);
    EXPECT_EQ(read_file(dir.file("out/boot.img")), read_file(dir.file("boot.img")));
    EXPECT_EQ(read_file(dir.file("out/parameter.txt")), kParameterText);
    // bootloader.bin must equal loader.ldr byte for byte, so the loader built above is stored
    // unchanged in the package.
    EXPECT_EQ(read_file(dir.file("out/bootloader.bin")), read_file(dir.file("loader.ldr")));

    // The builder refuses what the readers would not take.
    EXPECT_NE(run({"firmware", "-o", "update.bin", "--loader", "loader.ldr"}).status, 0);
    // A three-character tag with merge version 0x01000001, and an item name of 50 characters, must
    // both make the builder exit non-zero.
    EXPECT_NE(run({"loader", "-o", "x.ldr", "--tag", "LDR", "--merge-version", "0x01000001"}).status, 0);
    EXPECT_NE(run({"firmware", "-o", "x.img", "--loader", "loader.ldr", "--item",
                   "p:boot.img,name=" + std::string(50, 'n')})
                  .status,
              0);
}

}  // namespace

namespace {

// Collects the contents of every log file: find lists the files under zentool/log, one path per
// line, and each is read and appended. Callers only search the result, so listing order does not
// matter.
std::string read_day_logs(const TempDir &dir)
{
    std::string text;
    auto listing = testsupport::run_program({"/usr/bin/find", dir.file("zentool/log"), "-type", "f"});
    size_t start = 0;
    for (size_t end; (end = listing.out.find('\n', start)) != std::string::npos; start = end + 1)
        text += read_file(listing.out.substr(start, end - start));
    return text;
}

TEST(FirmwareCommands, FailuresAreLogged)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("update.img"));
    std::string badLoader = read_file(dir.file("update.img"));
    badLoader[0x800 + 500] ^= 1;
    write_file(dir.file("badloader.img"), badLoader);
    // The two-byte file is too short for every format check, and the log records each short read.
    write_file(dir.file("short"), "QX");
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("out/boot.img").c_str(), 0755), 0);  // an item's output path is taken

    EXPECT_EQ(run_zentool(dir, {"SFI", "badloader.img"}).status, 255);
    auto extracted = run_zentool(dir, {"EXF", "update.img", "out"});
    EXPECT_EQ(extracted.status, 255);
    // err=21 is EISDIR on Linux, because out/boot.img is a directory.
    EXPECT_NE(extracted.out.find("start to extract boot.img...\r\nFailed to create out/boot.img,err=21\r\n"),
              std::string::npos);
    EXPECT_EQ(run_zentool(dir, {"SFI", "short"}).status, 255);

    const std::string log = read_day_logs(dir);
    // The log line names the failing function and a ret code, which the terminal message does not
    // show.
    EXPECT_NE(log.find("Error:show_firmware_info->Fail to create image object,ret=-6!\r\n"), std::string::npos);
    EXPECT_NE(log.find("Error:extract_update_fw->Fail to create out/boot.img,err=21!\r\n"), std::string::npos);
    // read=2 of total=64 comes from the multi-storage check and read=2 of total=102 from the
    // loader check. err=0 shows the reads did not fail, they only ended early.
    EXPECT_NE(log.find("is_storage_firmware failed, err=0, read=2, total=64\r\n"), std::string::npos);
    EXPECT_NE(log.find("is_update_loader failed, err=0, read=2, total=102\r\n"), std::string::npos);
}

}  // namespace

namespace {

// EXF never writes over the file it reads, whatever name leads there: the entry is refused with a
// message, the command stops, and neither the input nor the files extracted before it lose a byte.
TEST(FirmwareCommands, ExtractNeverWritesOverItsInput)
{
    TempDir dir;
    zenpack::FirmwareSpec named = standard_package_spec();
    // rootfs's stored name ends in update.img, so extracting into "." targets the package itself.
    named.items[2].fileName = "Image\\update.img";  // rootfs is stored under the package's own name
    write_package(named, dir.file("update.img"));
    write_package(standard_package_spec(), dir.file("linked.img"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    // out/boot.img and linked.img are two names for the same file, so a check that compared path
    // strings alone would miss it.
    ASSERT_EQ(link(dir.file("linked.img").c_str(), dir.file("out/boot.img").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sym").c_str(), 0755), 0);
    // sym/bootloader.bin resolves to linked.img through a relative symbolic link.
    ASSERT_EQ(symlink("../linked.img", dir.file("sym/bootloader.bin").c_str()), 0);

    zenpack::LoaderSpec loaderSpec = standard_loader_spec();
    // A loader image saved as DDR.bin, the very name its DDR entry extracts to.
    write_file(dir.file("DDR.bin"), as_string(build_loader_bytes(loaderSpec)));
    std::string error;
    // The second entry is named multi.img, the name of the file being built, so extracting into
    // "." targets it.
    ASSERT_TRUE(zenpack::build_storage_firmware(
        {{zenpack::StorageEntrySpec::PACKAGE, STORAGE_EMMC, "emmc_fw", dir.file("linked.img")},
         {zenpack::StorageEntrySpec::PACKAGE, STORAGE_SPINOR, "multi.img", dir.file("linked.img")}},
        dir.file("multi.img"), error))
        << error;

    const std::string head = "File:update.img\r\nType:Update Firmware\r\n";
    struct Case {
        std::string input;
        std::string outputDir;
        std::string refused;  // the output path that is the input
        std::string out;
    } cases[] = {
        {"update.img", ".", "./update.img",
         head + "start to extract bootloader...ok\r\nEntry Count:4\r\n" + progress("parameter.txt", {100}) +
             progress("boot.img", {100}) + "start to extract update.img...\r\n"},
        {"linked.img", "out", "out/boot.img",
         "File:linked.img\r\nType:Update Firmware\r\nstart to extract bootloader...ok\r\nEntry Count:4\r\n" +
             progress("parameter.txt", {100}) + "start to extract boot.img...\r\n"},
        {"linked.img", "sym", "sym/bootloader.bin",
         "File:linked.img\r\nType:Update Firmware\r\nstart to extract bootloader...failed\r\n"},
        {"DDR.bin", ".", "./DDR.bin", "File:DDR.bin\r\nType:Update Loader\r\n471 Count:1\r\nstart to extract DDR...failed\r\n"},
        {"multi.img", ".", "./multi.img",
         "File:multi.img\r\nType:Multi-Storage Firmware\r\nExtract Dir:.\r\n" + progress("emmc_fw", {100}) +
             "start to extract multi.img...\r\n"},
    };
    for (const Case &c : cases) {
        // Files and logs accumulate in one directory across cases. Each case must exit 255, print
        // the refusal with the path, leave the input unchanged and add a log line ending " is the
        // input file!".
        const std::string before = read_file(dir.file(c.input));
        auto result = run_zentool(dir, {"EXF", c.input, c.outputDir});
        EXPECT_EQ(result.status, 255) << c.refused;
        EXPECT_EQ(result.out, c.out + "Refused to extract over the input file " + c.refused + "\r\n") << c.refused;
        EXPECT_TRUE(read_file(dir.file(c.input)) == before) << c.refused;
        EXPECT_NE(read_day_logs(dir).find(" is the input file!\r\n"), std::string::npos);
    }
    // What came before the refused entry is complete.
    EXPECT_EQ(read_file(dir.file("bootloader.bin")), as_string(build_loader_bytes(standard_loader_spec())));
    EXPECT_EQ(read_file(dir.file("parameter.txt")), kParameterText);
    EXPECT_EQ(read_file(dir.file("boot.img")), as_string(sparse_like(34)));
    EXPECT_EQ(read_file(dir.file("emmc_fw")), read_file(dir.file("linked.img")));
}

// The output directory must be named and be a directory; "" would have meant "/".
TEST(FirmwareCommands, ExtractNeedsADirectory)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("update.img"));
    write_file(dir.file("plain"), "x");
    // A FIFO exists but is not a directory, so it is refused just like a regular file.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    struct Case {
        std::string outputDir;
        std::string out;
    } cases[] = {
        {"", "Extract Dir is empty!\r\n"},
        {"missing", "Extract Dir:missing is not a directory!\r\n"},
        {"plain", "Extract Dir:plain is not a directory!\r\n"},
        {"fifo", "Extract Dir:fifo is not a directory!\r\n"},
    };
    for (const Case &c : cases) {
        auto result = run_zentool(dir, {"EXF", "update.img", c.outputDir});
        EXPECT_EQ(result.status, 255) << c.outputDir;
        EXPECT_EQ(result.out, c.out) << c.outputDir;
    }
    EXPECT_EQ(read_file(dir.file("plain")), "x");
    // All four refusals happen before anything is written; /bootloader.bin stays absent, so an
    // empty name never becomes the root directory.
    EXPECT_FALSE(path_exists("/bootloader.bin"));
    const std::string log = read_day_logs(dir);
    EXPECT_NE(log.find("Error:extract_firmware->Extract dir is empty!\r\n"), std::string::npos);
    EXPECT_NE(log.find("Error:extract_firmware->plain is not a directory!\r\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(PrintableText, EscapesWhatATerminalWouldObey)
{
    // printable passes printable ASCII, backslashes and well-formed UTF-8 through unchanged. In
    // the cases below it writes other bytes as \x plus two lowercase hex digits: ESC, BEL, DEL,
    // CR, LF and NUL, C1 controls whether raw or UTF-8 encoded, a cut sequence, overlong forms and
    // surrogates.
    const struct {
        std::string in, out;
    } cases[] = {
        {"system.img", "system.img"},
        {"Image\\boot.img", "Image\\boot.img"},
        {"\x1b[2J\x07\x7f\r\n", "\\x1b[2J\\x07\\x7f\\x0d\\x0a"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\x9b" "2J", "\\x9b2J"},                           // a lone C1 control byte
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                  // C1 control encoded in UTF-8
        {"\xc3", "\\xc3"},                                  // cut sequence
        {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong form, surrogate
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(textutil::printable(c.in), c.out) << c.out;
}

// Names read from a file never reach the terminal as control sequences, in SFI or in EXF.
TEST(FirmwareCommands, NamesFromTheFileArePrintedEscaped)
{
    TempDir dir;
    zenpack::FirmwareSpec spec = standard_package_spec();
    // The chip type is printed high byte first as the chip tag, so the 0x1B byte shows as \x1b
    // between "Z" and "01".
    spec.chipType = 0x5A1B3031;
    spec.items[1].partition = "bo\x1bot";
    spec.items[1].fileName = "b\x1b[2J\xc3\xa9.img";
    // Keeps only the parameter item and the renamed boot item.
    spec.items.resize(2);
    write_package(spec, dir.file("update.img"));
    zenpack::LoaderSpec loader = standard_loader_spec();
    loader.entries[0].name = "DD\x1b]0;t\x07";
    write_file(dir.file("loader.ldr"), as_string(build_loader_bytes(loader)));
    std::string error;
    ASSERT_TRUE(zenpack::build_storage_firmware(
        {{zenpack::StorageEntrySpec::PACKAGE, STORAGE_EMMC, "m\x1b[8m", dir.file("update.img")}}, dir.file("multi.img"),
        error))
        << error;

    auto shown = run_zentool(dir, {"SFI", "update.img"});
    EXPECT_EQ(shown.status, 0);
    // No raw ESC may remain anywhere in the output, while the UTF-8 é in the file name is printed
    // unchanged.
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    // The first 62 characters cover the File and Type lines and the start of the escaped chip tag.
    EXPECT_EQ(shown.out.substr(0, 62), "File:update.img\r\nType:Update Firmware\r\nChip Tag:Z\\x1b01\tVersio");
    EXPECT_NE(shown.out.find("    EntryNo=1 ;    file=b\\x1b[2J\xc3\xa9.img;    partition=bo\\x1bot;    type=sparse image;"),
              std::string::npos);

    auto loaderShown = run_zentool(dir, {"SFI", "loader.ldr"});
    EXPECT_EQ(loaderShown.status, 0);
    EXPECT_NE(loaderShown.out.find("    EntryNo=0;    Name=DD\\x1b]0;t\\x07;    Size=0x12c;\r\n"), std::string::npos);
    EXPECT_EQ(loaderShown.out.find('\x1b'), std::string::npos);

    auto multiShown = run_zentool(dir, {"SFI", "multi.img"});
    EXPECT_NE(multiShown.out.find("    name=m\\x1b[8m;    offset=0x800;"), std::string::npos);
    EXPECT_EQ(multiShown.out.find('\x1b'), std::string::npos);

    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    auto extracted = run_zentool(dir, {"EXF", "update.img", "out"});
    EXPECT_EQ(extracted.status, 0);
    // The progress lines carry the escaped name, while the file on disk keeps its raw bytes.
    EXPECT_NE(extracted.out.find(progress("b\\x1b[2J\xc3\xa9.img", {100})), std::string::npos) << extracted.out;
    // The file itself keeps its real name.
    EXPECT_EQ(read_file(dir.file("out/b\x1b[2J\xc3\xa9.img")), as_string(sparse_like(34)));
    auto loaderExtracted = run_zentool(dir, {"EXF", "loader.ldr", "out"});
    // Loader entry names are escaped in EXF's "ok" line too.
    EXPECT_NE(loaderExtracted.out.find("start to extract DD\\x1b]0;t\\x07...ok\r\n"), std::string::npos);
}

}  // namespace
