// The transport's log lines, byte for byte (after the time stamp).
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include "VirtualBus.hpp"
#include "comm/QXUsbComm.hpp"
#include "log/QXLog.hpp"

namespace {

// Fixture that pairs the virtual bus with a real CQXLog writing into a temporary directory, so
// each test can read back exactly what the transport logged.
class TransportLogTest : public VirtualBus {
protected:
    // The log gets the temp directory as its folder; this works only because logDir is declared
    // before log, so it is built first.
    TransportLogTest() : log(logDir.path(), "", true) {}

    // Messages of every log line so far, without the stamp, and forgets them.
    std::vector<std::string> TakeMessages()
    {
        std::vector<std::string> messages;
        // If the directory cannot be opened the result is simply empty, which would make the line
        // expectations fail rather than crash.
        if (DIR *d = opendir(logDir.path().c_str())) {
            while (dirent *entry = readdir(d)) {
                // Skips "." and ".." as well as any hidden file.
                if (entry->d_name[0] == '.')
                    continue;
                std::string path = logDir.file(entry->d_name);
                std::string text = testsupport::read_file(path);
                // Deleting each file after reading it is what makes the next call return only
                // lines written since this one.
                unlink(path.c_str());
                for (size_t start = 0; start < text.size();) {
                    // Lines end in CRLF; a last piece without one is still taken, and text ending
                    // in CRLF gives no empty trailing entry ("a\r\nb" and "a\r\nb\r\n" both give
                    // "a", "b").
                    size_t end = text.find("\r\n", start);
                    if (end == std::string::npos)
                        end = text.size();
                    std::string line = text.substr(start, end - start);
                    // The stamp ends at the first space-tab pair; a line without that pair is kept
                    // whole.
                    size_t tab = line.find(" \t");
                    messages.push_back(tab == std::string::npos ? line : line.substr(tab + 2));
                    // Skipping two bytes passes the CRLF; when no CRLF was found, end is the text
                    // size and start then passes it, ending the loop.
                    start = end + 2;
                }
            }
            closedir(d);
        }
        return messages;
    }

    // Must stay declared before log: members are built in declaration order and the log's
    // constructor reads this path.
    testsupport::TempDir logDir;
    CQXLog log;
};

TEST_F(TransportLogTest, OpeningLogsInterfacesAndFailures)
{
    Add("port=1-2,mode=msc,storage=emmc,size=4M");
    // 0x12 is the location the scanner gives the board on port 1-2.
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    {
        bool ok = false;
        // The inner scope destroys the transport before TakeMessages, so every line it writes,
        // including on close, is already in the file.
        CQXUsbComm comm(record, &log, ok);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"Info:InitializeUsb-->device has 1 interface",
                                                        "Info:class=08,sub=06,prot=50"}));
    // The same record relabelled as loader finds no matching interface, so the open fails after
    // logging interface -1 and zero endpoints.
    record.usbType = QXUSB_LOADER;
    {
        bool ok = true;
        CQXUsbComm comm(record, &log, ok);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(TakeMessages(),
              (std::vector<std::string>{"Info:InitializeUsb-->device has 1 interface", "Info:class=08,sub=06,prot=50",
                                        "Info:InitializeUsb-->out,interface=-1,bulkin=00,bulkout=00"}));
    // A zeroed record has no device at all: the constructor logs one error and nothing about
    // interfaces.
    STRUCT_QXUSB_DEVICE none{};
    {
        bool ok = true;
        CQXUsbComm comm(none, &log, ok);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Error:InitializeUsb-->device is null"});
}

TEST_F(TransportLogTest, RefusedCommandsNameThemselves)
{
    Add("port=1-2,mode=msc,storage=emmc,size=4M");
    bool ok = false;
    CQXUsbComm comm(Record(0x12), &log, ok);
    ASSERT_TRUE(ok);
    // Return values are not checked here; each refused command is expected to leave exactly one
    // line naming itself.
    uint8_t buffer[1024] = {0};
    uint32_t total = 0, current = 0;
    comm.QXU_TestDeviceReady(&total, &current);
    comm.QXU_TestBadBlock(0, 0, 1, buffer);
    comm.QXU_ReadSector(0, 1, buffer);
    comm.QXU_WriteSector(0, 1, buffer);
    comm.QXU_EraseBlock(0, 0, 1, 0x06);
    comm.QXU_ReadLBA(0, 1, buffer);
    comm.QXU_WriteLBA(0, 1, buffer);
    comm.QXU_ReadFlashInfo(buffer);
    comm.QXU_ReadChipInfo(buffer);
    comm.QXU_WriteNewEfuse(0, 1, buffer, 1);
    comm.QXU_ReadNewEfuse(0, 1, buffer, 1);
    comm.QXU_EraseLBA(0, 1);
    comm.QXU_ReadComData(buffer, 1);
    comm.QXU_SwitchStorage(0);
    comm.QXU_ReadStorageList(buffer);
    comm.QXU_ReadOtpChip(buffer);
    comm.QXU_ReadCapability(buffer);
    comm.QXU_ResetDevice(0);
    comm.QXU_ReadFlashID(buffer);
    comm.QXU_WriteSDRam(1, buffer);
    comm.QXU_RunSDRam();
    comm.QXU_SwitchUsb3("1");
    comm.QXU_ResetPipe(2);
    comm.QXU_DeviceRequest(0x471, buffer, 1, false);
    comm.QXU_UvcToQxusb();
    const char *names[] = {"QXU_TestDeviceReady", "QXU_TestBadBlock", "QXU_ReadSector",   "QXU_WriteSector",
                           "QXU_EraseBlock",      "QXU_ReadLBA",      "QXU_WriteLBA",     "QXU_ReadFlashInfo",
                           "QXU_ReadChipInfo",    "QXU_WriteNewEfuse", "QXU_ReadNewEfuse", "QXU_EraseLBA",
                           "QXU_ReadComData",     "QXU_SwitchStorage", "QXU_ReadStorageList", "QXU_ReadOtpChip",
                           "QXU_ReadCapability",  "QXU_ResetDevice",  "QXU_ReadFlashID",  "QXU_WriteSDRam",
                           "QXU_RunSDRam",        "QXU_SwitchUsb3",   "QXU_ResetPipe",    "QXU_DeviceRequest",
                           "QXU_UvcToQxusb"};
    std::vector<std::string> expected;
    for (const char *name : names)
        expected.push_back(std::string("Error:") + name + " failed,device not support");
    std::vector<std::string> messages = TakeMessages();
    // Drop the opening lines.
    messages.erase(messages.begin(), messages.begin() + 2);
    // The expected list follows the call order above, so a command that logs twice or not at all
    // shifts every later line.
    EXPECT_EQ(messages, expected);
}

TEST_F(TransportLogTest, TransferFailuresLogTheirCause)
{
    // The first chip-info read gets a short status read, the second times out, and the first
    // control request stalls.
    Add("port=1-2,mode=maskrom-loaded,storage=emmc,size=4M,fault=short:0x1b:1:1,fault=timeout:0x1b:2,"
        "fault=ctrl-stall:1");
    bool ok = false;
    CQXUsbComm comm(Record(0x12), &log, ok);
    ASSERT_TRUE(ok);
    // Discards the opening lines so the expectation covers only the four calls below.
    TakeMessages();
    uint8_t chip[16];
    uint8_t data[4] = {1, 2, 3, 4};
    // The status wrapper is 13 bytes and only 7 arrived, which the first expected line reports.
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);
    // The -7 in the second line is libusb's timeout code.
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);
    // The -9 in the third line is libusb's pipe error, the control stall.
    EXPECT_EQ(comm.QXU_DeviceRequest(0x472, data, 4, false), ERR_CONTROL_FAILED);
    // 0x470 is not an accepted request value, so this is refused with its own message and no
    // libusb code.
    EXPECT_EQ(comm.QXU_DeviceRequest(0x470, data, 4, false), ERR_NOT_SUPPORTED);
    EXPECT_EQ(TakeMessages(), (std::vector<std::string>{
                                  "Error:QXU_Read failed,size=13,read=7",
                                  "Error:QXU_Read failed,err=-7",
                                  "Error:QXU_DeviceRequest-->DeviceRequest vendor=0x472 failed,err=-9",
                                  "Error:QXU_DeviceRequest failed,request not support",
                              }));
}

}  // namespace
