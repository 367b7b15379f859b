// CK: a package, multi-storage file or loader checked before anything is written, and against a board
// when one is chosen with -s or is the only one connected.
#pragma once
#include "app/CommandTable.hpp"

bool check_firmware_command(CommandContext &context);
// The host half of CK before a package goes to many boards: true when it finds no error, else prints
// the errors and the verdict.
bool check_package_before_boards(const std::string &path);
