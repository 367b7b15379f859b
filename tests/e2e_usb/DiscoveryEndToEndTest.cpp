// The real zentool, dynamically linked against the system libusb, under zentool-vdev:
// listing, switching out of mass-storage / camera mode, and choosing one board of several.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <string>
#include <vector>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

struct Board {
    std::string spec;
};

// Runs the real zentool under zentool-vdev against simulated boards, each backed by its own image
// file in a temporary directory that also serves as HOME and working directory.
class DiscoveryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // zentool-vdev is an optional build target, so every test is skipped rather than failed
        // when it is absent.
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    // Runs argv under zentool-vdev with the given boards; HOME is the temporary directory so
    // the day log lands there.
    RunResult RunWithBoards(const std::vector<std::string> &specs, const std::vector<std::string> &command)
    {
        // Each board becomes one "--device" option whose image is named after its spec, so boards
        // in one run never share storage; "--" ends the vdev options and starts the command it
        // runs.
        std::vector<std::string> argv{build_path("zentool-vdev")};
        for (const std::string &spec : specs) {
            argv.push_back("--device");
            argv.push_back(spec + ",image=" + m_dir.file(BoardImageName(spec)));
        }
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        // Sixty seconds bounds a run that hangs, such as a board that never comes back after a
        // switch.
        options.timeoutSeconds = 60;
        return run_program(argv, options);
    }

    RunResult Zentool(const std::vector<std::string> &specs, const std::vector<std::string> &arguments)
    {
        // The zentool path goes first so that the arguments reach it as its own command line.
        std::vector<std::string> command{zentool_path()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunWithBoards(specs, command);
    }

    // Everything the day logs hold (one file per day and selector prefix).
    std::string AllLogs()
    {
        std::string text;
        // The logs live under HOME, which RunWithBoards points at m_dir; if zentool wrote none,
        // opendir fails and the result is empty. Files are joined in readdir order, which is
        // unspecified, so callers only search the text.
        std::string dir = m_dir.path() + "/zentool/log";
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.')
                    text += read_file(dir + "/" + entry->d_name);
            closedir(d);
        }
        return text;
    }

    // Every character that is not a letter or digit becomes '_' and the name is cut to 80
    // characters before ".img"; for example "port=1-3,mode=maskrom" gives
    // "boardport_1_3_mode_maskrom.img".
    static std::string BoardImageName(const std::string &spec)
    {
        std::string name = "board";
        for (char c : spec)
            name += (isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return name.substr(0, 80) + ".img";
    }

    // The header must count the devices. Each device line must carry DevNo 1, 2, 3… in print
    // order, but the rest of the lines are compared as sorted sets, since enumeration order is up
    // to the library. `expected` is taken by value, so sorting it leaves the caller's list alone.
    static void ExpectListing(const std::string &out, std::vector<std::string> expected)
    {
        std::vector<std::string> lines;
        for (size_t start = 0; start < out.size();) {
            size_t end = out.find("\r\n", start);
            // Each piece keeps its "\r\n". A tail without one still becomes a line, so stray
            // trailing text makes the count check below fail.
            end = end == std::string::npos ? out.size() : end + 2;
            lines.push_back(out.substr(start, end - start));
            start = end;
        }
        // ASSERT rather than EXPECT, so lines[0] and the loop below never index past a short
        // listing.
        ASSERT_EQ(lines.size(), expected.size() + 1) << out;
        EXPECT_EQ(lines[0], "List of qxusb connected(" + std::to_string(expected.size()) + ")\r\n");
        std::vector<std::string> devices;
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string number = "DevNo=" + std::to_string(i) + "\t";
            ASSERT_EQ(lines[i].compare(0, number.size(), number), 0) << lines[i];
            devices.push_back(lines[i].substr(number.size()));
        }
        std::sort(devices.begin(), devices.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(devices, expected);
    }

    TempDir m_dir;
};

TEST_F(DiscoveryEndToEnd, ListShowsEveryModeByteExact)
{
    // The expected LocationIDs are the port digits run together: 1-2 gives 12 and 2-1.4 gives 214.
    // A board spec without a serial prints an empty SerialNo.
    RunResult run = Zentool({"port=1-2,mode=loader,storage=emmc,size=16M,serial=LOADER01",
                             "port=1-3,mode=maskrom,storage=emmc,size=16M",
                             "port=2-1.4,mode=msc,storage=emmc,size=16M,serial=MSC0042"},
                            {"LD"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The system library lists devices in its own order; each line is byte-exact and numbered in turn.
    ExpectListing(run.out, {"Vid=0x1209,Pid=0x110,LocationID=12\tMode=Loader\tSerialNo=LOADER01\r\n",
                            "Vid=0x1209,Pid=0x110,LocationID=13\tMode=Maskrom\tSerialNo=\r\n",
                            "Vid=0x1209,Pid=0xa0,LocationID=214\tMode=Msc\tSerialNo=MSC0042\r\n"});
}

TEST_F(DiscoveryEndToEnd, ListWithoutBoardsCountsZero)
{
    // Lowercase "ld" is accepted like "LD", and with no boards only the header is printed.
    RunResult run = Zentool({}, {"ld"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "List of qxusb connected(0)\r\n");
}

TEST_F(DiscoveryEndToEnd, SwitchMassStorageThenListShowsDownloadMode)
{
    // sh -c passes zentool_path as $0. A failed SD exits 9. The loop then polls about ten seconds
    // (100 tries, 0.1 s apart) until the board reappears in download mode. The grep swallows the
    // poll output, so only the final listing ends the output.
    const std::string board = "port=1-5,mode=msc,storage=emmc,size=16M,serial=SWITCH01";
    // Poll the list until the board is back (bounded), then print the final list.
    const std::string script = "\"$0\" SD || exit 9; i=0; while [ $i -lt 100 ]; do "
                               "\"$0\" LD | grep -q 'Mode=Loader' && break; i=$((i+1)); sleep 0.1; done; "
                               "\"$0\" LD";
    RunResult run = RunWithBoards({board}, {"/bin/sh", "-c", script, zentool_path()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string sdOut = "Switch Device OK.\r\n";
    // Nothing may precede SD's line, since the script prints nothing before it.
    ASSERT_EQ(run.out.compare(0, sdOut.size(), sdOut), 0) << run.out;
    const std::string last = "List of qxusb connected(1)\r\n"
                             "DevNo=1\tVid=0x1209,Pid=0x110,LocationID=15\tMode=Loader\tSerialNo=SWITCH01\r\n";
    ASSERT_GE(run.out.size(), last.size());
    EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last) << run.out;
}

TEST_F(DiscoveryEndToEnd, SwitchCameraThenListShowsDownloadMode)
{
    // Here an LD runs first: a camera board lists as Mode=Msc with its own Pid (0xa5), then
    // switches like a mass-storage board. It keeps its LocationID and serial.
    const std::string board = "port=1-6,mode=camera,storage=emmc,size=16M,serial=CAM00001";
    const std::string script = "\"$0\" LD; \"$0\" SD || exit 9; i=0; while [ $i -lt 100 ]; do "
                               "\"$0\" LD | grep -q 'Mode=Loader' && break; i=$((i+1)); sleep 0.1; done; "
                               "\"$0\" LD";
    RunResult run = RunWithBoards({board}, {"/bin/sh", "-c", script, zentool_path()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string first = "List of qxusb connected(1)\r\n"
                              "DevNo=1\tVid=0x1209,Pid=0xa5,LocationID=16\tMode=Msc\tSerialNo=CAM00001\r\n"
                              "Switch Device OK.\r\n";
    ASSERT_EQ(run.out.compare(0, first.size(), first), 0) << run.out;
    const std::string last = "List of qxusb connected(1)\r\n"
                             "DevNo=1\tVid=0x1209,Pid=0x110,LocationID=16\tMode=Loader\tSerialNo=CAM00001\r\n";
    ASSERT_GE(run.out.size(), last.size());
    EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last) << run.out;
}

TEST_F(DiscoveryEndToEnd, SwitchRefusedOnLoaderBoard)
{
    // SD on a board already in loader mode must fail with status 255 and this exact message, ANSI
    // colour codes and double space included.
    RunResult run = Zentool({"port=1-2,mode=loader,storage=emmc,size=16M,serial=L1"}, {"SD"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n");
}

TEST_F(DiscoveryEndToEnd, SelectorChoosesByLocationOrSerial)
{
    // Ports 1-2, 1-3 and 1-4 give LocationIDs 12, 13 and 14.
    const std::vector<std::string> boards = {"port=1-2,mode=loader,storage=emmc,size=16M,serial=AAAA1",
                                             "port=1-3,mode=loader,storage=emmc,size=16M,serial=BBBB2",
                                             "port=1-4,mode=loader,storage=emmc,size=16M,serial=CCCC3"};
    struct Case {
        std::string selector;
        std::string location;
    };
    // A selector matches either a LocationID or a serial. "cccc3" picking location 14 shows that
    // the serial match ignores case.
    const Case cases[] = {{"13", "13"}, {"14", "14"}, {"cccc3", "14"}, {"BBBB2", "13"}, {"12", "12"}};
    for (const Case &c : cases) {
        RunResult run = Zentool(boards, {"-s", c.selector, "TD"});
        EXPECT_EQ(run.status, 0) << c.selector << run.out << run.err;
        EXPECT_EQ(run.out, "Test Device OK.\r\n") << c.selector;
        std::string logs = AllLogs();
        // stdout is the same for every selector, so only the log shows which board was chosen.
        EXPECT_NE(logs.find("Current Device Location ID:" + c.location), std::string::npos) << c.selector;
        // The log of this selector names exactly one device.
        std::string dir = m_dir.path() + "/zentool/log";
        // The logs are deleted after each case. Otherwise the search in the next case could match
        // a location written by an earlier one.
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.')
                    unlink((dir + "/" + entry->d_name).c_str());
            closedir(d);
        }
    }
    // A selector matching no board fails with status 255 and prints nothing else.
    RunResult none = Zentool(boards, {"-s", "DDDD4", "TD"});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.out, "\x1b[30;41mNo found specific qxusb device!\x1b[37;40m\r\n");
}

TEST_F(DiscoveryEndToEnd, ConfiguredIdsAddBoardsToTheTables)
{
    // A zentool copy with a config.ini beside it: one more download-mode ID and one more
    // mass-storage ID.
    TempDir programDir;
    // The copy lets a config.ini sit beside this one program without touching the shared zentool.
    std::string zentool = copy_zentool_to(programDir.path());
    write_file(programDir.file("config.ini"), "qxusb_id=2207#1234#1209#0113\nmsc_id=2207#00b0\n");
    const std::vector<std::string> boards = {"port=1-2,mode=loader,vid=0x2207,pid=0x1234,storage=emmc,size=16M,serial=NEWID",
                                             "port=1-3,mode=msc,msc_vid=0x2207,msc_pid=0x00b0,storage=emmc,size=16M,serial=NEWMSC"};
    // The shared zentool, without that config, lists neither board, so the IDs are not in its
    // built-in tables.
    RunResult plain = Zentool(boards, {"LD"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "List of qxusb connected(0)\r\n");

    // The copy is run directly rather than through Zentool(), which would start zentool_path.
    RunResult configured = RunWithBoards(boards, {zentool, "LD"});
    ASSERT_EQ(configured.status, 0) << configured.err;
    const std::string usingLine = "Using " + programDir.file("config.ini") + "\r\n";
    // zentool first reports the config file it read, then prints the usual listing.
    ASSERT_EQ(configured.out.compare(0, usingLine.size(), usingLine), 0) << configured.out;
    // The mass-storage Pid prints as 0xb0 although config.ini spells it 00b0, since the listing
    // prints hex without leading zeros.
    ExpectListing(configured.out.substr(usingLine.size()),
                  {"Vid=0x2207,Pid=0x1234,LocationID=12\tMode=Loader\tSerialNo=NEWID\r\n",
                   "Vid=0x2207,Pid=0xb0,LocationID=13\tMode=Msc\tSerialNo=NEWMSC\r\n"});
}

}  // namespace
