// The item table of a package's update image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/FirmwareLayout.hpp"
#include "image/QXImage.hpp"

struct STRUCT_UPDATE_ITEM {
    STRUCT_UPDATE_ITEM_RECORD record;
    std::string partitionName;
    std::string fileName;
    uint64_t position;  // for GetData: ImageOffset + data offset
    uint64_t size;
};

enum : int {
    UPDATE_ITEMS_OK = 0,
    UPDATE_ITEMS_NO_HEADER = -1,   // the first 1932 bytes could not be read
    UPDATE_ITEMS_NO_ENTRIES = -2,  // the whole header could not be read (or is implausibly large)
};

// Item count from the first header bytes ("Uf" extension included) and the header size it implies.
uint64_t update_item_count(const uint8_t *firstRead);
uint64_t update_header_size(uint64_t itemCount);

int read_update_items(CQXImage &image, std::vector<STRUCT_UPDATE_ITEM> &items);
