// The chunk-table check agrees with the walk on where LBAs end: what the walk cannot address is refused
// before anything is erased, not found half-way through the writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/SparseImage.hpp"
#include "support/SparseBuilder.hpp"

TEST(SparseLayout, ARoomPastTheLastAddressableLbaEndsThere)
{
    const std::string image = testsupport::SparseBuilder(4096).dontCare(0x20).fill(1, 0xA5A5A5A5).build();
    const sparse::FileHeader header = sparse::parse_file_header(reinterpret_cast<const uint8_t *>(image.data()));
    sparse::ReadAt readAt = [&](uint64_t offset, void *buffer, size_t length) {
        if (offset > image.size() || image.size() - offset < length)
            return false;
        std::memcpy(buffer, image.data() + offset, length);
        return true;
    };
    const uint64_t first = 0xFFFFFF00;  // 33 blocks of 8 sectors reach 0x100000008
    const sparse::LayoutCheck check = sparse::check_layout(header, image.size(), readAt, first, first + 0x1000);
    EXPECT_EQ(check.problem, sparse::LayoutProblem::PastEnd);
    EXPECT_EQ(sparse::describe(check), "Sparse image chunk 2 ends at 0x100000008,past the partition end 0x100000000");
    // The same image inside the addressable LBAs passes.
    EXPECT_TRUE(sparse::check_layout(header, image.size(), readAt, 0x1000, 0x2000).ok());
}
