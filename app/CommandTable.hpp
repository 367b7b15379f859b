// The one command table: every word with the scope it runs in, the count of arguments it takes and
// its handler. The dispatcher looks words up here; nothing else routes commands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "QXTypes.hpp"

class CQXScan;

struct CommandContext {
    // The command line after the selector: [0] program, [1] word, [2...] arguments.
    const std::vector<std::string> &args;
    // The chosen device; a blank record for words that need none.
    STRUCT_QXUSB_DEVICE &device;
    bool hasSelector = false;
    uint32_t selector = 0;
    CQXScan *scanner = nullptr;

    size_t argumentCount() const { return args.size() - 2; }
    const std::string &argument(size_t number) const { return args[number]; }
};
using DeviceCommandContext = CommandContext;

enum class CommandScope {
    Host,    // needs no USB
    Bus,     // needs the USB context and the scanner, not a device
    Device,  // runs on the chosen device
};

// How many arguments the word takes; outside the range the refusal is printed (a line of its own)
// and the handler is not called. A null refusal leaves every check to the handler.
struct ArgumentRule {
    size_t minimum = 0;
    size_t maximum = SIZE_MAX;
    const char *refusal = nullptr;
};

struct CommandEntry {
    const char *word;  // upper case, as the usage text shows it (host words with their "-")
    CommandScope scope;
    ArgumentRule rule;
    bool (*handler)(CommandContext &);
    bool inUsage;  // listed by -H
};

std::span<const CommandEntry> command_table();
// The entry for an upper-case word, or nullptr.
const CommandEntry *find_command(const std::string &upperWord);
// Checks the argument rule and calls the handler.
bool run_command(const CommandEntry &entry, CommandContext &context);

// Runs a device word, or returns false with *recognised = false when there is no such device word.
bool run_device_command(const std::string &upperWord, DeviceCommandContext &context, bool *recognised);
