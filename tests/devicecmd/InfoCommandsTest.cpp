// Read-out and control commands against virtual boards, compared byte for byte.
#include <filesystem>

#include "devicecmd/DeviceBench.hpp"
#include "log/QXLog.hpp"

TEST(InfoCommands, FlashInformationRecord)
{
    // Each case's expected text follows from its spec: 64M is 0x20000 sectors of 512 bytes, 1024
    // block sectors make 512KB and 4 page sectors 2KB, and cs_mask 05 has bits 0 and 2 set,
    // printed as <0> <2>.
    struct Case {
        std::string storage;
        std::string expected;
    } cases[] = {
        {"storage=emmc,size=64M,block_sectors=1024,page_sectors=4,ecc_bits=16,access_time=40,lba_factor=4,cs_mask=05",
         "Flash Info:\r\n\tFlash Size: 64MB,value=0x20000\r\n\tBlock Size: 512KB,value=1024\r\n"
         "\tPage Size: 2KB,value=4\r\n\tECC Bits: 16\r\n\tAccess Time: 40\r\n\tLBA Size: 4,value=204\r\n"
         "\tFlash CS: <0> <2> \r\n"},
        {"storage=emmc,size=8M,block_sectors=512,page_sectors=8,ecc_bits=0,access_time=32,cs_mask=0x0b",
         "Flash Info:\r\n\tFlash Size: 8MB,value=0x4000\r\n\tBlock Size: 256KB,value=512\r\n"
         "\tPage Size: 4KB,value=8\r\n\tECC Bits: 0\r\n\tAccess Time: 32\r\n\tLBA Size: 1\r\n"
         "\tFlash CS: <0> <1> <3> \r\n"},
    };
    // The second case has no lba_factor, so its LBA line has no value field; its 8M gives 0x4000
    // sectors and cs_mask 0x0b gives bits 0, 1 and 3. A fresh bench per case keeps one board per
    // run.
    for (const auto &c : cases) {
        DeviceBench bench;
        bench.add("port=1-2,mode=loader," + c.storage);
        // The word is given in lower case and still succeeds; the upper-case RFI appears among the
        // mode refusals further down.
        CommandOutcome outcome = bench.run({"rfi"});
        EXPECT_TRUE(outcome.result);
        EXPECT_EQ(outcome.out, c.expected);
    }
}

TEST(InfoCommands, IdentityReadOuts)
{
    DeviceBench bench;
    // The OTP bytes are a two-byte tag and six more bytes, then four chip-code bytes from offset 8
    // and sixteen lot-ID bytes from offset 12, which is what the ROC expectation below prints.
    bench.add("port=1-2,mode=loader,storage=emmc,size=16M,flash_id=45 4D 4D 43 20,"
              "chip_info=0A FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D,"
              "otp=51 58 00 00 00 00 00 00 33 35 36 38 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    struct Case {
        const char *word;
        std::string expected;
    } cases[] = {
        {"RID", "Flash ID:45 4D 4D 43 20 \r\n"},
        {"RCI", "Chip Info: A FF 0 1 2 3 4 5 6 7 8 9 A B C D\r\n"},
        {"ROC", "OTP Chip:\r\n\tChip Code: [33 35 36 38 ]\r\n"
                "\tLot ID: [00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ]\r\n"},
        {"td", "Test Device OK.\r\n"},
    };
    // All four words run in turn against the one board added above. Chip Info prints each byte in
    // hex without zero padding and with no space before the line end, unlike Flash ID.
    for (const auto &c : cases) {
        CommandOutcome outcome = bench.run({c.word});
        EXPECT_TRUE(outcome.result) << c.word;
        EXPECT_EQ(outcome.out, c.expected) << c.word;
    }
}

TEST(InfoCommands, OtpTagMustBeQX)
{
    DeviceBench bench;
    // Only the second tag byte differs from the 51 58 that IdentityReadOuts accepts, so ROC fails
    // on the tag alone.
    bench.add("port=1-2,mode=loader,otp=51 59 01");
    CommandOutcome outcome = bench.run({"ROC"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "OTP chip tag Invalid!\r\n");
}

TEST(InfoCommands, CapabilityLines)
{
    struct Case {
        const char *bytes;
        std::string lines;
    } cases[] = {
        {"05 00 00 00 00 00 00 00",
         "Direct LBA:\tenabled\r\nFirst 4m Access:\tenabled\r\nRead Com Log:\tenabled\r\n"},
        {"10 00", "Read Com Log:\tenabled\r\nRead Secure Mode:\tenabled\r\n"},
        {"20 00", "Read IDB Config:\tenabled\r\n"},
        {"40 1F 01 02 03 04 05 06",
         "Read Secure Mode:\tenabled\r\nNew IDB:\tenabled\r\nSwitch Storage:\tenabled\r\nLBA Parity:\tenabled\r\n"
         "Read OTP Chip:\tenabled\r\nSwitch USB3:\tenabled\r\n"},
        {"00 00", ""},
    };
    for (const auto &c : cases) {
        DeviceBench bench;
        bench.add(std::string("port=1-2,mode=loader,capability=") + c.bytes);
        CommandOutcome outcome = bench.run({"RCB"});
        EXPECT_TRUE(outcome.result);
        // Starting from eight zeros means a spec with fewer bytes leaves the unread fields at
        // zero: "10 00" yields the heading Capability:10 00 00 00 00 00 00 00 followed by a space
        // and CRLF.
        std::vector<unsigned> bytes(8, 0);
        sscanf(c.bytes, "%x %x %x %x %x %x %x %x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5],
               &bytes[6], &bytes[7]);
        char head[64];
        // The heading is 37 characters plus the terminator, well inside the 64-byte buffer.
        snprintf(head, sizeof(head), "Capability:%02X %02X %02X %02X %02X %02X %02X %02X \r\n", bytes[0], bytes[1],
                 bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
        // A spec of all zeros expects the heading alone, with no feature lines after it.
        EXPECT_EQ(outcome.out, head + c.lines) << c.bytes;
    }
}

TEST(InfoCommands, SecureModeOnlyInMaskRom)
{
    struct Case {
        std::string spec;
        bool result;
        std::string out;
    } cases[] = {
        {"mode=maskrom-loaded,capability=80,secure=yes", true, "Device is in the Secure Mode.\r\n"},
        {"mode=maskrom-loaded,capability=80,secure=no", true, "Device is in the Normal Mode.\r\n"},
        {"mode=maskrom-loaded,capability=00", false, "Device did not support to read secure mode!\r\n"},
        {"mode=loader,capability=80", false, kRefused},
    };
    // RSM answers only in maskrom-loaded mode with capability byte 80, where the secure flag picks
    // the text. A zero capability fails with its own message, and loader mode is refused even with
    // the bit set.
    for (const auto &c : cases) {
        DeviceBench bench;
        bench.add("port=1-2," + c.spec);
        CommandOutcome outcome = bench.run({"RSM"});
        EXPECT_EQ(outcome.result, c.result) << c.spec;
        EXPECT_EQ(outcome.out, c.out) << c.spec;
    }
}

TEST(InfoCommands, ModeRefusalsSendNothing)
{
    struct Case {
        const char *mode;
        std::vector<std::string> words;
    } cases[] = {
        {"msc", {"TD"}}, {"msc", {"RFI"}}, {"camera", {"RCB"}}, {"loader", {"RF", "0", "16"}},
        {"maskrom", {"LF"}}, {"msc", {"RL", "0", "1"}}, {"msc", {"EL", "0", "1"}}, {"msc", {"PL"}},
        {"msc", {"SN", "x"}}, {"msc", {"RCL", "/tmp/x"}}, {"msc", {"SU3"}}, {"msc", {"SSD"}},
    };
    // Each word list is given in a mode that refuses it; elsewhere RF succeeds in maskrom-loaded
    // and LF in loader, so the refusal comes from the mode. A command count of zero shows nothing
    // reached the board.
    for (const auto &c : cases) {
        DeviceBench bench;
        bench.add(std::string("port=1-2,mode=") + c.mode);
        CommandOutcome outcome = bench.run(c.words);
        EXPECT_FALSE(outcome.result) << c.words[0];
        EXPECT_EQ(outcome.out, kRefused) << c.words[0];
        EXPECT_EQ(bench.commandCount(), 0u) << c.words[0];
    }
}

TEST(InfoCommands, ResetComesBackAsTheSubcodeSays)
{
    DeviceBench bench;
    // The returned reference lets the test read the board's mode after the reset.
    vdev::Board &board = bench.add("port=1-2,mode=loader");
    // Subcode 3 is the one that sends this loader-mode board back to MaskRom.
    CommandOutcome outcome = bench.run({"RD", "3"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Reset Device OK.\r\n");
    // The bench clock is virtual; moving it 5000 ms gives the board time to come back before its
    // mode is read.
    bench.usb.advanceMs(5000);
    EXPECT_EQ(board.mode(), vdev::BoardMode::MaskRom);
    // The reset itself goes out as one command traced under ff.
    EXPECT_EQ(bench.commands("ff").size(), 1u);
}

TEST(InfoCommands, LowerFormatFollowsTheBusyDevice)
{
    DeviceBench bench;
    // With format_steps=3 there are three progress lines. The first is printed plainly and the
    // next two each follow the up-and-erase sequence, hence the two rewrites counted below.
    bench.add("port=1-2,mode=loader,format_steps=3");
    CommandOutcome outcome = bench.run({"LF"});
    EXPECT_TRUE(outcome.result);
    // Cursor up one line, then erase that line.
    const std::string up = "\x1b[1A\x1b[2K";
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - std::string("Lower Format Device OK.\r\n").size()),
              "Lower Format Device OK.\r\n");
    // rfind from position 0 can only match at the start, so this checks that the output begins
    // with the progress line.
    EXPECT_EQ(outcome.out.rfind("Lower Format Device,total(", 0), 0u);
    // One line printed, then rewritten in place for every later busy answer.
    size_t rewrites = 0;
    // Searching again from at + 1 counts every occurrence exactly once.
    for (size_t at = outcome.out.find(up); at != std::string::npos; at = outcome.out.find(up, at + 1))
        ++rewrites;
    EXPECT_EQ(rewrites, 2u) << outcome.out;

    DeviceBench unsupported;
    // A board without lower-format support fails with a message of its own.
    unsupported.add("port=1-2,mode=loader,lowformat=no");
    outcome = unsupported.run({"LF"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Lower Format fail,no support!\r\n");
}

// LF gives up on a format whose progress stands still for a minute; one that advances runs on.
TEST(InfoCommands, LowerFormatEndsWhenTheProgressStandsStill)
{
    struct Case {
        const char *spec;
        bool result;
        // The whole seconds of virtual time the command is expected to take.
        int64_t seconds;
        const char *tail;
    } cases[] = {
        {"format_steps=4,fault=stuck:100000:2", false, 62, "Lower Format Device,total(100),current(50)\r\nLower Format fail!\r\n"},
        {"format_steps=90", true, 90, "Lower Format Device,total(90),current(89)\r\nLower Format Device OK.\r\n"},
    };
    for (const Case &c : cases) {
        DeviceBench bench;
        bench.add(std::string("port=1-2,mode=loader,") + c.spec);
        testsupport::TempDir logDir;
        CQXLog log(logDir.path(), "", true);
        // Each case logs into its own temporary directory, registered as the process log so the
        // stall error can be read back below.
        set_process_log(&log);
        // Elapsed time is measured on the bench's virtual clock, not the wall clock.
        int64_t start = bench.usb.nowMs();
        CommandOutcome outcome = bench.run({"LF"});
        EXPECT_EQ(outcome.result, c.result) << c.spec;
        // The integer division yields whole seconds. The stuck case ends after 62 seconds and the
        // 90-step case after 90; that is longer than the 60-second limit, so the limit applies to
        // progress standing still, not to total time.
        EXPECT_EQ((bench.usb.nowMs() - start) / 1000, c.seconds) << c.spec;
        const std::string tail = c.tail;
        // This guards the substr below, whose start position would underflow if the output were
        // shorter than the tail.
        ASSERT_GE(outcome.out.size(), tail.size());
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail) << c.spec;
        std::string logged;
        // The test does not fix the log file's name, so every file in the directory is read and
        // joined.
        for (const auto &entry : std::filesystem::directory_iterator(logDir.path()))
            logged += testsupport::read_file(entry.path().string());
        // The stall message must be logged exactly when the case expects failure.
        EXPECT_EQ(logged.find("Error:lower_format->Device busy without progress for 60 seconds,total(100),current(50)") !=
                      std::string::npos,
                  !c.result)
            << logged;
    }
}

// RP clears the halts of the pipes it names; a number outside 0-2 is refused before the device.
TEST(InfoCommands, ResetPipeClearsTheNamedPipes)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> cleared;
    } cases[] = {
        {{"RP"}, {"clear-halt ep=81", "clear-halt ep=01"}},
        {{"RP", "0"}, {"clear-halt ep=81"}},
        {{"RP", "1"}, {"clear-halt ep=01"}},
    };
    // Without a number, RP clears endpoint 81 and then 01; 0 names 81 alone and 1 names 01 alone.
    for (const Case &c : cases) {
        DeviceBench bench;
        bench.add("port=1-2,mode=loader");
        // Opening the transport clears both halts already; count only what RP itself sends.
        size_t opening = 2;
        CommandOutcome outcome = bench.run(c.words);
        EXPECT_TRUE(outcome.result) << c.words.size();
        EXPECT_EQ(outcome.out, "Reset Pipe OK.\r\n");
        std::vector<std::string> cleared = bench.usb.trace().matching({"clear-halt"});
        // RP's own entries follow the two from opening, so they are checked in order from index
        // opening on.
        ASSERT_EQ(cleared.size(), opening + c.cleared.size());
        for (size_t i = 0; i < c.cleared.size(); ++i)
            EXPECT_NE(cleared[opening + i].find(c.cleared[i]), std::string::npos) << cleared[opening + i];
    }

    DeviceBench refused;
    refused.add("port=1-2,mode=msc");
    CommandOutcome outcome = refused.run({"RP"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, kRefused);
    // In msc mode not even the opening clears appear, so the refusal comes before the transport is
    // opened.
    EXPECT_TRUE(refused.usb.trace().matching({"clear-halt"}).empty());
}

TEST(InfoCommands, SwitchToUsb3AcrossReenumeration)
{
    DeviceBench bench;
    // The second capability byte 10 is what lets SU3 proceed; the board below with 00 00 fails.
    vdev::Board &board = bench.add("port=1-2,mode=loader,capability=00 10");
    CommandOutcome outcome = bench.run({"SU3"});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(outcome.out, "Switch usb3 ok.\r\n");
    EXPECT_EQ(board.speed(), vdev::BusSpeed::Super);
    // The switch itself is one command traced under bb.
    EXPECT_EQ(bench.commands("bb").size(), 1u);
    // No device reference outlives the command.
    EXPECT_EQ(bench.usb.liveDeviceCount(), 0u);

    // Now at super speed: answered at once.
    outcome = bench.run({"SU3"});
    // The second SU3 finds the board at super speed already and succeeds with a different message.
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Current device is usb3.\r\n");

    DeviceBench without;
    without.add("port=1-2,mode=loader,capability=00 00");
    // The colour escape sequences around the message are part of the compared console text.
    outcome = without.run({"SU3"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out,
              "\x1b[30;41mdevice doesn't have the feature,please do rcb command firstly\x1b[37;40m\r\n");
}
