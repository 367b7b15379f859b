#pragma once
#include <string>

void print_usage();
