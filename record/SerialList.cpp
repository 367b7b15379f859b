/*
 * Reads the --serials file whole into memory, then splits it on '\n', counting every line (empty
 * ones too) so that an error names the line an editor shows. The values go out in file order. On a
 * refused file, values still holds the lines accepted before the bad one.
 */
#include "record/SerialList.hpp"

#include <cerrno>
#include <cstring>

#include "base/ScopedFile.hpp"
#include "comm/VendorSerial.hpp"

bool read_serial_list(const std::string &path, std::vector<std::string> &values, std::string *problem)
{
    // Cleared first, so whatever values holds afterwards comes from this file only.
    values.clear();
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file) {
        *problem = "cannot open " + path + " (" + strerror(errno) + ")";
        return false;
    }
    std::string content;
    char buffer[65536];
    size_t got;
    // Reads 64 KiB chunks until fread gives 0; ferror then tells a read error from the end of the
    // file.
    while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0)
        content.append(buffer, got);
    if (ferror(file.get())) {
        *problem = "cannot read " + path;
        return false;
    }
    size_t lineNumber = 0;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        // The cursor moves past the newline. A file ending in '\n' stops the loop with no empty
        // last line, and a last line without '\n' is still read.
        start = end + 1;
        ++lineNumber;
        // One '\r' is stripped so CRLF files give the same values; a line holding only '\r'
        // becomes empty and is skipped.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // The length is counted in bytes after the '\r' is gone.
        if (line.size() > kVendorSerialMaxLength) {
            *problem = path + " line " + std::to_string(lineNumber) + ": " + std::to_string(line.size()) +
                       " bytes, a serial number holds at most " + std::to_string(kVendorSerialMaxLength);
            return false;
        }
        if (line.find('\0') != std::string::npos) {
            *problem = path + " line " + std::to_string(lineNumber) + ": a serial number holds no zero byte";
            return false;
        }
        values.push_back(line);
    }
    return true;
}
