// Runs command lines through the dispatcher against virtual boards in this process.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Dispatcher.hpp"
#include "base/HostServices.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "support/BoardFixture.hpp"
#include "support/CaptureStdout.hpp"

struct CommandOutcome {
    bool result = false;
    std::string out;
};

// Everything the day logs in dir hold, one file after another.
inline std::string logs_in(const std::string &dir)
{
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        text += testsupport::read_file(entry.path().string());
    return text;
}

class DeviceBench : public testsupport::BoardBus {
public:
    CommandOutcome run(const std::vector<std::string> &words, const std::string &stdinText = std::string())
    {
        std::vector<std::string> args{"zentool"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::unique_ptr<CQXScan> scanner(create_configured_scanner());
        FILE *savedStdin = nullptr;
        std::string inputPath = dir.file("stdin.txt");
        if (!stdinText.empty() || feedEmptyStdin) {
            testsupport::write_file(inputPath, stdinText);
            savedStdin = freopen(inputPath.c_str(), "r", stdin);
        }
        CommandOutcome outcome;
        {
            testsupport::CaptureStdout capture;
            outcome.result = dispatch_command(static_cast<int>(args.size()), argv.data(), scanner.get());
            outcome.out = capture.finish();
        }
        scanner.reset();
        testsupport::reset_process_state();
        if (savedStdin)
            clearerr(stdin);
        return outcome;
    }

    // Runs the words with a day log of their own, whose text goes to logText.
    CommandOutcome runLogged(const std::vector<std::string> &words, std::string &logText)
    {
        testsupport::TempDir logDir;
        CommandOutcome outcome;
        {
            CQXLog log(logDir.path(), "", true);
            set_process_log(&log);
            outcome = run(words);
            set_process_log(nullptr);
        }
        logText = logs_in(logDir.path());
        return outcome;
    }

    // Command blocks of one opcode seen on the wire, e.g. commands("14") for LBA reads.
    std::vector<std::string> commands(const std::string &opcode)
    {
        return usb.trace().matching({"cbw op=" + opcode + " "});
    }
    size_t commandCount() { return usb.trace().matching({"cbw op="}).size(); }

    bool feedEmptyStdin = false;
};

inline const std::string kRefused = "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n";

// Bytes that differ from sector to sector, so a misplaced write shows.
inline std::string byte_pattern(size_t bytes, int seed)
{
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return data;
}

// The sectors [lba, lba + count) of a board's backing file, zeros past its end.
inline std::string image_sectors(const std::string &image, uint64_t lba, uint64_t count)
{
    std::string all = testsupport::read_file(image);
    if (all.size() < (lba + count) * 512)
        all.resize((lba + count) * 512, '\0');
    return all.substr(lba * 512, count * 512);
}

// What a progress line rewriting the one before it starts with.
inline const std::string kUp = "\x1b[1A\x1b[2K";
