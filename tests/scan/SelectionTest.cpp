// The dispatcher's device list and device choice, and the switch-device command, run in-process
// against virtual boards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../comm/VirtualBus.hpp"
#include "app/Dispatcher.hpp"
#include "base/BoardLock.hpp"
#include "scan/ScanCommands.hpp"
#include "support/CaptureStdout.hpp"

namespace {

// Escape sequences that frame every failure banner the dispatcher prints.
const std::string kBannerStart = "\x1b[30;41m";
const std::string kBannerEnd = "\x1b[37;40m\r\n";

class SelectionTest : public VirtualBus {
protected:
    struct Outcome {
        bool result;
        std::string out;
    };
    // Runs the dispatcher in-process as a command line would. The program name goes first, and
    // argv points into args' own strings, which live until the call returns. Stdout is captured
    // for comparison.
    Outcome Dispatch(std::vector<std::string> args)
    {
        args.insert(args.begin(), "zentool");
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        testsupport::CaptureStdout capture;
        bool result = dispatch_command(static_cast<int>(argv.size()), argv.data(), &scanner);
        return {result, capture.finish()};
    }
    // Boards whose trace shows a test-ready command.
    std::vector<std::string> TestedBoards()
    {
        std::vector<std::string> boards;
        // Each trace line starts with the board's port path, so every line carrying the test-ready
        // CBW names the board it was sent to.
        for (const std::string &line : Matching({" cbw op=00 "}))
            boards.push_back(line.substr(0, line.find(' ')));
        return boards;
    }
    // The third board's serial number, 12, equals the first board's location, so a test can check
    // which of the two a selector takes.
    void AddThree()
    {
        Add("port=1-2,mode=loader,storage=emmc,size=4M,serial=Alpha1");
        Add("port=1-3,mode=loader,storage=emmc,size=4M,serial=Bravo2");
        Add("port=1-4,mode=loader,storage=emmc,size=4M,serial=12");
    }
};

TEST_F(SelectionTest, SelectorChoosesByLocationThenSerial)
{
    AddThree();
    struct Case {
        std::vector<std::string> args;
        std::string board;
    };
    // Without -s the first listed board is used; -s and -S both select. A selector matches a
    // location ID before a serial number, serial numbers match without regard to case, and the
    // command name is accepted in either case.
    const Case cases[] = {
        {{"TD"}, "1-2"},
        {{"-s", "13", "TD"}, "1-3"},
        {{"-S", "14", "td"}, "1-4"},
        {{"-s", "bravo2", "TD"}, "1-3"},
        {{"-s", "ALPHA1", "TD"}, "1-2"},
        // "12" is a serial number too, but the board at location 0x12 comes first in the list.
        {{"-s", "12", "TD"}, "1-2"},
    };
    for (const Case &c : cases) {
        // Clearing the trace before each dispatch keeps TestedBoards to the command just run.
        usb.trace().clear();
        Outcome outcome = Dispatch(c.args);
        EXPECT_TRUE(outcome.result) << c.args[1];
        EXPECT_EQ(outcome.out, "Test Device OK.\r\n");
        EXPECT_EQ(TestedBoards(), std::vector<std::string>{c.board}) << c.args[1];
    }
}

// "usb:<bus>-<port>[.<port>...]" names the port path alone: the board whose serial number is another
// board's location is not taken for it, and a path written otherwise than the kernel writes it
// matches nobody.
TEST_F(SelectionTest, PortPathSelectorIsExact)
{
    AddThree();
    // A fourth board whose serial number is the text usb:1-2, so the path form must not fall back
    // to matching serial numbers.
    Add("port=2-1.3,mode=loader,storage=emmc,size=4M,serial=usb:1-2");
    struct Case {
        const char *selector;
        const char *board;  // nullptr: nobody
    } cases[] = {
        {"usb:1-4", "1-4"},     {"usb:1-2", "1-2"},   {"usb:2-1.3", "2-1.3"}, {"usb:1-9", nullptr},
        {"usb:01-2", nullptr},  {"usb:1-2.", nullptr}, {"usb:12", nullptr},    {"usb:2-1", nullptr},
        {"usb:", nullptr},      {"usb:1-2.3.4.5.6.7.8.9", nullptr},
        // Not the path form (the prefix is lower case): the plain selector, which matches serial numbers.
        {"USB:1-2", "2-1.3"},
    };
    // Only an exact kernel-form path matches. A leading zero, a trailing dot, a missing dash, a
    // prefix of a deeper path, an empty path or a path deeper than any board all match nobody.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selector);
        usb.trace().clear();
        Outcome outcome = Dispatch({"-s", c.selector, "TD"});
        // A failed selection prints only the no-specific-device banner and sends nothing to any
        // board.
        if (!c.board) {
            EXPECT_FALSE(outcome.result);
            EXPECT_EQ(outcome.out, kBannerStart + "No found specific qxusb device!" + kBannerEnd);
            EXPECT_TRUE(TestedBoards().empty());
            continue;
        }
        EXPECT_TRUE(outcome.result);
        EXPECT_EQ(outcome.out, "Test Device OK.\r\n");
        EXPECT_EQ(TestedBoards(), std::vector<std::string>{c.board});
    }
}

// A board another process runs a command on is refused before anything is sent to it, with a line
// naming the holder and the banner; once the holder is done the board is served again.
TEST_F(SelectionTest, BusyBoardIsRefused)
{
    AddThree();
    // The lock is taken from this process, so the refusal line is expected to name this test's own
    // process ID.
    BoardLock holder;
    ASSERT_EQ(holder.take("1-3"), BoardLock::Outcome::Taken);
    // The busy board is refused whether it is named by path, by location or by serial number.
    for (const char *selector : {"usb:1-3", "13", "Bravo2"}) {
        SCOPED_TRACE(selector);
        usb.trace().clear();
        Outcome busy = Dispatch({"-s", selector, "TD"});
        EXPECT_FALSE(busy.result);
        EXPECT_EQ(busy.out, "Board usb:1-3 is running a command in another zentool (process " +
                                std::to_string(getpid()) + ").\r\n" + kBannerStart +
                                "The board is busy,nothing was done!" + kBannerEnd);
        // No CBW of any kind reaches the busy board.
        EXPECT_TRUE(Matching({"1-3 cbw"}).empty());
    }
    // Once the lock is released, the same board is served normally.
    holder.release();
    Outcome served = Dispatch({"-s", "usb:1-3", "TD"});
    EXPECT_TRUE(served.result);
    EXPECT_EQ(TestedBoards(), std::vector<std::string>{"1-3"});
}

TEST_F(SelectionTest, SelectionFailuresPrintTheirBanners)
{
    // With no boards, a command fails with the plug-in banner, while the list command still
    // succeeds and prints a zero count.
    Outcome none = Dispatch({"TD"});
    EXPECT_FALSE(none.result);
    EXPECT_EQ(none.out, kBannerStart + "No found any qxusb device,please plug device in!" + kBannerEnd);
    Outcome list = Dispatch({"LD"});
    EXPECT_TRUE(list.result);
    EXPECT_EQ(list.out, "List of qxusb connected(0)\r\n");

    AddThree();
    usb.trace().clear();
    Outcome unknown = Dispatch({"-s", "Charlie3", "TD"});
    EXPECT_FALSE(unknown.result);
    EXPECT_EQ(unknown.out, kBannerStart + "No found specific qxusb device!" + kBannerEnd);
    EXPECT_TRUE(TestedBoards().empty());
    // A selector with no command after it is reported as an invalid command.
    Outcome missing = Dispatch({"-s", "13"});
    EXPECT_FALSE(missing.result);
    EXPECT_EQ(missing.out, kBannerStart + "Command is invalid,please check help!" + kBannerEnd);
}

TEST_F(SelectionTest, ListCommandPrintsEveryBoard)
{
    AddThree();
    Add("port=2-1,mode=maskrom,storage=emmc,size=4M");
    // The list command is accepted in lower case. The mask-ROM board at 2-1 lists with location 21
    // and an empty serial number.
    Outcome list = Dispatch({"ld"});
    EXPECT_TRUE(list.result);
    EXPECT_EQ(list.out, "List of qxusb connected(4)\r\n"
                        "DevNo=1\tVid=0x1209,Pid=0x110,LocationID=12\tMode=Loader\tSerialNo=Alpha1\r\n"
                        "DevNo=2\tVid=0x1209,Pid=0x110,LocationID=13\tMode=Loader\tSerialNo=Bravo2\r\n"
                        "DevNo=3\tVid=0x1209,Pid=0x110,LocationID=14\tMode=Loader\tSerialNo=12\r\n"
                        "DevNo=4\tVid=0x1209,Pid=0x110,LocationID=21\tMode=Maskrom\tSerialNo=\r\n");
}

TEST_F(SelectionTest, SwitchDeviceOutcomes)
{
    // One download-mode board, two mass-storage boards and one camera board. The board at 1-4
    // carries a fault so that its switch command fails.
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    Add("port=1-3,mode=msc,storage=emmc,size=4M,serial=MSC3");
    Add("port=1-4,mode=msc,storage=emmc,size=4M,serial=MSC4,fault=fail:0xff:1:1");
    Add("port=1-5,mode=camera,storage=emmc,size=4M,serial=CAM5");

    // A download-mode board is refused before any transfer, so the bus's transfer count is
    // unchanged.
    size_t before = usb.transferCount();
    Outcome refused = Dispatch({"-s", "12", "SD"});
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.out, kBannerStart + "The  Device did not support this operation!" + kBannerEnd);
    EXPECT_EQ(usb.transferCount(), before);

    Outcome failed = Dispatch({"-s", "14", "SD"});
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.out, "Switch Device Fail!\r\n");

    // Both the mass-storage board and the camera board switch successfully.
    for (const char *location : {"13", "15"}) {
        Outcome switched = Dispatch({"-s", location, "SD"});
        EXPECT_TRUE(switched.result) << location;
        EXPECT_EQ(switched.out, "Switch Device OK.\r\n");
    }
    // The handler does not wait; once the boards are back they list in download mode.
    usb.advanceMs(2000);
    Outcome list = Dispatch({"LD"});
    // After switching, each board keeps its location and serial number but lists as Loader with
    // the download PID.
    EXPECT_NE(list.out.find("\tVid=0x1209,Pid=0x110,LocationID=13\tMode=Loader\tSerialNo=MSC3\r\n"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("\tVid=0x1209,Pid=0x110,LocationID=15\tMode=Loader\tSerialNo=CAM5\r\n"), std::string::npos)
        << list.out;

    // A record with no device cannot be opened, so switch_device stops before sending anything and
    // prints why.
    STRUCT_QXUSB_DEVICE unopenable{};
    unopenable.usbType = QXUSB_MSC;
    testsupport::CaptureStdout capture;
    EXPECT_FALSE(switch_device(unopenable));
    EXPECT_EQ(capture.finish(), "Switch Device quit,Creating comm object failed!\r\n");
}

}  // namespace
