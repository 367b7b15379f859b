// The console texts the flows print around their steps, as the tests expect them.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// An error banner line: red background, then back to the console's colours.
inline std::string banner(const std::string &text) { return "\x1b[30;41m" + text + "\x1b[37;40m\r\n"; }

// The lines of step prompts: 'S' gives Start and Success, 'F' Start and the Fail banner.
inline std::string steps(const std::vector<std::pair<std::string, char>> &list)
{
    std::string text;
    for (const auto &[name, outcome] : list)
        text += name + " Start\r\n" + (outcome == 'S' ? name + " Success\r\n" : banner(name + " Fail"));
    return text;
}

}  // namespace testsupport
