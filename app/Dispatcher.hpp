/*
 * Declares the command dispatcher's entry point and the program's version string.
 */
#pragma once

class CQXScan;

inline constexpr const char *kProgramVersion = "v2.36";

bool dispatch_command(int argc, char **argv, CQXScan *scanner);
