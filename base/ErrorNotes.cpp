/*
 * Maps a failure code to a fixed note for the user through a constant table of code and text
 * pairs, searched in order; codes the table lacks get no note.
 */
#include "base/ErrorNotes.hpp"

namespace {
// A code and its note, a string literal with static storage.
struct ErrorNote {
    int code;
    const char *note;
};
// Each code appears once, so the search order never changes a result; adjacent string literals, as
// for 125, join into one note.
const ErrorNote kErrorNotes[] = {
    {101, "Note:Communication issues,Certainly please check usb,Completely please check device"},
    {105, "Note:read chip info by qxdevtool and use new chip to create firmware"},
    {110, "Note:device did not respond and was disconnected,please reset device and retry"},
    {113, "Note:please check ddr,please reset device and retry"},
    {114, "Note:please check usb,please reset device and retry"},
    {115, "Note:please check flash if in the support list or welding issue"},
    {117, "Note:please update the tool for creating firmware,and regenerate firmware"},
    {120, "Note:Position of writing image is front of idblock"},
    {122, "Note:Image is larger than partition size in the firmware"},
    {123, "Note:Definition of partition in the firmware is larger than flash"},
    {125, "Note:loader is too large for this storage,its two IDBlock copies would overlap,"
          "please use a smaller loader"},
    {126, "Note:device asks for the new IDBlock on raw NAND flash,which is not supported,"
          "please check loader and device"},
    {127, "Note:Images in the firmware overlap each other,please check the partitions of the firmware"},
    {128, "Note:loader asks for a delay of more than 5000 ms after an entry it sends,it is damaged,"
          "please check loader"},
    {201, "Note:please check firmware if exist and occupied"},
    {203, "Note:invalid tag of firmware,please check firmware"},
    {204, "Note:wrong hash of firmware,please check firmware"},
    {208, "Note:wrong hash of loader,please check loader"},
    {209, "Note:invalid tag of loader,please check loader"},
};
}  // namespace

// Returns a copy of the note text; zero, a negative code or any code outside the table gives the
// empty string, the only sign that no note exists.
std::string get_error_note(int code)
{
    for (const auto &entry : kErrorNotes)
        if (entry.code == code)
            return entry.note;
    return std::string();
}
