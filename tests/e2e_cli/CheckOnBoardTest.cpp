// CK against a board, with the real zentool under zentool-vdev: a package that does not suit the board is
// refused with the reason, and the board sees only reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

class CheckOnBoard : public BoardShellTest {
protected:
    // A package of the shared loader for chip (a zentool-pack chip argument), storage and items after the
    // parameter item.
    std::string Package(const std::string &chip, const std::string &storage, const std::string &parameter,
                        const std::vector<std::string> &items)
    {
        // The parameter file carries the given mtdparts table. Each call overwrites parameter.txt
        // and fw.img, so a package stays valid only until the next call.
        write_file(m_dir.file("parameter.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:" + parameter + "\n");
        std::vector<std::string> argv = {build_path("zentool-pack"), "firmware", "-o", m_dir.file("fw.img"),
                                         "--loader", Loader(), "--chip", chip, "--version", "1.2.3", "--item",
                                         "parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000"};
        // --storage is passed only when given, leaving the package's storage to zentool-pack's
        // default otherwise.
        if (!storage.empty())
            argv.insert(argv.end(), {"--storage", storage});
        for (const std::string &item : items)
            argv.insert(argv.end(), {"--item", item});
        RunResult result = run_program(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("fw.img");
    }

    // The opcodes of every command the board received.
    std::set<std::string> Opcodes()
    {
        std::set<std::string> ops;
        std::string text = read_file(trace());
        // Each command in the trace appears as " op=" and two hex digits. The set keeps each
        // opcode once however often it was sent.
        std::regex op(" op=([0-9a-f]{2}) ");
        for (std::sregex_iterator it(text.begin(), text.end(), op), end; it != end; ++it)
            ops.insert((*it)[1].str());
        return ops;
    }
};

}  // namespace

TEST_F(CheckOnBoard, PackagesThatDoNotSuitTheBoardAreRefusedWithoutAWrite)
{
    if (!path_exists("/usr/sbin/ubinize"))
        GTEST_SKIP() << "ubinize is not installed";
    const std::string boot = "boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x2000";
    write_file(m_dir.file("vol.bin"), std::string(100000, 'v'));
    write_file(m_dir.file("ubi.ini"), "[data]\nmode=ubi\nimage=vol.bin\nvol_id=0\nvol_type=static\nvol_name=d\n");
    // With no boards, run starts the shell directly without zentool-vdev. The UBI image uses
    // 4096-byte minimum I/O, which the NAND case relies on.
    RunResult made = run({}, "ubinize -o rootfs.ubi -m 4096 -p 256KiB ubi.ini");
    ASSERT_EQ(made.status, 0) << made.err;

    struct Case {
        const char *what;
        std::function<std::string()> package;
        std::string board;
        std::string line;
    } cases[] = {
        {"a package for a larger flash",
         [&] { return Package("0x20", "", "0x2000@0x4000(boot),0x10000@0x6000(rootfs)", {boot}); },
         "port=1-2,mode=loader,size=16M", "error: partition rootfs ends at 0x16000, past the board's flash (0x8000 sectors)"},
        {"a package that fits only without the board's first 4 MiB",
         [&] { return Package("0x20", "", "0x2000@0x4000(boot),0x1000@0x6000(misc)", {boot}); },
         "port=1-2,mode=loader,size=16M,capability=1F 1A 00 00 00 00 00 00",
         "error: partition misc ends at 0x9000, past the board's flash (0x8000 sectors)"},
        {"a package for another chip", [&] { return Package("0x33", "", "0x2000@0x4000(boot)", {boot}); },
         "port=1-2,mode=loader,size=64M", "error: package is for chip 0x33, the board is chip 0x20"},
        {"a NOR package on an eMMC board", [&] { return Package("0x20", "SPINOR", "0x2000@0x4000(boot)", {boot}); },
         "port=1-2,mode=loader,storage=emmc,size=64M", "error: package is for SPINOR, the board works on EMMC"},
        {"a UBI image for 4 KiB pages on a board of 2 KiB pages",
         [&] {
             return Package("0x20", "", "0x2000@0x4000(boot),-@0x6000(rootfs)",
                            {boot, "rootfs:" + m_dir.file("rootfs.ubi") + ",flash=0x6000,psize=max"});
         },
         "port=1-2,mode=loader,storage=nand,size=32M",
         "error: item rootfs is UBI for 4096-byte pages, the board has 2048-byte pages"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each lambda rebuilds fw.img, so the package is made only when its case runs.
        const std::string firmware = c.package();
        // The package itself is sound: only the board refuses it.
        RunResult host = run({}, "$Z CK " + firmware);
        EXPECT_EQ(host.status, 0) << host.out;
        // The same package now runs under one virtual board. It must fail with 255, and the
        // expected line, framed by CRLFs, must appear whole.
        RunResult r = run({c.board + ",image=" + m_dir.file("board.img")}, "$Z CK " + firmware);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE(r.out.find("\r\n" + c.line + "\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\r\nCheck failed: 1 error.\r\n"), std::string::npos) << r.out;
        // Flash information, chip information, capability and the storage list: reads only.
        EXPECT_EQ(Opcodes(), (std::set<std::string>{"1a", "1b", "2b", "aa"})) << read_file(trace());
    }
}

// A package that suits the board passes against the one -s names; with two boards and no -s the host check
// alone runs, with a warning; -s naming no board is an error.
TEST_F(CheckOnBoard, TheBoardIsTheOneChosenOrTheOnlyOne)
{
    const std::string firmware =
        Package("0x20", "EMMC", "0x2000@0x4000(boot),-@0x6000(rootfs)",
                {"boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x2000"});
    // -s 13 picks the board on port 1-3, the 16M one. Its 0x8000 sectors are 16 MiB / 512, which
    // is the board named in the passing output.
    const std::vector<std::string> boards = {"port=1-2,mode=loader,size=64M,image=" + m_dir.file("a.img"),
                                             "port=1-3,mode=loader,size=16M,image=" + m_dir.file("b.img")};
    RunResult chosen = run(boards, "$Z -s 13 CK " + firmware);
    EXPECT_EQ(chosen.status, 0) << chosen.out;
    EXPECT_NE(chosen.out.find("\r\nok: board has 0x8000 sectors, 2048-byte pages, chip code 0x20, storage EMMC\r\n"
                              "ok: every partition fits the board's flash\r\n"
                              "ok: UF places every write clear of the others, the table and the IDBlock\r\n"
                              "Check passed.\r\n"),
              std::string::npos)
        << chosen.out;

    // With two boards and no -s, only the host check runs. The empty opcode set shows no board was
    // touched.
    RunResult both = run(boards, "$Z CK " + firmware);
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_NE(both.out.find("\r\nwarning: several boards are connected; choose one with -s to check against it\r\n"
                            "Check passed.\r\n"),
              std::string::npos)
        << both.out;
    EXPECT_EQ(Opcodes(), std::set<std::string>());

    // A loader for another chip beside the package, and alone.
    RunResult made = run_program({build_path("zentool-pack"), "loader", "-o", m_dir.file("other.bin"), "--chip", "0x33",
                                  "--471", "ddr=" + Random("ddr", 100), "--472", "usb=" + Random("usb", 100),
                                  "--entry", "FlashData=" + Random("data", 100)});
    ASSERT_EQ(made.status, 0) << made.err;
    // An unsuitable loader fails the check both beside the package and on its own.
    for (const std::string &files : {firmware + " other.bin", std::string("other.bin")}) {
        RunResult other = run(boards, "$Z -s 13 CK " + files);
        EXPECT_EQ(other.status, 255) << other.out;
        EXPECT_NE(other.out.find("\r\nerror: loader is for chip 0x33, the board is chip 0x20\r\n"), std::string::npos)
            << other.out;
    }

    // -s 14 matches neither port, so the check fails with a single error.
    RunResult nobody = run(boards, "$Z -s 14 CK " + firmware);
    EXPECT_EQ(nobody.status, 255) << nobody.out;
    EXPECT_NE(nobody.out.find("\r\nerror: no board at the location given\r\nCheck failed: 1 error.\r\n"),
              std::string::npos)
        << nobody.out;
}

// --json: each finding is an object the schema accepts, in the order of the text lines, then the verdict as a
// message and the result.
TEST_F(CheckOnBoard, JsonGivesAnObjectPerFinding)
{
    const std::string firmware = Package("0x20", "", "0x2000@0x4000(boot),0x100@0x1000(misc)",
                                         {"boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x2000"});
    // No board is given, and both runs fail on the same package, so the text and JSON forms can be
    // compared.
    RunResult text = run({}, "$Z CK " + firmware);
    RunResult json = run({}, "$Z --json CK " + firmware);
    EXPECT_EQ(text.status, 255);
    EXPECT_EQ(json.status, 255);
    // problems() returns an empty string only when the schema script accepts every line.
    EXPECT_EQ(problems(json.out), "") << json.out;
    EXPECT_NE(json.out.find(R"J({"type":"finding","level":"ok","check":"md5","text":"MD5 matches"})J" "\n"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"J({"type":"finding","level":"error","check":"partition","text":"partitions boot and misc overlap"})J"
                            "\n"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"J({"type":"message","text":"Check failed: 1 error."})J"
                            "\n"
                            R"J({"type":"result","command":"CK","ok":false,"exit":255,"error":"Check failed: 1 error."})J"
                            "\n"),
              std::string::npos)
        << json.out;
    // Each text line ends in CRLF and each finding is one line. The text also has the verdict
    // line, so it has one more line than there are findings. Advancing `at` past each match keeps
    // a match from being counted twice.
    size_t findings = 0, lines = 0;
    for (size_t at = 0; (at = json.out.find(R"J({"type":"finding")J", at)) != std::string::npos; ++at)
        ++findings;
    for (size_t at = 0; (at = text.out.find("\r\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(findings + 1, lines) << text.out;
}

// A multi-storage file is checked with the packages UF would run on the board: the group whose first package is
// for the board's storage; a package that group switches to is named, not checked; no group is an error.
TEST_F(CheckOnBoard, AMultiStorageFileIsCheckedWithTheGroupForTheBoard)
{
    const std::string boot = "boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x2000";
    for (const char *storage : {"FLASH", "SPINOR", "EMMC"}) {
        Package("0x20", storage, "0x2000@0x4000(boot)", {boot});
        std::filesystem::rename(m_dir.file("fw.img"), m_dir.file(std::string(storage) + ".pkg"));
    }
    // FLASH and SPINOR form one group, and the divider starts a second group holding EMMC. Only
    // the first package of each group decides which board it serves.
    RunResult packed = run_program({build_path("zentool-pack"), "storage", "-o", m_dir.file("multi.img"), "--package",
                                    "FLASH:flash=" + m_dir.file("FLASH.pkg"), "--package",
                                    "SPINOR:nor=" + m_dir.file("SPINOR.pkg"), "--divider", "--package",
                                    "EMMC:emmc=" + m_dir.file("EMMC.pkg")});
    ASSERT_EQ(packed.status, 0) << packed.err;
    struct Case {
        const char *board;
        int status;
        std::string tail;  // the last lines
    } cases[] = {
        {"storage=emmc,size=64M", 0,
         "ok: board has 0x20000 sectors, 2048-byte pages, chip code 0x20, storage EMMC\r\n"
         "ok: package emmc: every partition fits the board's flash\r\n"
         "ok: package emmc: UF places every write clear of the others, the table and the IDBlock\r\nCheck passed.\r\n"},
        {"storage=nand,size=32M", 0,
         "ok: package flash: every partition fits the board's flash\r\n"
         "ok: package flash: UF places every write clear of the others, the table and the IDBlock\r\n"
         "warning: package nor: package is for SPINOR; UF switches the board to it, so it is not checked here\r\n"
         "Check passed.\r\n"},
        {"storage=nor,size=16M", 255,
         "error: no package of the file is for the board's storage SPINOR\r\nCheck failed: 1 error.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.board);
        RunResult r = run({std::string("port=1-2,mode=loader,") + c.board + ",image=" + m_dir.file("board.img")},
                          "$Z CK multi.img");
        EXPECT_EQ(r.status, c.status) << r.out;
        // The size check comes first so that substr cannot be given a start past the end of a
        // short output.
        ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
        // A package checked on the board has UF's placement tried there too, which reads the flash ID.
        std::set<std::string> reads = {"1a", "1b", "2b", "aa"};
        // The flash ID read, opcode 01, happens only when a package was actually checked on the
        // board, which is every passing case here.
        if (c.status == 0)
            reads.insert("01");
        EXPECT_EQ(Opcodes(), reads) << read_file(trace());
    }
}
