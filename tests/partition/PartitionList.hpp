// Partition lists compared as plain values in the partition tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "QXTypes.hpp"

struct Part {
    std::string name;
    uint32_t offset;
    uint32_t size;
    bool operator==(const Part &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const Part &part)
{
    return out << part.name << "@" << std::hex << part.offset << "+" << part.size;
}

// Every name must end inside its 32-byte field.
inline std::vector<Part> parts_of(const std::vector<STRUCT_PARAM_ITEM> &items)
{
    std::vector<Part> parts;
    for (const auto &item : items) {
        EXPECT_LT(strnlen(item.name, sizeof(item.name)), sizeof(item.name));
        parts.push_back({std::string(item.name, strnlen(item.name, sizeof(item.name))), item.offset, item.size});
    }
    return parts;
}
