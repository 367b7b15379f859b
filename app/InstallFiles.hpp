// The files an installation carries beside the program, made from the program's own tables so
// they cannot drift from it: the man page and the bash completion from the usage text and the
// command table, the udev rule from the built-in USB IDs.
#pragma once
#include <string>
#include <vector>

inline constexpr const char *kUdevRulesName = "70-zentool.rules";

// One command line of the usage text: "UpgradeFirmware:\tUF <Firmware> [-noreset]\r" gives the
// label "UpgradeFirmware" and the synopsis "UF <Firmware> [-noreset]" (runs of blanks made one).
struct UsageEntry {
    std::string label;
    std::string synopsis;
};
std::vector<UsageEntry> usage_entries();

// What the man page says of a word of the command table: its synopsis (from the usage text when
// the usage lists the word) and one sentence. False with the word when the table has a word the
// help does not describe, or the help describes a word the table does not have.
struct CommandHelp {
    std::string word;
    std::string synopsis;
    std::string description;
    bool host = false;
};
bool command_help(std::vector<CommandHelp> &help, std::string &error);

// The options a word's synopsis offers besides files: "-noreset", "FLASH", "-p", ...
std::vector<std::string> synopsis_options(const std::string &synopsis);

bool man_page_text(std::string &text, std::string &error);
bool bash_completion_text(std::string &text, std::string &error);
std::string udev_rules_text();
