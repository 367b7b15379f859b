// Runs command lines through the dispatcher against virtual boards in this process.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Dispatcher.hpp"
#include "base/HostServices.hpp"
#include "scan/QXScan.hpp"
#include "support/BoardFixture.hpp"
#include "support/CaptureStdout.hpp"

struct CommandOutcome {
    bool result = false;
    std::string out;
};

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

    // Command blocks of one opcode seen on the wire, e.g. commands("14") for LBA reads.
    std::vector<std::string> commands(const std::string &opcode)
    {
        return usb.trace().matching({"cbw op=" + opcode + " "});
    }
    size_t commandCount() { return usb.trace().matching({"cbw op="}).size(); }

    bool feedEmptyStdin = false;
};

inline const std::string kRefused = "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n";
