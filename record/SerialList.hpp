// The file of --serials: one value per line, taken into the store's pool on first use.
#pragma once
#include <string>
#include <vector>

// Reads the values in file order: a line ending "\r\n" loses its "\r", empty lines are passed over. A
// value longer than the serial-number item holds, or holding a zero byte (RSN would read it cut short),
// refuses the whole file, naming the line. False with *problem set.
bool read_serial_list(const std::string &path, std::vector<std::string> &values, std::string *problem);
