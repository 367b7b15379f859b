// The selector of -s names the run's log file: whatever it holds, the file stays in the log directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

TEST_F(BoardShellTest, SelectorNamesALogFileInsideTheLogDirectory)
{
    // Each selector goes inside single quotes, so slashes and the tab reach the program unchanged.
    // In the log name, '/' and the tab become '_' while ".." stays, as in "log_.._.._x_y_".
    const struct {
        const char *selector;
        const char *prefix;
    } cases[] = {
        {"12", "log_12_"},
        {"usb:1-2", "log_usb:1-2_"},
        {"../../x/y", "log_.._.._x_y_"},
        {"a\tb", "log_a_b_"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selector);
        // Both directories are cleared each round, so exactly one log file is expected. For
        // "../../x/y", escaping the log directory would mean creating m_dir/x, which the last
        // check rules out.
        std::filesystem::remove_all(m_dir.file("zentool/log"));
        std::filesystem::remove_all(m_dir.file("x"));
        RunResult r = run({}, std::string("$Z -s '") + c.selector + "' RID");
        EXPECT_EQ(r.status, 255) << r.out;  // no board
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(m_dir.file("zentool/log")))
            names.push_back(entry.path().filename().string());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with(c.prefix)) << names[0];
        EXPECT_FALSE(std::filesystem::exists(m_dir.file("x")));
    }
}
