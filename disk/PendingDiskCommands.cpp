// Removable-disk words, routed here before any USB work.
#include "app/CommandHandlers.hpp"

// Compares exactly and is case-sensitive, so "sld" does not match. Callers must pass the word in
// uppercase.
bool is_disk_command(const std::string &word)
{
    static const char *const kWords[] = {"SLD", "SLV", "SLK", "SCR", "SVR", "SSZ", "SRM", "SRS", "SWS", "SFT"};
    for (const char *candidate : kWords)
        if (word == candidate)
            return true;
    return false;
}

// Every disk word ends here and is reported unavailable; the arguments are ignored.
bool run_disk_command(const std::string &, const std::vector<std::string> &, bool, uint32_t)
{
    return report_unavailable_command("disk_command");
}
