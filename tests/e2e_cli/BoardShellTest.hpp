// What the --json and --all tests share: a shell line run by the real zentool under virtual boards,
// the files they build with zentool-pack, and the schema check of JSON output.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"

class BoardShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::path_exists(testsupport::build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    // SHELL under /bin/sh with $Z the binary, under the given boards (none: no testbed at all).
    testsupport::RunResult run(const std::vector<std::string> &boards, const std::string &shell)
    {
        testsupport::RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.env["Z"] = testsupport::zentool_path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 120;
        std::vector<std::string> argv;
        if (!boards.empty()) {
            std::filesystem::remove(trace());
            argv = {testsupport::build_path("zentool-vdev"), "--trace", trace()};
            for (const auto &board : boards)
                argv.insert(argv.end(), {"--device", board});
            argv.push_back("--");
        }
        argv.insert(argv.end(), {"/bin/sh", "-c", shell});
        return testsupport::run_program(argv, options);
    }

    std::string trace() const { return m_dir.file("trace.txt"); }

    std::string Random(const std::string &name, size_t bytes)
    {
        std::string data(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        testsupport::write_file(m_dir.file(name), data);
        return m_dir.file(name);
    }

    // loader.bin: both boot entries and the two parts written to flash.
    std::string Loader()
    {
        testsupport::RunResult result = testsupport::run_program(
            {testsupport::build_path("zentool-pack"), "loader", "-o", m_dir.file("loader.bin"), "--chip", "0x20",
             "--version", "2.5", "--time", "2026-01-02 03:04:05", "--471", "ddr=" + Random("ddr", 1800), "--472",
             "usb=" + Random("usb", 6000), "--entry", "FlashData=" + Random("data", 3000), "--entry",
             "FlashBoot=" + Random("fboot", 20000)});
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("loader.bin");
    }

    // The schema's verdict on one command's output: empty when every line is valid.
    static std::string problems(const std::string &output)
    {
        testsupport::RunOptions options;
        options.stdinText = output;
        testsupport::RunResult check =
            testsupport::run_program({"python3", testsupport::source_path("scripts/check_json_lines.py"),
                                      testsupport::source_path("docs/zentool-events.schema.json")},
                                     options);
        return check.status == 0 ? "" : check.out + check.err;
    }

    testsupport::TempDir m_dir;
};
