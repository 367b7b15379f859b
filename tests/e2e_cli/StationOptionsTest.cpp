// What --http and --http-token refuse, before any board is touched: the option without --all or --watch,
// an address it cannot read, and an address other than loopback without an access token.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

// Each case gives one bad combination of options against the same loader-mode board, so only the
// command differs between cases.
TEST_F(BoardShellTest, StationOptionRefusals)
{
    struct Case {
        const char *command;
        const char *text;
    } cases[] = {
        {"$Z --http 127.0.0.1:0 RID", "--http goes with --all or --watch only!"},
        {"$Z --http-token t RID", "--http-token goes with --all or --watch only!"},
        {"$Z --all --http 0.0.0.0:8080 RID",
         "--http 0.0.0.0:8080 serves other machines: give it an access token (--http-token or http_token in config.ini)!"},
        {"$Z --watch --http [::]:8080 UL loader.bin",
         "--http [::]:8080 serves other machines: give it an access token (--http-token or http_token in config.ini)!"},
        {"$Z --all --http 127.0.0.1:65536 RID", "--http 127.0.0.1:65536: the port is a number from 0 to 65535!"},
        {"$Z --all --http station.example:80 RID", "--http station.example:80: the address is an IP address or localhost!"},
        {"$Z --all --http-token t RID", "--http-token goes with --http!"},
        {"$Z --all --http 0.0.0.0:0 --http-token 'a;b' RID", "--http-token takes letters, digits, '-', '.', '_' and '~' only!"},
        {"$Z --all --http 127.0.0.1:0 --http-token 'a b' RID", "--http-token takes letters, digits, '-', '.', '_' and '~' only!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        RunResult r = run({"port=1-2,mode=loader,size=64M,serial=S1-2,image=" + m_dir.file("board.img")}, c.command);
        EXPECT_EQ(r.status, 255);
        // The refusal is the whole output: black on red via the ANSI escape 30;41, then the colour
        // reset to white on black (37;40) before the CRLF.
        EXPECT_EQ(r.out, std::string("\x1b[30;41m") + c.text + "\x1b[37;40m\r\n");
        // The trace holds only the attach line, so no command block reached the device before the
        // refusal.
        EXPECT_EQ(read_file(trace()), "1-2 attach port=1-2 mode=loader vid=1209 pid=0110 bcd=0201 speed=high serial=S1-2\n");
    }
}

// The page's address comes first, then the run as ever; a line controller reads it as a message.
TEST_F(BoardShellTest, StationPageNamesItsAddress)
{
    // Both output modes are checked: plain text and --json.
    for (bool json : {false, true}) {
        RunResult r = run({"port=1-2,mode=loader,size=64M,serial=S1-2,image=" + m_dir.file("board.img")},
                          std::string("$Z --all ") + (json ? "--json " : "") + "--http 127.0.0.1:0 RID");
        EXPECT_EQ(r.status, 0) << r.out;
        // The pattern is anchored with ^, so the address line must be the very first output. Port
        // 0 is asked for, but the page reports a port number, so any digits are accepted. In plain
        // text the "[12] " prefix of the run's first line must follow at once.
        std::regex first(json ? R"J(^\{"type":"message","text":"Station page: http://127\.0\.0\.1:[0-9]+/"\}\n)J"
                              : "^Station page: http://127\\.0\\.0\\.1:[0-9]+/\r\n\\[12\\] ");
        EXPECT_TRUE(std::regex_search(r.out, first)) << r.out;
    }
}

// config.ini's keys ask for the page as the options do; the command line wins over them.
TEST_F(BoardShellTest, StationPageFromConfigFile)
{
    // zentool runs from a copy in its own directory, and the "Using" line shows it reads the
    // config.ini beside that copy.
    std::filesystem::create_directories(m_dir.file("tool"));
    std::filesystem::copy_file(zentool_path(), m_dir.file("tool/zentool"));
    struct Case {
        const char *config;
        const char *options;
        const char *expected;  // a regular expression for what follows the "Using" line
    } cases[] = {
        {"http=0.0.0.0:0\n", "",
         "\x1b\\[30;41m--http 0\\.0\\.0\\.0:0 serves other machines: give it an access token \\(--http-token or "
         "http_token in config\\.ini\\)!\x1b\\[37;40m\r\n$"},
        {"http=0.0.0.0:0\nhttp_token=abc\n", "", "^Station page: http://0\\.0\\.0\\.0:[0-9]+/\r\n\\[12\\] ok\r\n"},
        {"http=0.0.0.0:0\n", "--http 127.0.0.1:0 ", "^Station page: http://127\\.0\\.0\\.1:[0-9]+/\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        // The file is rewritten for each case; log_dir always comes first, and only the case's
        // keys change.
        write_file(m_dir.file("tool/config.ini"), std::string("log_dir=") + m_dir.file("tool") + "\n" + c.config);
        RunResult r = run({"port=1-2,mode=loader,size=64M,serial=S1-2,image=" + m_dir.file("board.img")},
                          std::string("tool/zentool --all ") + c.options + "RID");
        std::string using_line = "Using " + m_dir.file("tool/config.ini") + "\r\n";
        // ASSERT ends the whole test here, since the next check cuts the output at this line's
        // length.
        ASSERT_TRUE(r.out.starts_with(using_line)) << r.out;
        // The rest is matched after the "Using" line, so each pattern's ^ means "right after it";
        // the refusal case also ends in $, making the refusal the only remaining output.
        EXPECT_TRUE(std::regex_search(r.out.substr(using_line.size()), std::regex(c.expected))) << r.out;
    }
}
