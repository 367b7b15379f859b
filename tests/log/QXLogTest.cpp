/*
 * Checks the day-file log against a clock the test controls: FixedTime swaps in a HostClock whose
 * time is the global g_now and sets TZ to UTC, so stamps and file names come out exact. Each
 * CQXLog writes Record lines as time, space, tab, message and CR LF into files named by prefix
 * plus date, in a folder that must exist when the log is built. Further cases cover escaping,
 * truncation, saving and printing buffers, and the names given to compare dumps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/HostServices.hpp"
#include "log/QXLog.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// fixed_now reads g_now on each call, so a test moves time just by changing g_now, as the midnight
// test does.
time_t g_now = 0;
void no_sleep(unsigned int) {}
time_t fixed_now() { return g_now; }
// no_sleep makes any wait asked of the clock return at once.
const HostClock kFixedClock{no_sleep, fixed_now};

// Runs the log in UTC on a clock the test sets.
struct FixedTime {
    const HostClock *previous;
    std::string savedTz;
    bool hadTz;
    explicit FixedTime(time_t now)
    {
        g_now = now;
        const char *tz = getenv("TZ");
        hadTz = tz != nullptr;
        savedTz = tz ? tz : "";
        setenv("TZ", "UTC", 1);
        // tzset after setenv makes the C library read TZ again, so local-time conversion gives UTC
        // whatever the host's zone.
        tzset();
        // The clock is swapped last and restored first, and the previous one is kept so the clock
        // in use before comes back afterwards.
        previous = set_host_clock(&kFixedClock);
    }
    ~FixedTime()
    {
        set_host_clock(previous);
        // TZ is removed again when it was absent before, rather than set to an empty value.
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

const time_t kBeforeMidnight = 1709942399;  // 2024-03-08 23:59:59 UTC

}  // namespace

TEST(QXLog, LinesAreStampedIntoDayFiles)
{
    TempDir dir;
    FixedTime clock(kBeforeMidnight);
    CQXLog log(dir.path(), "", true);
    log.Record("Error:%s->code=%d", "probe", 5);
    // One second after 23:59:59 is the next day, so the next line goes to a new file.
    g_now += 1;
    log.Record("next day\r\n");
    EXPECT_EQ(read_file(dir.file("Log2024-03-08.txt")), "23:59:59 \tError:probe->code=5\r\n");
    // A line end in the format itself is kept and another is added, hence the blank line.
    EXPECT_EQ(read_file(dir.file("Log2024-03-09.txt")), "00:00:00 \tnext day\r\n\r\n");
}

TEST(QXLog, DirectoryWithOrWithoutSlashAndPrefix)
{
    TempDir dir;
    FixedTime clock(kBeforeMidnight);
    CQXLog plain(dir.path(), "log_123_", true);
    CQXLog slashed(dir.path() + "/", "log_123_", true);
    // LogSavePath ends in exactly one slash whether or not the folder was given with one.
    EXPECT_EQ(static_cast<std::string>(plain.LogSavePath), dir.path() + "/");
    EXPECT_EQ(static_cast<std::string>(slashed.LogSavePath), dir.path() + "/");
    plain.Record("a");
    slashed.Record("b");
    // Both logs append to one file; neither truncates what the other wrote.
    EXPECT_EQ(read_file(dir.file("log_123_2024-03-08.txt")), "23:59:59 \ta\r\n23:59:59 \tb\r\n");
}

TEST(QXLog, MissingDirectoryMakesLogSilentForever)
{
    TempDir dir;
    std::string later = dir.file("later");
    // The folder is checked when the log is built: made afterwards it stays unused, and
    // LogSavePath is emptied.
    CQXLog log(later, "", true);
    std::filesystem::create_directory(later);
    log.Record("lost");
    EXPECT_EQ(static_cast<std::string>(log.LogSavePath), "");
    EXPECT_TRUE(std::filesystem::is_empty(later));
}

TEST(QXLog, DisabledLogKeepsItsPath)
{
    TempDir dir;
    CQXLog log(dir.path(), "", true);
    // Turning the log off leaves the path as it is, unlike a missing folder, and writes nothing.
    log.EnableLog = false;
    log.Record("quiet");
    EXPECT_FALSE(static_cast<bool>(log.EnableLog));
    EXPECT_EQ(static_cast<std::string>(log.LogSavePath), dir.path() + "/");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(QXLog, LongMessagesAreCut)
{
    TempDir dir;
    FixedTime clock(kBeforeMidnight);
    CQXLog log(dir.path(), "", true);
    log.Record("%s", std::string(2000, 'x').c_str());
    // 2000 characters come out as 1022, then the line end.
    EXPECT_EQ(read_file(dir.file("Log2024-03-08.txt")), "23:59:59 \t" + std::string(1022, 'x') + "\r\n");
}

TEST(QXLog, SaveBufferAndPrintBuffer)
{
    TempDir dir;
    CQXLog log(dir.path(), "", true);
    EXPECT_TRUE(log.SaveBuffer(dir.file("file.bin"), "abc", 3));
    EXPECT_EQ(read_file(dir.file("file.bin")), "abc");
    // A second save overwrites the file; a missing parent folder makes the save fail.
    EXPECT_TRUE(log.SaveBuffer(dir.file("file.bin"), "z", 1));
    EXPECT_EQ(read_file(dir.file("file.bin")), "z");
    EXPECT_FALSE(log.SaveBuffer(dir.file("missing/flash.bin"), "z", 1));

    std::string text;
    unsigned char counting[16];
    for (int i = 0; i < 16; ++i)
        counting[i] = static_cast<unsigned char>(i);
    // Each byte becomes a space and upper-case hex without padding, 0x0A giving " A" and 0x00 "
    // 0"; the second call replaces the text instead of appending.
    log.PrintBuffer(text, counting, 16, 16);
    EXPECT_EQ(text, " 0 1 2 3 4 5 6 7 8 9 A B C D E F");
    const unsigned char mixed[] = {0x0A, 0xFF, 0x00};
    log.PrintBuffer(text, mixed, 3, 16);
    EXPECT_EQ(text, " A FF 0");
}

// Text from package items and devices cannot forge a line of its own or reach a terminal that shows
// the log as escape sequences; tabs and the line end a format asks for stay.
TEST(QXLog, ControlCharactersInLinesAreEscaped)
{
    TempDir dir;
    FixedTime clock(kBeforeMidnight);
    CQXLog log(dir.path(), "", true);
    // CR, LF and ESC in an argument become \x0d, \x0a and \x1b, so "boot\r\n..." cannot start a
    // stamped line of its own; tabs and the format's own CR LF are kept.
    log.Record("Info:start download %s,offset=0x%08x", "boot\r\n23:59:59 \tInfo:forged\x1b[2J", 0x2000);
    log.Record("INFO:CS(%d)\t\t(%dMB)", 1, 64);
    log.Record("%s failed,can't open file: %s\r\n", "get_file_size", "a\nb");
    log.Record("%s", "ends in a line end\r\n");
    EXPECT_EQ(read_file(dir.file("Log2024-03-08.txt")),
              "23:59:59 \tInfo:start download boot\\x0d\\x0a23:59:59 \tInfo:forged\\x1b[2J,offset=0x00002000\r\n"
              "23:59:59 \tINFO:CS(1)\t\t(64MB)\r\n"
              "23:59:59 \tget_file_size failed,can't open file: a\\x0ab\r\n\r\n"
              "23:59:59 \tends in a line end\\x0d\\x0a\r\n");
}

// Dumps are named by date and time without spaces, colons or tabs; two in one second keep both.
TEST(QXLog, CompareDumpsGetUniqueNames)
{
    TempDir dir;
    FixedTime clock(kBeforeMidnight);
    CQXLog log(dir.path(), "", true);
    // Names are date-time, an optional label, then file or flash: the first pair gets _IDB, the
    // second plain _file and _flash, and the third, which would repeat the second's names, gets
    // -2.
    log.SaveCompareDumps("ab", "ax", 2, "IDB");
    log.SaveCompareDumps("cd", "cx", 2);
    log.SaveCompareDumps("ef", "ex", 2);
    std::vector<std::string> saved = log.TakeSavedDumps();
    const std::string base = dir.path() + "/20240308-235959";
    EXPECT_EQ(saved, (std::vector<std::string>{base + "_IDBfile.bin", base + "_IDBflash.bin", base + "_file.bin",
                                               base + "_flash.bin", base + "-2_file.bin", base + "-2_flash.bin"}));
    const char *contents[] = {"ab", "ax", "cd", "cx", "ef", "ex"};
    for (size_t i = 0; i < saved.size() && i < 6; ++i)
        EXPECT_EQ(read_file(saved[i]), contents[i]) << saved[i];
    // TakeSavedDumps hands the list over and empties it.
    EXPECT_TRUE(log.TakeSavedDumps().empty());

    // Without a log directory nothing is written and nothing is reported.
    CQXLog nowhere(dir.file("missing"), "", true);
    // A log built on a missing folder writes no dump and reports none.
    nowhere.SaveCompareDumps("a", "b", 1);
    EXPECT_TRUE(nowhere.TakeSavedDumps().empty());
}
