// WL and DI with the real zentool under zentool-vdev on raw NAND and SPI NOR boards: raw, sparse, UBI and
// JFFS2 images made by the real tools, checked on the storage image sector by sector and on the wire.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "partition/ParameterFile.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// What a board looks like to the host, and where its LBA view lies in the backing file.
struct Flash {
    const char *name;
    const char *spec;
    uint64_t imageBytes;       // the backing file
    uint64_t reservedSectors;  // below the LBA view (raw NAND's IDBlock blocks)
    uint32_t blockSectors;
    const char *ubiMinIo;  // ubinize's -m for the board's page
    const char *ubiPeb;    // ubinize's -p: the erase block
};
const Flash kNand{"nand", "port=1-2,mode=loader,storage=nand,size=32M", 32ull << 20, 64 * 256, 256, "2048", "128KiB"};
const Flash kNor{"nor", "port=1-2,mode=loader,storage=nor,size=16M", 16ull << 20, 0, 128, "512", "64KiB"};
// An eMMC of the kind that erases to ones; it still reports itself as eMMC.
const Flash kEmmcOnes{"emmc", "port=1-2,mode=loader,storage=emmc,size=16M,erased=0xff", 16ull << 20, 0, 1024, "512",
                      "512KiB"};

constexpr char kOld = '\x5A';  // what the storage held before: anything the command touches shows

std::string pattern(size_t bytes, int seed)
{
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>((i / 512 * 7 + i * 13 + seed) & 0xFF);
    return data;
}

std::string padded(const std::string &data)
{
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

struct Erase {
    std::string op;  // "0b" blocks, "25" sectors
    uint32_t first;
    uint32_t count;
    bool operator==(const Erase &o) const { return op == o.op && first == o.first && count == o.count; }
};
std::ostream &operator<<(std::ostream &out, const Erase &e)
{
    return out << "op " << e.op << " 0x" << std::hex << e.first << "+0x" << e.count << std::dec;
}

// The erases of a run, in wire order: 16-block commands of 0x0B, LBA ranges of 0x25.
std::vector<Erase> erases_in(const std::string &trace)
{
    std::vector<Erase> found;
    for (size_t at = trace.find("cbw op="); at != std::string::npos; at = trace.find("cbw op=", at + 1)) {
        std::string op = trace.substr(at + 7, 2);
        if (op != "0b" && op != "25")
            continue;
        size_t cb = trace.find("cb=", at) + 3;
        found.push_back({op, static_cast<uint32_t>(std::stoul(trace.substr(cb + 4, 8), nullptr, 16)),
                         static_cast<uint32_t>(std::stoul(trace.substr(cb + 14, 4), nullptr, 16))});
    }
    return found;
}

std::vector<Erase> block_erases(uint32_t first, uint32_t count)
{
    std::vector<Erase> list;
    for (uint32_t done = 0; done < count; done += 16)
        list.push_back({"0b", first + done, std::min(16u, count - done)});
    return list;
}

std::vector<Erase> lba_erases(uint32_t first, uint32_t count, uint32_t per)
{
    std::vector<Erase> list;
    for (uint32_t done = 0; done < count; done += per)
        list.push_back({"25", first + done, std::min(per, count - done)});
    return list;
}

std::vector<Erase> joined(std::vector<Erase> a, const std::vector<Erase> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FlashBoards : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
        for (const char *tool : {"/usr/bin/img2simg", "/usr/sbin/ubinize", "/usr/sbin/mkfs.jffs2"})
            if (!path_exists(tool))
                GTEST_SKIP() << tool << " is not installed";
        // A copy of the binary with read-back switched on beside it.
        std::filesystem::create_directory(m_dir.file("rb"));
        m_checking = copy_zentool_to(m_dir.file("rb"));
        // The environment layout on NOR puts boot at 512 KiB, over the place of a second NOR IDBlock copy:
        // such boards keep one copy.
        write_file(m_dir.file("rb/config.ini"), "rb_check_off=false\nnor_single_idb=true\n");
    }

    // The board's storage as it was before: the old byte everywhere, no spare area yet.
    void fresh(const Flash &flash, const std::string &sector0 = std::string())
    {
        std::string content(flash.imageBytes, kOld);
        content.replace(flash.reservedSectors * 512, sector0.size(), sector0);
        write_file(image(), content);
        std::filesystem::remove(image() + ".oob");
    }

    RunResult run(const Flash &flash, const std::vector<std::string> &arguments, bool readBack = false,
                  const std::string &extraSpec = std::string())
    {
        std::filesystem::remove(trace());
        std::vector<std::string> argv{build_path("zentool-vdev"), "--trace", trace(), "--device",
                                      std::string(flash.spec) + extraSpec + ",image=" + image(), "--",
                                      readBack ? m_checking : zentool_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 120;
        return run_program(argv, options);
    }

    std::string image() const { return m_dir.file("board.img"); }
    std::string trace() const { return m_dir.file("trace.txt"); }
    std::string wire() const { return read_file(trace()); }

    // Image makers: the real tools, sized for the board.
    std::string ubi(const Flash &flash, const char *minIo = nullptr)
    {
        std::string name = m_dir.file(std::string("image-") + (minIo ? minIo : flash.ubiMinIo) + ".ubi");
        if (path_exists(name))
            return name;
        write_file(m_dir.file("vol.bin"), pattern(100000, 10));
        write_file(m_dir.file("ubi.ini"), "[data]\nmode=ubi\nimage=" + m_dir.file("vol.bin") +
                                              "\nvol_id=0\nvol_type=static\nvol_name=data\n");
        EXPECT_EQ(run_program({"/usr/sbin/ubinize", "-o", name, "-m", minIo ? minIo : flash.ubiMinIo, "-p",
                               flash.ubiPeb, m_dir.file("ubi.ini")})
                      .status,
                  0);
        return name;
    }
    std::string jffs2(const Flash &flash)
    {
        std::string name = m_dir.file(std::string(flash.name) + ".jffs2");
        std::string root = m_dir.file("jffs-root");
        std::filesystem::create_directories(root + "/etc");
        write_file(root + "/etc/hostname", "board\n");
        write_file(root + "/data.bin", pattern(40000, 12));
        std::string eraseBlock = std::to_string(flash.blockSectors / 2) + "KiB";
        std::vector<std::string> argv{"/usr/sbin/mkfs.jffs2", "-r", root, "-o", name, "-e", eraseBlock};
        if (&flash == &kNand)
            argv.push_back("-n");  // NAND keeps its clean markers out of band: the image starts with a node
        EXPECT_EQ(run_program(argv).status, 0);
        return name;
    }
    // 1 MiB: data, 512 KiB of zeros (a zero fill chunk in img2simg's output), data.
    std::string sparse()
    {
        std::string raw = m_dir.file("sparse.raw");
        write_file(raw, pattern(256 * 1024, 4) + std::string(512 * 1024, '\0') + pattern(256 * 1024, 5));
        std::string name = m_dir.file("image.simg");
        EXPECT_EQ(run_program({"/usr/bin/img2simg", raw, name}).status, 0);
        return name;
    }
    std::string plain(const std::string &name, size_t bytes, int seed)
    {
        write_file(m_dir.file(name), pattern(bytes, seed));
        return m_dir.file(name);
    }

    // Compares the whole backing file with what it should hold, naming the first sector that differs.
    void expect_storage(const Flash &flash, const std::string &expected, const std::string &what)
    {
        std::string actual = read_file(image());
        ASSERT_EQ(actual.size(), expected.size()) << what;
        if (actual == expected)
            return;
        size_t at = 0;
        while (actual[at] == expected[at])
            ++at;
        int64_t lba = static_cast<int64_t>(at / 512) - static_cast<int64_t>(flash.reservedSectors);
        ADD_FAILURE() << what << ": storage differs first at LBA " << lba << " (0x" << std::hex << lba << ")";
    }
    // Places bytes at an LBA of the expected storage.
    static void place(const Flash &flash, std::string &storage, uint64_t lba, const std::string &bytes)
    {
        storage.replace((flash.reservedSectors + lba) * 512, bytes.size(), bytes);
    }
    static void erased(const Flash &flash, std::string &storage, uint64_t lba, uint64_t count)
    {
        place(flash, storage, lba, std::string(count * 512, '\xFF'));
    }

    TempDir m_dir;
    std::string m_checking;
};

}  // namespace

// Every WL routing on both flash boards: the storage afterwards is the old content with exactly the file
// and the erased range in it, and the erases on the wire are the commands the geometry asks for.
TEST_F(FlashBoards, WlWritesEveryImageKindOnNandAndNor)
{
    struct Case {
        const char *name;
        const Flash *flash;
        std::vector<std::string> args;  // after WL; the last is the file
        std::vector<Erase> erases;
        std::vector<std::pair<uint32_t, uint32_t>> erasedRanges;
    };
    const std::string raw = plain("plain.bin", 300 * 1024 + 100, 1);
    const std::string sparseFile = sparse();
    const std::string expanded = read_file(m_dir.file("sparse.raw"));
    const std::string nandUbi = ubi(kNand), norUbi = ubi(kNor);
    const std::string nandJffs = jffs2(kNand), norJffs = jffs2(kNor);
    const uint64_t nandUbiSectors = read_file(nandUbi).size() / 512, norUbiSectors = read_file(norUbi).size() / 512;
    const uint64_t nandJffsSectors = (read_file(nandJffs).size() + 511) / 512;
    const uint64_t norJffsSectors = (read_file(norJffs).size() + 511) / 512;

    // NAND: 0xC000 sectors in the LBA view, blocks of 0x100, pages of 4; under 0x800000 sectors, so SIZE -1
    // keeps 33 sectors. NOR: 0x8000 sectors, blocks of 0x80, pages of 1.
    const Case cases[] = {
        {"nand plain", &kNand, {"0x1000", raw}, {}, {}},
        // Between the expanded image and the partition's tail nothing is erased.
        {"nand sparse", &kNand, {"0x2000", "0x1000", sparseFile}, joined(lba_erases(0x2000, 0x800, 32768),
                                                                         lba_erases(0x2FC0, 0x40, 32768)),
         {{0x2FC0, 0x40}}},
        {"nand ubi", &kNand, {"0x1000", "0x2800", nandUbi}, block_erases(0x10, 0x28),
         {{0x1000 + nandUbiSectors, 0x2800 - nandUbiSectors}}},
        // SIZE -1 stops 33 sectors short of the end, inside the last block: that block is erased too, the
        // 33 sectors after the region read first and written back.
        {"nand ubi to the end", &kNand, {"0xB000", "-1", nandUbi}, block_erases(0xB0, 0x10),
         {{0xB000 + nandUbiSectors, 0xFDF - nandUbiSectors}}},
        {"nand ubi ending inside a block", &kNand, {"0x1000", "0x2880", nandUbi}, block_erases(0x10, 0x29),
         {{0x1000 + nandUbiSectors, 0x2880 - nandUbiSectors}}},
        {"nand jffs2", &kNand, {"0x3000", "0x800", nandJffs}, lba_erases(0x3000, 0x800, 256),
         {{0x3000 + nandJffsSectors, 0x800 - nandJffsSectors}}},
        {"nor plain off a block", &kNor, {"0x101", raw}, {}, {}},
        {"nor sparse to the end", &kNor, {"0x800", "-1", sparseFile},
         joined(lba_erases(0x800, 0x800, 32768), lba_erases(0x8000 - 33 - 64, 64, 32768)),
         {{0x8000 - 33 - 64, 64}}},
        {"nor ubi", &kNor, {"0x800", "0x1000", norUbi}, block_erases(0x10, 0x20),
         {{0x800 + norUbiSectors, 0x1000 - norUbiSectors}}},
        {"nor jffs2", &kNor, {"0x1000", "0x400", norJffs}, lba_erases(0x1000, 0x400, 256),
         {{0x1000 + norJffsSectors, 0x400 - norJffsSectors}}},
    };
    for (const Case &c : cases) {
        const Flash &flash = *c.flash;
        fresh(flash);
        std::vector<std::string> args{"WL"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run(flash, args);
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.out;
        EXPECT_TRUE(ends_with(result.out, "Write LBA from file (100%)\r\n")) << c.name << "\n" << result.out;
        EXPECT_EQ(erases_in(wire()), c.erases) << c.name;

        const uint32_t at = static_cast<uint32_t>(std::stoul(c.args[0], nullptr, 16));
        const std::string &file = c.args.back();
        std::string expected(flash.imageBytes, kOld);
        for (const auto &range : c.erasedRanges)
            erased(flash, expected, range.first, range.second);
        place(flash, expected, at, file == sparseFile ? expanded : padded(read_file(file)));
        expect_storage(flash, expected, c.name);
    }
}

// A sparse image on an eMMC that erases to ones: WL erases the expanded range and the partition's tail, reads
// a sector the erase left and, as it does not read as zeros (the flash ID says eMMC all the same), writes the
// zero fill too: the board holds the image's zeros.
TEST_F(FlashBoards, SparseImageOnAnEmmcThatErasesToOnesGetsItsZeroFillWritten)
{
    const std::string sparseFile = sparse();
    const std::string expanded = read_file(m_dir.file("sparse.raw"));
    fresh(kEmmcOnes);
    RunResult result = run(kEmmcOnes, {"WL", "0x2000", "0x1000", sparseFile});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(ends_with(result.out, "Write LBA from file (100%)\r\n")) << result.out;
    EXPECT_EQ(erases_in(wire()), joined(lba_erases(0x2000, 0x800, 32768), lba_erases(0x2FC0, 0x40, 32768)));
    // The fill is written: 512 KiB from 256 KiB in.
    const std::string trace = wire();
    uint32_t fillWritten = 0;
    for (size_t at = trace.find("cbw op=15 "); at != std::string::npos; at = trace.find("cbw op=15 ", at + 1)) {
        size_t cb = trace.find("cb=", at) + 3;
        const uint32_t lba = static_cast<uint32_t>(std::stoul(trace.substr(cb + 4, 8), nullptr, 16));
        const uint32_t count = static_cast<uint32_t>(std::stoul(trace.substr(cb + 14, 4), nullptr, 16));
        if (lba >= 0x2200 && lba + count <= 0x2600)
            fillWritten += count;
    }
    EXPECT_EQ(fillWritten, 0x400u);

    std::string expected(kEmmcOnes.imageBytes, kOld);
    erased(kEmmcOnes, expected, 0x2FC0, 0x40);
    place(kEmmcOnes, expected, 0x2000, expanded);
    expect_storage(kEmmcOnes, expected, "sparse on an eMMC erasing to ones");
}

// What WL refuses on raw NAND is refused before anything is erased or written.
TEST_F(FlashBoards, WlRefusalsOnNandTouchNothing)
{
    const std::string raw = plain("plain.bin", 4096, 2);
    const std::string wrongPage = ubi(kNand, "4096");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // A plain image must start on an erase block.
        {{"WL", "0x1080", raw}, "Start to write plain.bin at 0x1080...\r\n"
                                "Error:Write LBA failed,0x1080 is not aligned with block size(0x100)!\r\n"},
        {{"WL", "0x1001", "-1", raw}, "Start to write plain.bin at 0x1001...\r\n"
                                      "Error:Write LBA failed,0x1001 is not aligned with block size(0x100)!\r\n"},
        // A UBI image made for 4 KiB pages on a board of 2 KiB pages.
        {{"WL", "0x1000", "0x1000", wrongPage},
         "Start to write image-4096.ubi at 0x1000...ubi\r\nfailed to check ubi page size,device=4,image=8\r\n"},
        // The room ends past the LBA view.
        {{"WL", "0xBF00", "0x200", ubi(kNand)},
         "Start to write image-2048.ubi at 0xbf00...ubi\r\nPartition ending is larger than flash size\r\n"},
    };
    fresh(kNand);
    const std::string before = read_file(image());
    for (const Case &c : cases) {
        RunResult result = run(kNand, c.args);
        EXPECT_EQ(result.status, 255) << c.args[1];
        EXPECT_EQ(result.out, c.out) << c.args[1];
        std::string trace = wire();
        EXPECT_EQ(count_of(trace, "cbw op=15"), 0u) << c.args[1];
        EXPECT_EQ(erases_in(trace).size(), 0u) << c.args[1];
    }
    EXPECT_TRUE(read_file(image()) == before);
}

// DI on raw NAND with a parameter file and read-back on: PARM copies, then each image kind by partition
// name, each erased the way its kind needs, nothing else touched.
TEST_F(FlashBoards, DiWithAParameterOnNandWritesEveryKindAndChecksIt)
{
    const std::string parameterText =
        "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x1000@0x1000(boot),0x2000@0x2000(rootfs),0x1000@0x4000(data),"
        "0x2000@0x5000(system),-@0x7000(userdata:grow)\n";
    write_file(m_dir.file("parameter.txt"), parameterText);
    const std::string boot = plain("boot.img", 200000, 3);
    const std::string rootfs = ubi(kNand), data = jffs2(kNand), system = sparse();
    fresh(kNand);
    RunResult result = run(kNand,
                           {"DI", "-p", m_dir.file("parameter.txt"), "-b", boot, "-rootfs", rootfs, "-k", boot,
                            "-data", data, "-system", system},
                           true);
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string &out = result.out;
    EXPECT_EQ(out.rfind("Using " + m_dir.file("rb/config.ini") + "\r\ndirectlba=0,first4access=0,gpt=0,env=0\r\n", 0),
              0u)
        << out;
    for (const char *line : {"Download parameter ok.\r\nDownload boot start...(0x00001000)\r\n",
                             "Download image ok.\r\nDownload rootfs start...(0x00002000)\r\n",
                             "Download image ok.\r\nNo found kernel in the parameter,please check!\r\n"
                             "Download data start...(0x00004000)\r\n",
                             "Download image ok.\r\nDownload system start...(0x00005000)\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The parameter and four images, each checked (the sparse one with its own progress text).
    EXPECT_EQ(count_of(out, "Check file...(100%)\r\n"), 4u);
    EXPECT_EQ(count_of(out, "Check file ...(100%)\r\n"), 1u);
    EXPECT_TRUE(ends_with(out, "Download image ok.\r\n"));

    // rootfs (UBI) in whole blocks, data (JFFS2) the partition, system (sparse) the expanded image and the
    // partition's tail.
    EXPECT_EQ(erases_in(wire()), joined(joined(block_erases(0x20, 0x20), lba_erases(0x4000, 0x1000, 256)),
                                        {{"25", 0x5000, 0x800}, {"25", 0x7000 - 64, 64}}));

    std::string expected(kNand.imageBytes, kOld);
    std::vector<unsigned char> parm = MakeParamBlock(parameterText.data(), parameterText.size());
    std::string block = padded(std::string(parm.begin(), parm.end()));
    for (uint32_t k = 0; k < 8; ++k)
        place(kNand, expected, k * 0x200, block);  // eight copies in the 0x1000 sectors before boot
    place(kNand, expected, 0x1000, padded(read_file(boot)));
    const std::string ubiBytes = read_file(rootfs);
    erased(kNand, expected, 0x2000, 0x2000);
    place(kNand, expected, 0x2000, ubiBytes);
    erased(kNand, expected, 0x4000, 0x1000);
    place(kNand, expected, 0x4000, padded(read_file(data)));
    erased(kNand, expected, 0x7000 - 64, 64);
    place(kNand, expected, 0x5000, read_file(m_dir.file("sparse.raw")));
    expect_storage(kNand, expected, "DI on NAND");
}

// DI without a parameter file takes the partitions from the board: a PARM block on NAND (at 0, or at 8192
// when the board asks for its first 4 MiB to be left), a GPT on NOR, an environment block on NOR.
TEST_F(FlashBoards, DiFindsThePartitionsOnTheBoard)
{
    write_file(m_dir.file("parameter.txt"),
               "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x1000@0x1000(boot),0x2000@0x2000(rootfs),"
               "-@0x4000(userdata:grow)\n");
    write_file(m_dir.file("gpt.txt"), "FIRMWARE_VER:1.0\nTYPE: GPT\nCMDLINE:mtdparts=qx:0x800@0x800(boot),"
                                      "0x1000@0x1000(rootfs),-@0x2000(userdata:grow)\n");
    std::string environment("\x12\x34\x56\x78", 4);
    environment += std::string("bootdelay=0") + '\0' + "mtdparts=sfc:512k@512k(boot),1m@1m(rootfs),-(userdata)" +
                   '\0' + '\0';
    const std::string oldBoot = plain("old-boot.img", 100000, 5);
    const std::string boot = plain("boot.img", 150000, 6);
    const std::string nandUbi = ubi(kNand), norUbi = ubi(kNor), norJffs = jffs2(kNor), norSparse = sparse();
    auto content = [&](const std::string &file) {
        return file == norSparse ? read_file(m_dir.file("sparse.raw")) : padded(read_file(file));
    };

    struct Placed {
        std::string file;
        uint32_t lba;
    };
    struct Case {
        const char *name;
        const Flash *flash;
        std::string capability;             // the board's capability bytes, when not its default
        std::string sector0;                // written to LBA 0 before the first run
        std::vector<std::string> firstRun;  // lays the table down; empty when sector0 holds it
        std::vector<std::string> secondRun;
        std::string flags;
        std::vector<Placed> placed;  // where the second run's files must be
        std::vector<Erase> erases;   // of the second run
        std::vector<std::pair<uint32_t, uint32_t>> kept = {};  // erased, then written back as they were
    } cases[] = {
        {"PARM on NAND", &kNand, "", "", {"DI", "-p", m_dir.file("parameter.txt"), "-boot", oldBoot},
         {"DI", "-boot", boot, "-rootfs", nandUbi}, "directlba=0,first4access=0,gpt=0,env=0\r\n",
         {{boot, 0x1000}, {nandUbi, 0x2000}}, block_erases(0x20, 0x20)},
        // Sector 0 erased, as flash is: no table there, so the PARM block is looked for at 8192.
        {"PARM at 8192 on NAND", &kNand, ",capability=1E 1A", std::string(512, '\xFF'),
         {"DI", "-p", m_dir.file("parameter.txt"), "-boot", oldBoot}, {"DI", "-boot", boot},
         "directlba=0,first4access=1,gpt=0,env=0\r\n", {{boot, 0x2000 + 0x1000}}, {}},
        {"GPT on NOR", &kNor, "", "", {"DI", "-p", m_dir.file("gpt.txt"), "-boot", oldBoot},
         {"DI", "-boot", boot, "-userdata", norUbi}, "directlba=1,first4access=0,gpt=1,env=0\r\n",
         {{boot, 0x800}, {norUbi, 0x2000}},
         // userdata ends 33 sectors short of the end: the block holding the backup GPT is erased, the
         // table written back
         block_erases(0x40, 0x100 - 0x40), {{0x8000 - 33, 33}}},
        // userdata runs to the end with no GPT behind it: its tail is the flash's last 64 sectors.
        {"environment on NOR", &kNor, "", environment, {},
         {"DI", "-boot", boot, "-rootfs", norJffs, "-userdata", norSparse},
         "directlba=1,first4access=0,gpt=0,env=1\r\n", {{boot, 1024}, {norJffs, 2048}, {norSparse, 4096}},
         joined(lba_erases(2048, 2048, 256), {{"25", 4096, 0x800}, {"25", 0x8000 - 64, 64}})},
    };
    for (const Case &c : cases) {
        const Flash &flash = *c.flash;
        fresh(flash, c.sector0);
        if (!c.firstRun.empty()) {
            RunResult first = run(flash, c.firstRun, false, c.capability);
            ASSERT_EQ(first.status, 0) << c.name << "\n" << first.out;
        }
        const std::string before = read_file(image());
        // The second run writes boot over the first run's, with no erase of its own.
        RunResult result = run(flash, c.secondRun, true, c.capability);
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.out;
        EXPECT_NE(result.out.find(c.flags), std::string::npos) << c.name << "\n" << result.out;
        EXPECT_TRUE(ends_with(result.out, "Download image ok.\r\n")) << c.name << "\n" << result.out;
        EXPECT_EQ(erases_in(wire()), c.erases) << c.name;

        // The table the first run left is still there, the new files are where it says.
        std::string expected = before;
        for (const Erase &e : c.erases) {
            if (e.op == "0b")
                erased(flash, expected, static_cast<uint64_t>(e.first) * flash.blockSectors,
                       static_cast<uint64_t>(e.count) * flash.blockSectors);
            else
                erased(flash, expected, e.first, e.count);
        }
        for (const auto &range : c.kept)
            place(flash, expected, range.first, before.substr((flash.reservedSectors + range.first) * 512,
                                                              static_cast<size_t>(range.second) * 512));
        for (const Placed &p : c.placed)
            place(flash, expected, p.lba, content(p.file));
        expect_storage(flash, expected, c.name);
    }
    // The GPT case's table still checks out, backup included.
    fresh(kNor);
    ASSERT_EQ(run(kNor, {"DI", "-p", m_dir.file("gpt.txt")}).status, 0);
    ASSERT_EQ(run(kNor, {"DI", "-userdata", norUbi}).status, 0);
    RunResult verify = run_program({"/usr/sbin/sgdisk", "-v", image()});
    if (verify.status != 127) {
        EXPECT_NE(verify.out.find("No problems found."), std::string::npos) << verify.out;
    }
}

// The loader's block layer erases what an LBA write replaces: WL of a file where flash was written
// already leaves the new file there, on NAND and SPI NOR alike, with or without an EL between, and
// nothing else of the storage changes.
TEST_F(FlashBoards, WlOntoWrittenFlashReplacesWhatWasThere)
{
    const std::string first = plain("first.bin", 4096, 7), second = plain("second.bin", 4096, 8);
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string wrote = "Write LBA from file (100%)\r\n";
    struct Case {
        const Flash *flash;
        uint32_t lba;
        std::vector<Step> steps;
        uint32_t erasedSectors = 0;  // by the EL, from lba on
    } cases[] = {
        {&kNand, 0x1000,
         {{{"WL", "0x1000", first}, "Start to write first.bin at 0x1000...\r\n" + wrote},
          {{"WL", "0x1000", second}, "Start to write second.bin at 0x1000...\r\n" + wrote}}},
        {&kNand, 0x1000,
         {{{"WL", "0x1000", first}, "Start to write first.bin at 0x1000...\r\n" + wrote},
          {{"EL", "0x1000", "0x100"}, "Start to erase lba begin(1000) count(100)...\r\nErase LBA (100%)\r\nErase LBA ok.\r\n"},
          {{"WL", "0x1000", second}, "Start to write second.bin at 0x1000...\r\n" + wrote}},
         0x100},
        {&kNor, 0x101,
         {{{"WL", "0x101", first}, "Start to write first.bin at 0x101...\r\n" + wrote},
          {{"WL", "0x101", second}, "Start to write second.bin at 0x101...\r\n" + wrote}}},
        {&kNor, 0x101,
         {{{"WL", "0x101", first}, "Start to write first.bin at 0x101...\r\n" + wrote},
          {{"EL", "0x101", "8"}, "Start to erase lba begin(101) count(8)...\r\nErase LBA (100%)\r\nErase LBA ok.\r\n"},
          {{"WL", "0x101", second}, "Start to write second.bin at 0x101...\r\n" + wrote}},
         8},
    };
    for (const Case &c : cases) {
        const Flash &flash = *c.flash;
        const std::string what = std::string(flash.name) + (c.steps.size() == 3 ? " with EL" : "");
        fresh(flash);
        for (const Step &step : c.steps) {
            RunResult result = run(flash, step.args);
            EXPECT_EQ(result.status, 0) << what << " " << step.args[0];
            EXPECT_EQ(result.out, step.out) << what << " " << step.args[0];
        }
        std::string expected(flash.imageBytes, kOld);
        erased(flash, expected, c.lba, c.erasedSectors);
        place(flash, expected, c.lba, read_file(second));
        expect_storage(flash, expected, what);
    }
}
