#pragma once
#include <string>

void print_usage();
std::string get_error_note(int code);
