// A device object on a virtual board in this process, with its log and progress reports recorded.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/QXUsbComm.hpp"
#include "device/QXAndroidDevice.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "support/TestSupport.hpp"
#include "vdev/InProcessUsb.hpp"

struct ProgressCall {
    ENUM_PROGRESS_PROMPT kind;
    long long total;
    long long current;
    ENUM_CALL_STEP phase;
    bool operator==(const ProgressCall &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const ProgressCall &call)
{
    return out << "{" << call.kind << "," << call.total << "," << call.current << "," << call.phase << "}";
}

inline std::vector<ProgressCall> &progress_calls()
{
    static std::vector<ProgressCall> calls;
    return calls;
}

inline void record_progress(unsigned int, ENUM_PROGRESS_PROMPT kind, long long total, long long current,
                            ENUM_CALL_STEP phase)
{
    progress_calls().push_back({kind, total, current, phase});
}

class DeviceOnBoard : public ::testing::Test {
protected:
    DeviceOnBoard() { progress_calls().clear(); }

    // Adds a board; its storage is backed by a file in the test's directory unless the SPEC names one.
    vdev::Board &Add(std::string spec)
    {
        if (spec.find("image=") == std::string::npos && spec.find("file=") == std::string::npos)
            spec += ",image=" + dir.file("board" + std::to_string(usb.boardCount()) + ".img");
        std::string error;
        vdev::Board *board = usb.addBoard(spec, error);
        if (!board) {
            ADD_FAILURE() << spec << ": " << error;
            throw std::runtime_error(error);
        }
        return *board;
    }

    // A device object on the board at the location, with a transport, the log and the recorder.
    std::unique_ptr<CQXAndroidDevice> Open(uint32_t locationId = 0x12, CQXImage *image = nullptr)
    {
        scanner.Search(7);
        STRUCT_QXUSB_DEVICE record{};
        bool found = false;
        for (int i = 0; !found && scanner.GetDevice(i, record); ++i)
            found = record.locationId == locationId;
        EXPECT_TRUE(found) << "no device at " << std::hex << locationId;
        bool opened = false;
        auto *comm = new CQXUsbComm(record, &log, opened);
        EXPECT_TRUE(opened);
        auto device = std::make_unique<CQXAndroidDevice>(record);
        EXPECT_TRUE(device->SetObject(image, comm, &log));
        device->ProgressCallback = record_progress;
        return device;
    }

    // The log's messages, without their time stamps.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        for (const auto &entry : std::filesystem::directory_iterator(logDir()))
            if (entry.path().filename().string().rfind("Log", 0) == 0) {
                std::vector<std::string> messages =
                    testsupport::log_messages(testsupport::read_file(entry.path().string()));
                lines.insert(lines.end(), messages.begin(), messages.end());
            }
        return lines;
    }
    bool Logged(const std::string &line) const
    {
        for (const auto &logged : LogLines())
            if (logged == line)
                return true;
        return false;
    }

    // Command blocks of one opcode on the wire, e.g. Commands("25") for LBA erases.
    std::vector<std::string> Commands(const std::string &opcode) { return usb.trace().matching({"cbw op=" + opcode + " "}); }

    std::string logDir() const { return dir.path(); }

    testsupport::TempDir dir;
    vdev::InProcessUsb usb;
    CQXScan scanner{30, 5};
    struct InitTables {
        explicit InitTables(CQXScan &s) { s.InitIdTables(0, 0); }
    } tables{scanner};
    CQXLog log{dir.path(), "", true};
};

// The cb= field of a trace line: the 16 command-block bytes in hex.
inline std::string command_block(const std::string &line)
{
    size_t at = line.find(" cb=");
    return at == std::string::npos ? std::string() : line.substr(at + 4, 32);
}
