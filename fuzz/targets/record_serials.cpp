// The pool file of --serials and the store behind it: any file is read or refused without a crash; the
// values read are at most 60 bytes with no zero byte, and an in-memory store hands each of them out
// once, byte for byte, in file order (duplicates once), then says the pool is empty.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "record/RecordReport.hpp"
#include "record/RecordStore.hpp"
#include "record/SerialList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char path[] = "/tmp/zentool-fuzz-serials-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    std::vector<std::string> values;
    std::string problem;
    bool read = written && read_serial_list(path, values, &problem);
    unlink(path);
    if (!read)
        return 0;
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string &value : values) {
        if (value.empty() || value.size() > 60 || value.find('\0') != std::string::npos)
            abort();
        if (seen.insert(value).second)
            unique.push_back(value);
    }
    auto store = open_record_store(":memory:", &problem);
    if (!store)
        abort();
    size_t added = 0;
    if (!store->add_serials(values, &added) || added != unique.size())
        abort();
    BoardRecord record;
    record.serialBefore = values.empty() ? std::string() : values[0];
    if (!store->begin_record(record))
        abort();
    for (const std::string &expected : unique) {
        std::string value;
        if (store->claim_serial(record.id, 1, value) != ClaimResult::Claimed || value != expected)
            abort();
    }
    std::string none;
    if (store->claim_serial(record.id, 1, none) != ClaimResult::PoolEmpty)
        abort();
    record_csv_line(record);
    record_table_line(record);
    return 0;
}
