// CK on the host: packages and loaders made with the package builder and the real image tools, each broken in
// one way, are refused with a line naming the fault and exit 255; warnings alone pass.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/ByteOrder.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/ImageFixtures.hpp"
#include "support/SparseBuilder.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;
using imagetest::as_string;
using imagetest::pattern;

namespace {

// Four partitions, each starting where the one before ends (0x2000+0x2000=0x4000,
// 0x4000+0x4000=0x8000, 0x8000+0x2000=0xA000). Only the last, "-" with :grow, takes the rest. The
// check's messages count these in sectors.
constexpr char kParameter[] =
    "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00002000@0x00002000(boot),0x00004000@0x00004000(system),"
    "0x00002000@0x00008000(oem),-@0x0000A000(rootfs:grow)\n";

class PackageCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body, so machines without the image tools skip every
        // test here.
        for (const char *tool : {"/usr/bin/img2simg", "/usr/sbin/ubinize", "/usr/sbin/mkfs.jffs2"})
            if (!path_exists(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    void Sh(const std::string &line)
    {
        RunOptions options;
        options.cwd = m_dir.path();
        // Runs in the temporary directory, so the tools' relative file names are read and written
        // there.
        RunResult result = run_program({"/bin/sh", "-c", line}, options);
        ASSERT_EQ(result.status, 0) << line << "\n" << result.err;
    }

    std::vector<uint8_t> File(const std::string &name)
    {
        std::string bytes = read_file(m_dir.file(name));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    zenpack::ItemSpec Item(const char *partition, const char *fileName, uint32_t address, uint32_t size,
                           std::vector<uint8_t> data)
    {
        zenpack::ItemSpec item;
        item.partition = partition;
        item.fileName = fileName;
        item.flashAddress = address;
        item.partitionSize = size;
        item.data = std::move(data);
        return item;
    }

    // A package every check passes: a parameter, a raw boot image, a sparse system image from img2simg, a JFFS2
    // oem image from mkfs.jffs2, a UBI rootfs from ubinize for 2 KiB pages and a file written nowhere.
    zenpack::FirmwareSpec Good(const std::string &parameter = kParameter)
    {
        // 800000 bytes round up to 196 blocks of 4096 (802816 bytes), which is the 0x620 sectors
        // of 512 bytes expected in the good-package output.
        write_file(m_dir.file("system.raw"), as_string(pattern(300000, 3)) + std::string(400000, '\0') +
                                                 as_string(pattern(100000, 4)));
        std::filesystem::create_directories(m_dir.file("root/etc"));
        write_file(m_dir.file("root/etc/hostname"), "board\n");
        write_file(m_dir.file("vol.bin"), as_string(pattern(200000, 5)));
        write_file(m_dir.file("ubi.ini"), "[data]\nmode=ubi\nimage=vol.bin\nvol_id=0\nvol_type=static\nvol_name=d\n");
        // -m 2048 is the page size that the check reports back as "UBI for 2048-byte pages".
        Sh("img2simg system.raw system.img && mkfs.jffs2 -r root -o oem.jffs2 -e 128KiB && "
           "ubinize -o rootfs.ubi -m 2048 -p 128KiB ubi.ini");
        zenpack::FirmwareSpec spec;
        spec.version = 0x01020003;
        spec.releaseTime = imagetest::kTime;
        spec.chipType = 0x20;
        spec.loader = imagetest::build_loader_bytes(imagetest::standard_loader_spec());
        // The tests rely on this order: items[2] is system, [3] oem and [4] rootfs; record 1 is
        // boot and record 5 is notes.txt. Rootfs's 0xFFFFFFFF size goes with its growing
        // partition.
        spec.items = {Item("parameter", "parameter.txt", 0, 0x2000, std::vector<uint8_t>(parameter.begin(), parameter.end())),
                      Item("boot", "boot.img", 0x2000, 0x2000, pattern(200000, 1)),
                      Item("system", "system.img", 0x4000, 0x4000, File("system.img")),
                      Item("oem", "oem.jffs2", 0x8000, 0x2000, File("oem.jffs2")),
                      Item("rootfs", "rootfs.ubi", 0xA000, 0xFFFFFFFF, File("rootfs.ubi")),
                      Item("", "notes.txt", NO_FLASH_ADDRESS, 0, pattern(100, 6))};
        return spec;
    }

    std::string Write(const zenpack::FirmwareSpec &spec, const std::string &name = "fw.img")
    {
        // Writing the loader beside the package lets a test pass it to CK as a second file.
        write_file(m_dir.file("loader.bin"), as_string(spec.loader));
        std::string error;
        EXPECT_TRUE(zenpack::build_firmware(spec, m_dir.file(name), error)) << error;
        return m_dir.file(name);
    }

    // The record of item `index` in a written package, to break by hand.
    void EditItem(const std::string &path, size_t index, const std::function<void(STRUCT_UPDATE_ITEM_RECORD &)> &edit)
    {
        std::string bytes = read_file(path);
        STRUCT_FIRMWARE_HEADER header;
        memcpy(&header, bytes.data(), sizeof header);
        // Item records start UPDATE_ITEMS_OFFSET past the header's imageOffset, one fixed-size
        // record after another.
        const size_t at = header.imageOffset + UPDATE_ITEMS_OFFSET + index * sizeof(STRUCT_UPDATE_ITEM_RECORD);
        STRUCT_UPDATE_ITEM_RECORD record;
        memcpy(&record, bytes.data() + at, sizeof record);
        edit(record);
        memcpy(bytes.data() + at, &record, sizeof record);
        write_file(path, bytes);
    }

    // Where item `index`'s data starts in the file.
    uint32_t ItemStart(const std::string &path, size_t index)
    {
        uint32_t offset = 0;
        // Reading through EditItem writes the unchanged bytes back. dataOffsetLow is counted from
        // imageOffset, which is added below.
        EditItem(path, index, [&](STRUCT_UPDATE_ITEM_RECORD &record) { offset = record.dataOffsetLow; });
        STRUCT_FIRMWARE_HEADER header;
        memcpy(&header, read_file(path).data(), sizeof header);
        return header.imageOffset + offset;
    }

    static void Flip(const std::string &path, size_t at)
    {
        std::string bytes = read_file(path);
        // XOR with 0x40 always changes the byte, so the damage is never a no-op.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        write_file(path, bytes);
    }

    RunResult Check(const std::vector<std::string> &files)
    {
        std::vector<std::string> args = {"CK"};
        args.insert(args.end(), files.begin(), files.end());
        return imagetest::run_zentool(m_dir, args);
    }

    TempDir m_dir;
};

}  // namespace


// Every check passes, each with its line, and the verdict follows.
TEST_F(PackageCheck, AGoodPackagePassesWithALinePerCheck)
{
    // The second file is checked as a loader on its own, and its lines carry the "loader file:"
    // prefix.
    RunResult r = Check({Write(Good()), m_dir.file("loader.bin")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ok: package for chip 0x20, storage any\r\n"
                     "ok: MD5 matches\r\n"
                     "ok: loader CRC matches, chip ZT01\r\n"
                     "ok: loader entries lie inside it (1, 1, 2)\r\n"
                     "ok: items lie inside the file, none overlapping (6)\r\n"
                     "ok: parameter parses, 4 partitions\r\n"
                     "ok: partitions do not overlap; only the last grows\r\n"
                     "ok: item system is sparse, 3 chunks expanding to 0x620 sectors\r\n"
                     "ok: item oem starts with the JFFS2 magic\r\n"
                     "ok: item rootfs is UBI for 2048-byte pages\r\n"
                     "ok: written items fit their partitions (4)\r\n"
                     "ok: loader file: loader CRC matches, chip ZT01\r\n"
                     "ok: loader file: loader entries lie inside it (1, 1, 2)\r\n"
                     "Check passed.\r\n");
}

// One fault per case, made with the builder, the image tools or by hand; each is named and fails the check.
TEST_F(PackageCheck, EachFaultIsNamedAndFails)
{
    const std::string fw = m_dir.file("fw.img");
    // The FIRMWARE_VER line is kept, and only the partition text after it changes.
    auto withParameter = [&](const std::string &text) { Write(Good("FIRMWARE_VER:1.0\n" + text)); };
    auto withSystem = [&](const std::string &image) {
        zenpack::FirmwareSpec spec = Good();
        spec.items[2].data.assign(image.begin(), image.end());
        Write(spec);
    };
    std::string gpt129 = "TYPE: GPT\nCMDLINE:mtdparts=qx:";
    for (int i = 0; i < 129; ++i) {
        char piece[48];
        // The 129 partitions are 0x10 sectors each and back to back from 0x20000, so the count is
        // their only fault.
        snprintf(piece, sizeof piece, "%s0x10@0x%x(p%d)", i ? "," : "", 0x20000 + 0x10 * i, i);
        gpt129 += piece;
    }
    gpt129 += "\n";
    struct Case {
        const char *fault;
        std::function<std::string()> make;  // the expected line
        std::vector<std::string> files = {};  // none: the package alone
    } cases[] = {
        {"bad MD5",
         [&] {
             Write(Good());
             // The flip falls 10 bytes into boot's data, which changes the MD5 but no layout, so
             // only the MD5 check fails.
             Flip(fw, ItemStart(fw, 1) + 10);
             return std::string("error: MD5 does not match");
         }},
        {"item past the end of the file",
         [&] {
             Write(Good());
             EditItem(fw, 1, [](STRUCT_UPDATE_ITEM_RECORD &record) { record.dataSizeLow = 0x10000000; });
             char line[128];
             snprintf(line, sizeof line, "error: item boot (0x10000000 bytes at 0x%x) runs past the end of the file",
                      ItemStart(fw, 1));
             return std::string(line);
         }},
        {"overlapping items",
         [&] {
             Write(Good());
             uint32_t boot = 0;
             EditItem(fw, 1, [&](STRUCT_UPDATE_ITEM_RECORD &record) { boot = record.dataOffsetLow; });
             // notes.txt is moved to start 50 bytes into boot's 200000 bytes. An item without a
             // partition is named in parentheses.
             EditItem(fw, 5, [&](STRUCT_UPDATE_ITEM_RECORD &record) { record.dataOffsetLow = boot + 50; });
             return std::string("error: items boot and (notes.txt) overlap in the file");
         }},
        {"bad CRC of the package's loader",
         [&] {
             Write(Good());
             STRUCT_FIRMWARE_HEADER header;
             memcpy(&header, read_file(fw).data(), sizeof header);
             // 200 bytes past loaderOffset lies inside the package's own loader.
             Flip(fw, header.loaderOffset + 200);
             return std::string("error: loader CRC does not match");
         }},
        {"bad CRC of a loader file",
         [&] {
             Write(Good());
             // Only the separate loader.bin is damaged; the package's copy stays intact, so the
             // error carries the "loader file:" prefix.
             Flip(m_dir.file("loader.bin"), 300);
             return std::string("error: loader file: loader CRC does not match");
         },
         {fw, m_dir.file("loader.bin")}},
        {"unparsable parameter",
         [&] {
             withParameter("CMDLINE:mtdparts=qx:0x00002000@0x00002000(boot),0x4000@bogus(system),-@0x0000A000(rootfs)\n");
             return std::string("error: parameter piece 0x4000@bogus(system) does not parse");
         }},
        {"overlapping partitions",
         [&] {
             withParameter("CMDLINE:mtdparts=qx:0x00002000@0x00002000(boot),0x00004000@0x00003000(system),"
                           "0x00002000@0x00008000(oem),-@0x0000A000(rootfs:grow)\n");
             return std::string("error: partitions boot and system overlap");
         }},
        {"partition past the stated disk size",
         [&] {
             // The pointer arithmetic skips the FIRMWARE_VER line of kParameter, which
             // withParameter adds again. Rootfs starts at 0xA000, past the 0x9000 disk size.
             withParameter(std::string("DISKSIZE:0x9000\n") + (kParameter + strlen("FIRMWARE_VER:1.0\n")));
             return std::string("error: partition rootfs runs past the disk size 0x9000");
         }},
        {"item larger than its partition",
         [&] {
             withParameter("CMDLINE:mtdparts=qx:0x00000100@0x00002000(boot),0x00004000@0x00004000(system),"
                           "0x00002000@0x00008000(oem),-@0x0000A000(rootfs:grow)\n");
             // 0x100 sectors of 512 bytes is 131072 bytes, less than boot's 200000 (0x30d40)
             // bytes.
             return std::string("error: item boot (0x30d40 bytes) runs past partition boot (0x100 sectors)");
         }},
        {"item larger than its package size",
         [&] {
             Write(Good());
             // The parameter is intact here; only the size in the package's own record shrinks.
             EditItem(fw, 1, [](STRUCT_UPDATE_ITEM_RECORD &record) { record.partitionSize = 0x100; });
             return std::string("error: item boot (0x30d40 bytes) runs past its package size (0x100 sectors)");
         }},
        {"grow not on the last partition",
         [&] {
             withParameter("CMDLINE:mtdparts=qx:-@0x00002000(boot),0x00004000@0x00004000(system),"
                           "0x00002000@0x00008000(oem),0x1000@0x0000A000(rootfs)\n");
             return std::string("error: partition boot grows but is not the last");
         }},
        {"sparse chunks that do not add up",
         [&] {
             // 8192 raw bytes are 2 blocks of 4096; with 4 don't-care blocks that makes 6 blocks
             // against the 20 claimed.
             withSystem(SparseBuilder(4096).raw(as_string(pattern(8192, 9))).dontCare(4).headerBlocks(20).build());
             return std::string("error: item system: Sparse image chunks add up to 6 blocks,the header says 20");
         }},
        {"sparse image expanding past its partition",
         [&] {
             withSystem(SparseBuilder(4096).raw(as_string(pattern(16384, 9))).dontCare(2100).build());
             // 16384 bytes are 4 blocks; with 2100 more that makes 2104 blocks × 8 sectors = 16832
             // = 0x41c0, past 0x4000.
             return std::string("error: item system expands to 0x41c0 sectors, past partition system (0x4000 sectors)");
         }},
        {"UBI with a bad erase-counter header",
         [&] {
             zenpack::FirmwareSpec spec = Good();
             spec.items[4].data[8] ^= 1;
             Write(spec);
             return std::string("error: item rootfs: UBI erase-counter header CRC does not match");
         }},
        {"JFFS2 without its magic",
         [&] {
             zenpack::FirmwareSpec spec = Good();
             // Zeroing the first two bytes is enough to remove the JFFS2 magic.
             spec.items[3].data[0] = spec.items[3].data[1] = 0;
             Write(spec);
             return std::string("error: item oem is named as JFFS2 but lacks the JFFS2 magic");
         }},
        {"GPT parameter that cannot be built",
         [&] {
             withParameter(gpt129);
             return std::string("error: GPT cannot be built from 129 partitions");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // make writes the files before Check runs. The expected line must start a line of output,
        // and the run must end in the failure summary with exit 255.
        const std::string expected = c.make();
        RunResult r = Check(c.files.empty() ? std::vector<std::string>{fw} : c.files);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("\n" + expected), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\r\nCheck failed: "), std::string::npos) << r.out;
    }
}

// A signed package carries the check data its loader check sends.
TEST_F(PackageCheck, SignedPackagesNameTheirCheckData)
{
    zenpack::FirmwareSpec spec = Good();
    // A 128-byte extension makes the package signed.
    spec.extension = pattern(128, 11);
    RunResult r = Check({Write(spec)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r\nok: MD5 matches\r\nok: package is signed and carries its check data\r\n"), std::string::npos)
        << r.out;
}

// A loader without FlashData and an empty item are warnings: the check still passes.
TEST_F(PackageCheck, WarningsAloneDoNotFail)
{
    zenpack::FirmwareSpec spec = Good();
    zenpack::LoaderSpec loader = imagetest::standard_loader_spec();
    // Entry 2 is the FlashData entry; without it the loader is still well formed.
    loader.entries.erase(loader.entries.begin() + 2);  // FlashData
    spec.loader = imagetest::build_loader_bytes(loader);
    spec.items.push_back(Item("", "empty.txt", NO_FLASH_ADDRESS, 0, {}));
    RunResult r = Check({Write(spec)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r\nwarning: loader has no FlashData entry\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nwarning: item (empty.txt) is empty\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("error: "), std::string::npos) << r.out;
    // The last 17 bytes are "\r\nCheck passed.\r\n" (2 + 13 + 2), so the verdict is the final
    // line.
    EXPECT_EQ(r.out.substr(r.out.size() - 17), "\r\nCheck passed.\r\n");
}

// A multi-storage file: each package is checked under its name, a link counted without a second check, and a
// fault inside one package fails the whole file.
TEST_F(PackageCheck, MultiStorageFilesAreCheckedPackageByPackage)
{
    Write(Good(), "emmc.pkg");
    zenpack::FirmwareSpec broken = Good();
    broken.items[3].data[0] = 0;
    Write(broken, "nor.pkg");
    auto pack = [&](const std::string &second) {
        std::string error;
        // The four entries count the divider and the link. The link (code 0x004) points at emmc
        // and is not checked a second time.
        EXPECT_TRUE(zenpack::build_storage_firmware(
            {{zenpack::StorageEntrySpec::PACKAGE, 0x002, "emmc", m_dir.file("emmc.pkg")},
             {zenpack::StorageEntrySpec::DIVIDER, 0, "", ""},
             {zenpack::StorageEntrySpec::PACKAGE, 0x200, "nor", m_dir.file(second)},
             {zenpack::StorageEntrySpec::LINK, 0x004, "emmc", ""}},
            m_dir.file("multi.img"), error))
            << error;
        return Check({m_dir.file("multi.img")});
    };
    RunResult good = pack("emmc.pkg");
    EXPECT_EQ(good.status, 0) << good.out;
    // Position 0 means the output starts with the multi-storage line and then emmc's lines.
    EXPECT_EQ(good.out.find("ok: multi-storage file with 4 entries\r\nok: package emmc: package for chip 0x20, storage EMMC\r\n"
                            "ok: package emmc: MD5 matches\r\n"),
              0u)
        << good.out;
    EXPECT_NE(good.out.find("\r\nok: package nor: package for chip 0x20, storage SPINOR\r\n"), std::string::npos) << good.out;

    RunResult bad = pack("nor.pkg");
    EXPECT_EQ(bad.status, 255) << bad.out;
    EXPECT_NE(bad.out.find("\r\nerror: package nor: item oem is named as JFFS2 but lacks the JFFS2 magic\r\n"),
              std::string::npos)
        << bad.out;
    // The 26 bytes are "\r\nCheck failed: 1 error.\r\n": the broken oem in nor is the only error
    // in the whole file.
    EXPECT_EQ(bad.out.substr(bad.out.size() - 26), "\r\nCheck failed: 1 error.\r\n");
}
