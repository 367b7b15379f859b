// What the handler of a device command learnt of its board and package, for the board's record: the
// flows note it here as they learn it (they never open the store), and the record is written from it
// when the command ends.
#pragma once
#include <string>

struct RunFacts {
    std::string chipInfo;  // hex
    std::string flashId;   // hex
    long long flashBytes = 0;
    std::string storage;
    std::string packagePath;
    long long packageSize = 0;
    std::string packageMd5;
    std::string serialGiven;  // the serial number the board took from the pool
};

RunFacts &run_facts();
