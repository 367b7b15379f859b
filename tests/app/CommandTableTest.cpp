// The command table against the usage text: every listed word has an entry and every entry marked
// as listed is in the text.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/CommandTable.hpp"
#include "app/Usage.hpp"
#include "support/CaptureStdout.hpp"

namespace {

// The words of the usage text: the first token after the colon of each "Name:<tabs>WORD ..." line.
std::set<std::string> usage_words()
{
    testsupport::CaptureStdout capture;
    print_usage();
    std::istringstream text(capture.finish());
    std::set<std::string> words;
    std::string line;
    while (std::getline(text, line)) {
        size_t colon = line.find(':');
        if (line.empty() || line[0] == '-' || colon == std::string::npos)
            continue;
        std::istringstream rest(line.substr(colon + 1));
        std::string word;
        if (rest >> word && word[0] != '-')  // the global options
            words.insert(word);
    }
    return words;
}

// The usage text names the host words -H and -V without their dash.
std::string usage_form(const std::string &word) { return word[0] == '-' ? word.substr(1) : word; }

// Listed by -H but never built: the command line answers them as unknown words.
const std::set<std::string> kListedWithoutHandler = {"CD", "EB"};

}  // namespace

TEST(CommandTable, EveryWordOfTheUsageTextIsInTheTable)
{
    std::set<std::string> words = usage_words();
    ASSERT_EQ(words.size(), 37u);  // with REC
    for (const std::string &word : words) {
        if (kListedWithoutHandler.count(word)) {
            EXPECT_EQ(find_command(word), nullptr) << word;
            continue;
        }
        const CommandEntry *entry = find_command(word);
        if (!entry)
            entry = find_command("-" + word);
        ASSERT_NE(entry, nullptr) << word << " is in the usage text but not in the table";
        EXPECT_TRUE(entry->inUsage) << word;
    }
}

TEST(CommandTable, EveryListedEntryIsInTheUsageTextAndNoOther)
{
    std::set<std::string> words = usage_words();
    std::set<std::string> seen;
    for (const CommandEntry &entry : command_table()) {
        EXPECT_TRUE(seen.insert(entry.word).second) << entry.word << " twice";
        EXPECT_EQ(words.count(usage_form(entry.word)) == 1, entry.inUsage) << entry.word;
        EXPECT_NE(entry.handler, nullptr) << entry.word;
    }
}

// README names every word of the table in backquotes, as `WORD` or `WORD <argument>...`, so a user finds each
// command where the commands are listed.
TEST(CommandTable, ReadmeNamesEveryWordOfTheTable)
{
    std::ifstream file(std::string(ZENTOOL_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    const std::string text = readme.str();
    for (const CommandEntry &entry : command_table()) {
        const std::string word = entry.word;
        const bool named = text.find("`" + word + "`") != std::string::npos ||
                           text.find("`" + word + " ") != std::string::npos;
        EXPECT_TRUE(named) << word << " is in the command table but README does not name it";
    }
}
