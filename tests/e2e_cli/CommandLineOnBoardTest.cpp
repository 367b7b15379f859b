// The real zentool under zentool-vdev: argument errors never reach the board, handlers print
// byte for byte what they read, and the log records the dispatcher's steps.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

class CommandLineOnBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    RunResult run(const std::string &spec, const std::vector<std::string> &arguments, const std::string &input = "")
    {
        // The trace is removed before each run, so commands_on_wire() counts only this run's
        // commands.
        std::filesystem::remove(trace());
        std::vector<std::string> argv{build_path("zentool-vdev"), "--trace", trace(), "--device",
                                      spec + ",image=" + m_dir.file("board.img"), "--", zentool_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        options.stdinText = input;
        options.timeoutSeconds = 60;
        return run_program(argv, options);
    }

    // Several zentool runs against the same boards: SHELL runs under /bin/sh with $Z the binary.
    RunResult run_shell(const std::string &spec, const std::string &shell)
    {
        std::filesystem::remove(trace());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.env["Z"] = zentool_path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 60;
        return run_program({build_path("zentool-vdev"), "--trace", trace(), "--device", spec, "--", "/bin/sh", "-c",
                            shell},
                           options);
    }

    std::string trace() const { return m_dir.file("trace.txt"); }
    size_t commands_on_wire() const
    {
        std::string text = read_file(trace());
        size_t count = 0;
        // Each command block sent appears once as "cbw op=". The search restarts one past each
        // match.
        for (size_t at = text.find("cbw op="); at != std::string::npos; at = text.find("cbw op=", at + 1))
            ++count;
        return count;
    }
    std::string logs() const
    {
        std::string text;
        // HOME points at the temp directory, so the logs of every run in a test gather here and
        // are read back together.
        std::string dir = m_dir.path() + "/zentool/log";
        if (std::filesystem::is_directory(dir))
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                text += read_file(entry.path().string());
        return text;
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(CommandLineOnBoard, ArgumentErrorsNeverReachTheBoard)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"RD", "7"}, "Subcode is invalid,please check!"},
        {{"rd", "1", "2"}, "Parameter of [RD] command is invalid,please check help!"},
        {{"SSD", "11"}, "storage no is invalid,please check!"},
        {{"SN"}, "Parameter of [SN] command is invalid,please check help!"},
        {{"DB"}, "No found loader item from config!"},
        {{"UF"}, "No found firmware item from config!"},
        {{"RF", "x", "1"}, "Begin is invalid,please check!"},
        {{"RF", "1", "0x"}, "Length is invalid,please check!"},
        {{"WL", "1"}, "Parameter of [WL] command is invalid,please check help!"},
        {{"WL", "1", "-", "f"}, "Size is invalid,please check!"},
        {{"RL", "1", "\xc3\xa9"}, "Len is invalid,please check!"},
        {{"EL", "1"}, "Parameter of [EL] command is invalid,please check help!"},
        {{"EL", "1", "2x"}, "EraseCount is invalid,please check!"},
        {{"RCL"}, "Parameter of [RCL] command is invalid,please check help!"},
        {{"RUN", "1", "2", "z", "a", "b", "c"}, "Address of boot is invalid,please check!"},
        {{"DI"}, "Parameter of [DI] command is invalid,please check help!"},
        {{"H"}, "command is invalid,please press zentool -h to check usage!"},
    };
    for (const auto &c : cases) {
        // Each bad command line must exit 255 with only its message and send nothing to the board.
        RunResult result = run("port=1-2,mode=loader", c.args);
        EXPECT_EQ(result.status, 255) << c.args[0];
        EXPECT_EQ(result.out, std::string(c.message) + "\r\n") << c.args[0];
        EXPECT_EQ(commands_on_wire(), 0u) << c.args[0];
    }
    // Every one of them was a device command: each logged its way out.
    std::string log = logs();
    size_t outs = 0;
    for (size_t at = log.find("\tCommand mode out\r\n"); at != std::string::npos;
         at = log.find("\tCommand mode out\r\n", at + 1))
        ++outs;
    // The logs accumulate across the runs above, so each case adds exactly one "Command mode out"
    // line. Port 1-2 shows up as location ID 12.
    EXPECT_EQ(outs, std::size(cases));
    EXPECT_NE(log.find("\tCurrent Device Location ID:12\r\n"), std::string::npos);
}

TEST_F(CommandLineOnBoard, ReadOutsByteForByte)
{
    RunResult result = run("port=1-2,mode=loader,storage=emmc,size=32M,block_sectors=1024,page_sectors=4,"
                           "ecc_bits=24,access_time=40,lba_factor=8,cs_mask=0x03",
                           {"RFI"});
    EXPECT_EQ(result.status, 0) << result.err;
    // 32M is 0x10000 sectors, 1024-sector blocks are 512KB and 4-sector pages are 2KB. cs_mask
    // 0x03 lists chip selects 0 and 1.
    EXPECT_EQ(result.out, "Flash Info:\r\n\tFlash Size: 32MB,value=0x10000\r\n\tBlock Size: 512KB,value=1024\r\n"
                          "\tPage Size: 2KB,value=4\r\n\tECC Bits: 24\r\n\tAccess Time: 40\r\n"
                          "\tLBA Size: 8,value=208\r\n\tFlash CS: <0> <1> \r\n");

    result = run("port=1-2,mode=loader,capability=05 00 00 00 00 00 00 01", {"rcb"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Capability:05 00 00 00 00 00 00 01 \r\nDirect LBA:\tenabled\r\n"
                          "First 4m Access:\tenabled\r\nRead Com Log:\tenabled\r\n");

    result = run("port=1-2,mode=msc", {"TD"});
    EXPECT_EQ(result.status, 255);
    // In msc mode TD is refused before anything is sent, so no command reaches the wire.
    EXPECT_EQ(result.out, "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n");
    EXPECT_EQ(commands_on_wire(), 0u);
}

TEST_F(CommandLineOnBoard, StoragePromptReadsStandardInput)
{
    std::string board = m_dir.file("board.ini");
    // The board has two storage sections; the prompt marks the current one, EMMC, with (*). Input
    // 5 picks the SPINOR entry.
    write_file(board, "mode = loader\ncapability = 00 02\n[storage]\nstorage = emmc\nsize = 4M\n[storage]\n"
                      "storage = nor\nsize = 1M\nimage = " + m_dir.file("nor.img") + "\n");
    RunResult result = run("port=1-2,file=" + board, {"SSD"}, "5\n");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("No=2\tEMMC(*)\r\n"), std::string::npos);
    // 19 is the length of "Switch SPINOR ok." plus CRLF.
    EXPECT_EQ(result.out.substr(result.out.size() - 19), "Switch SPINOR ok.\r\n");

    // End of input quits without switching.
    result = run("port=1-2,file=" + board, {"SSD"});
    EXPECT_EQ(result.status, 255);
    // Without input, the output ends at the 34-character prompt with no newline, and the exit
    // status is 255.
    EXPECT_EQ(result.out.substr(result.out.size() - 34), "Input No to switch,Quit press <Q>:");
}

TEST_F(CommandLineOnBoard, EveryReadOutAndRawCommand)
{
    struct Case {
        std::string spec;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"mode=loader,flash_id=45 4D 4D 43 20", {"RID"}, 0, "Flash ID:45 4D 4D 43 20 \r\n"},
        {"mode=loader,chip_info=0A FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D", {"RCI"}, 0,
         "Chip Info: A FF 0 1 2 3 4 5 6 7 8 9 A B C D\r\n"},
        {"mode=loader,otp=51 58 00 00 00 00 00 00 33 35 36 38 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
         {"ROC"}, 0,
         "OTP Chip:\r\n\tChip Code: [33 35 36 38 ]\r\n\tLot ID: [00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ]\r\n"},
        {"mode=maskrom-loaded,capability=80,secure=yes", {"RSM"}, 0, "Device is in the Secure Mode.\r\n"},
        {"mode=loader", {"RSM"}, 255, "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n"},
        {"mode=loader", {"TD"}, 0, "Test Device OK.\r\n"},
        {"mode=loader,vendor_sn=ZT0001", {"RSN"}, 0, "sn is ZT0001.\r\n"},
        {"mode=loader", {"SN", "ZT0002"}, 0, "Write sn(ZT0002) OK.\r\n"},
        {"mode=maskrom-loaded,efuse=01 00 01", {"RF", "0", "3"}, 0,
         "     0 1 2 3 4 5 6 7 8 9 a b c d e f\r\n0000 1 0 1\r\n"},
        {"mode=loader,size=1M", {"EL", "0", "-1"}, 0,
         "Start to erase lba begin(0) count(800)...\r\nErase LBA (100%)\r\nErase LBA ok.\r\n"},
        {"mode=loader,lowformat=no", {"LF"}, 255, "Lower Format fail,no support!\r\n"},
        {"mode=loader,size=8M", {"PL"}, 255, "Reading partition info from device failed!\r\n"},
        {"mode=loader,capability=10,comlog=hello", {"RCL", m_dir.file("com.log")}, 0,
         "Reading com Log ok,save at " + m_dir.file("com.log") + "\r\n"},
        {"mode=loader", {"RD"}, 0, "Reset Device OK.\r\n"},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh board image, so one command's writes cannot affect the
        // next case.
        std::filesystem::remove(m_dir.file("board.img"));
        RunResult result = run("port=1-2," + c.spec, c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.spec;
        EXPECT_EQ(result.out, c.out) << c.args[0] << " " << c.spec;
    }
    // RCL saved the board's comlog text as the file's entire content.
    EXPECT_EQ(read_file(m_dir.file("com.log")), "hello");
}

TEST_F(CommandLineOnBoard, SwitchToUsb3AndLowerFormatTakeRealTime)
{
    RunResult result = run("port=1-2,mode=loader,capability=00 10", {"SU3"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "Switch usb3 ok.\r\n");
    std::string wire = read_file(trace());
    EXPECT_NE(wire.find("cbw op=bb"), std::string::npos);
    // SU3 sends opcode bb, and the board then reports a super-speed connection in the trace.
    EXPECT_NE(wire.find("speed=super"), std::string::npos) << wire;

    result = run("port=1-2,mode=loader,format_steps=2", {"LF"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - 25), "Lower Format Device OK.\r\n");
    // With format_steps=2, LF first prints its total and ends with the OK line, whose 25 bytes
    // include the CRLF.
    EXPECT_EQ(result.out.rfind("Lower Format Device,total(", 0), 0u);
}

TEST_F(CommandLineOnBoard, RawNandErasesItsWholeLbaViewAndSwitchingStorageChangesDirectLba)
{
    // EL 0 -1 takes the size the board reports: the LBA view, 0xC000 sectors of a 32M chip.
    RunResult result = run("port=1-2,mode=loader,storage=nand,size=32M", {"EL", "0", "-1"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The erase runs in two chunks, 0x8000 then 0x4000 sectors. 0x8000 / 0xC000 gives 66%, and the
    // escape codes move up and clear that line before 100% is printed.
    EXPECT_EQ(result.out, "Start to erase lba begin(0) count(c000)...\r\nErase LBA (66%)\r\n\x1b[1A\x1b[2K"
                          "Erase LBA (100%)\r\nErase LBA ok.\r\n");
    std::string wire = read_file(trace());
    EXPECT_NE(wire.find("cb=25000000800000400000"), std::string::npos) << wire;  // the last 0x4000 sectors
    // No command in the trace may carry status=1.
    EXPECT_EQ(wire.find("status=1"), std::string::npos) << wire;

    std::string board = m_dir.file("two.ini");
    write_file(board, "mode = loader\n[storage]\nstorage = nand\nsize = 32M\nimage = " + m_dir.file("n.img") +
                          "\n[storage]\nstorage = emmc\nsize = 8M\nimage = " + m_dir.file("e.img") + "\n");
    // RCB, a switch to storage 2 fed through stdin, and RCB again all run against the same board
    // in one shell.
    result = run_shell("port=1-2,file=" + board, "$Z RCB; echo 2 | $Z SSD; $Z RCB");
    EXPECT_EQ(result.status, 0) << result.out;
    size_t before = result.out.find("Capability:1A 1A 00 00 00 00 00 00 \r\n");
    size_t switched = result.out.find("Switch EMMC ok.\r\n");
    size_t after = result.out.find("Capability:1B 1A 00 00 00 00 00 00 \r\nDirect LBA:\tenabled\r\n");
    EXPECT_NE(before, std::string::npos) << result.out;
    EXPECT_NE(switched, std::string::npos) << result.out;
    EXPECT_NE(after, std::string::npos) << result.out;
    // The capability change must follow the switch: first byte 1A before, 1B with Direct LBA
    // enabled after.
    EXPECT_LT(before, switched);
    EXPECT_LT(switched, after);
}

namespace {

// A tmpfs of the given size mounted on a new directory for the life of the object; empty when the
// test may not mount (not root, or no mount rights in this container).
struct SmallFileSystem {
    std::string path;
    SmallFileSystem(const std::string &where, size_t bytes)
    {
        // The directory is created even when the mount fails; path stays empty in that case.
        std::filesystem::create_directory(where);
        std::string options = "size=" + std::to_string(bytes);
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0)
            path = where;
    }
    ~SmallFileSystem()
    {
        // Only a successful mount is undone.
        if (!path.empty())
            umount(path.c_str());
    }
};

std::string sector_pattern(size_t sectors)
{
    std::string data(sectors * 512, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i / 512 * 7 + i) & 0xFF);
    return data;
}

}  // namespace

// Reading to a full file system ends with the error, never with a complete-looking file or "100%".
TEST_F(CommandLineOnBoard, ReadOutsToAFullDeviceFail)
{
    struct Case {
        std::string spec;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"mode=loader,size=1M", {"RL", "0", "300", "/dev/full"},
         "Read LBA failed,err=28,can't write file: /dev/full\r\n"},
        {"mode=loader,size=1M", {"RL", "0", "1", "/dev/full"},
         "Read LBA failed,err=28,can't write file: /dev/full\r\n"},
        {"mode=maskrom-loaded,efuse=01 00 01", {"RF", "0", "3", "/dev/full"},
         "Read Efuse failed,err=28,can't write file: /dev/full\r\n"},
        {"mode=loader,capability=10,comlog=hello", {"RCL", "/dev/full"},
         "\x1b[30;41mRead Com Log failed,err=28,can't write file: /dev/full\x1b[37;40m\r\n"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(m_dir.file("board.img"));
        // Every write to /dev/full fails with err=28 (ENOSPC). The message names the file and the
        // log records the failed write.
        RunResult result = run("port=1-2," + c.spec, c.args);
        EXPECT_EQ(result.status, 255) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
        EXPECT_NE(logs().find("->Fail to write /dev/full,err=28\r\n"), std::string::npos) << c.args[0];
    }

    // 96 KiB is 192 sectors: room for a first 128-sector chunk (64 KiB) but not a second.
    SmallFileSystem full(m_dir.file("small"), 96 * 1024);
    if (full.path.empty())
        GTEST_SKIP() << "no right to mount a small file system";
    write_file(m_dir.file("board.img"), sector_pattern(2048));
    std::string output = full.path + "/out.bin";
    RunResult result = run("port=1-2,mode=loader,size=1M", {"RL", "0", "300", output});
    EXPECT_EQ(result.status, 255);
    // 128 of 300 sectors is 42.67%, printed as 42%, so the first chunk was written before the
    // failure.
    EXPECT_EQ(result.out, "Read LBA to file (42%)\r\nRead LBA failed,err=28,can't write file: " + output + "\r\n");
    // What reached the file is the board's data, and less than all of it.
    std::string written = read_file(output);
    EXPECT_GE(written.size(), 128u * 512);
    EXPECT_LT(written.size(), 300u * 512);
    // Whatever part was written must match the board's sectors from 0, with no padding or stray
    // bytes.
    EXPECT_TRUE(written == sector_pattern(300).substr(0, written.size()));
}

// WL and DI with the real binary: a sparse image at an LBA, then a parameter and the same image by name.
TEST_F(CommandLineOnBoard, WriteImagesWithWlAndDi)
{
    std::string raw(1024 * 1024, '\0');
    // Only the first 256 KiB is non-zero, so img2simg makes a sparse image whose zero tail must
    // still read back as zeros.
    for (size_t i = 0; i < 256 * 1024; ++i)
        raw[i] = static_cast<char>(i * 13);
    write_file(m_dir.file("data.raw"), raw);
    ASSERT_EQ(run_program({"/usr/bin/img2simg", m_dir.file("data.raw"), m_dir.file("data.simg")}).status, 0);
    RunResult result = run("port=1-2,mode=loader,storage=emmc,size=16M", {"WL", "0x800", "-1", m_dir.file("data.simg")});
    EXPECT_EQ(result.status, 0) << result.out;
    std::string board = read_file(m_dir.file("board.img"));
    // WL wrote at LBA 0x800, byte 0x800 × 512 = 1 MiB, so the whole unpacked image must sit there.
    EXPECT_TRUE(board.substr(0x800 * 512, raw.size()) == raw);

    write_file(m_dir.file("parameter.txt"),
               "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x2000(boot),-@0x4000(userdata:grow)\n");
    result = run("port=1-2,mode=loader,storage=emmc,size=16M",
                 {"DI", "-p", m_dir.file("parameter.txt"), "-userdata", m_dir.file("data.simg")});
    EXPECT_EQ(result.status, 0) << result.out;
    // DI places userdata at the table's 0x4000. The board must then begin with the "PARM"
    // parameter block and hold the image at byte 0x4000 × 512.
    EXPECT_NE(result.out.find("Download userdata start...(0x00004000)\r\n"), std::string::npos) << result.out;
    board = read_file(m_dir.file("board.img"));
    EXPECT_EQ(board.substr(0, 4), "PARM");
    EXPECT_TRUE(board.substr(0x4000 * 512, raw.size()) == raw);

    // A missing image file makes WL fail with 255.
    result = run("port=1-2,mode=loader,storage=emmc,size=16M", {"WL", "0", m_dir.file("missing.bin")});
    EXPECT_EQ(result.status, 255);
}
